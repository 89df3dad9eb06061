/*
 * Sends requests through an exchangeable adapter and passes them, their responses and their
 * failures along the interceptors. The verb calls go through send, which fills in the request and
 * hands it to fetch. There the shared options complete it and the request hooks run before the
 * adapter is awaited; an accepted status then goes through the response hooks, while a refused one
 * or an HttpError from the adapter goes through the error hooks.
 */
#include "app/services/http/http_client.h"

#include "app/services/http/http_overrides.h"

namespace tolvan::http {

async::Task<void> Interceptor::onRequest(RequestOptions&) {
  co_return;
}

async::Task<Response> Interceptor::onResponse(Response response) {
  co_return response;
}

async::Task<Response> Interceptor::onError(HttpError error, HttpClient&) {
  throw error;
  // Never reached, but co_return makes this function a coroutine, so the error travels in the
  // task.
  co_return Response{};
}

HttpClient::HttpClient() : adapter_(createAdapter()) {}

HttpClient::HttpClient(std::shared_ptr<HttpAdapter> adapter) : adapter_(std::move(adapter)) {}

void HttpClient::addInterceptor(std::shared_ptr<Interceptor> interceptor) {
  interceptors_.push_back(std::move(interceptor));
}

// The previous adapter is returned without being closed; that is left to the caller.
std::shared_ptr<HttpAdapter> HttpClient::setAdapter(std::shared_ptr<HttpAdapter> adapter) {
  return std::exchange(adapter_, std::move(adapter));
}

void HttpClient::close(bool force) {
  if (adapter_) adapter_->close(force);
}

// Settings the request already has stay, so sending it again keeps those of its first pass.
void HttpClient::applyBase(RequestOptions& r) const {
  Headers merged = options.headers;
  if (!options.contentType.isEmpty() && !merged.contains(QStringLiteral("Content-Type")))
    merged.set(QStringLiteral("Content-Type"), options.contentType);
  merged.merge(r.headers);
  r.headers = merged;
  if (!r.connectTimeout) r.connectTimeout = options.connectTimeout;
  if (!r.sendTimeout) r.sendTimeout = options.sendTimeout;
  if (!r.receiveTimeout) r.receiveTimeout = options.receiveTimeout;
  // A default of zero leaves the deadline unset, and the adapter then starts no timer for the
  // whole request.
  if (!r.deadline && options.deadline.count() > 0) r.deadline = options.deadline;
  if (!r.maxResponseBytes) r.maxResponseBytes = options.maxResponseBytes;
  if (!r.followRedirects) r.followRedirects = options.followRedirects;
  if (!r.responseType) r.responseType = options.responseType;
  // fetch dereferences this optional, so it needs a value.
  if (!r.acceptAnyStatus) r.acceptAnyStatus = false;
}

async::Task<Response> HttpClient::fetch(RequestPtr request) {
  applyBase(*request);
  // Interceptors may be added while requests run: walk a snapshot.
  const auto chain = interceptors_;
  // Runs outside the try below: an error thrown here skips the error hooks.
  for (const auto& i : chain) co_await i->onRequest(*request);

  std::optional<HttpError> failure;
  std::optional<Response> response;
  try {
    // Keeps this adapter alive through the await even if setAdapter replaces the member.
    auto adapter = adapter_;
    response = co_await adapter->fetch(request);
  } catch (const HttpError& e) {
    // Stored for the loop further down, as C++ allows no co_await inside a handler.
    failure = e;
  }
  if (response) {
    response->request = request;
    // A 204 passes; a 302 the adapter did not follow becomes a badResponse failure unless the
    // request accepts any status.
    const bool valid =
        *request->acceptAnyStatus || (response->statusCode >= 200 && response->statusCode < 300);
    if (valid) {
      // A rejection by a response interceptor reaches the caller without the error chain.
      for (const auto& i : chain) response = co_await i->onResponse(std::move(*response));
      co_return std::move(*response);
    }
    failure = HttpError(ErrorKind::badResponse,
                        QStringLiteral("The request returned an invalid status code of %1.")
                            .arg(response->statusCode),
                        request, {}, std::move(response));
  }

  // The first hook to return a response ends the chain, and that response skips the response
  // hooks. A hook that throws an HttpError sets the failure the next one sees.
  for (const auto& i : chain) {
    try {
      co_return co_await i->onError(*failure, *this);
    } catch (const HttpError& e) {
      failure = e;
    }
  }
  throw *failure;
}

async::Task<Response> HttpClient::send(const QString& method, const QString& url,
                                       std::optional<Json> data, RequestPtr request) {
  // A request passed in is changed in place, and keeps its own data when the call brings none.
  if (!request) request = std::make_shared<RequestOptions>();
  request->method = method;
  request->url = QUrl(url);
  if (data) request->data = std::move(data);
  co_return co_await fetch(std::move(request));
}

async::Task<Response> HttpClient::get(const QString& url, RequestPtr request) {
  return send(QStringLiteral("GET"), url, std::nullopt, std::move(request));
}
async::Task<Response> HttpClient::head(const QString& url, RequestPtr request) {
  return send(QStringLiteral("HEAD"), url, std::nullopt, std::move(request));
}
async::Task<Response> HttpClient::post(const QString& url, std::optional<Json> data,
                                       RequestPtr request) {
  return send(QStringLiteral("POST"), url, std::move(data), std::move(request));
}
async::Task<Response> HttpClient::put(const QString& url, std::optional<Json> data,
                                      RequestPtr request) {
  return send(QStringLiteral("PUT"), url, std::move(data), std::move(request));
}
async::Task<Response> HttpClient::patch(const QString& url, std::optional<Json> data,
                                        RequestPtr request) {
  return send(QStringLiteral("PATCH"), url, std::move(data), std::move(request));
}
async::Task<Response> HttpClient::deleteRequest(const QString& url, std::optional<Json> data,
                                                RequestPtr request) {
  return send(QStringLiteral("DELETE"), url, std::move(data), std::move(request));
}

}  // namespace tolvan::http
