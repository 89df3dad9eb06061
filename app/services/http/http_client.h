#pragma once

// The generic HTTP client: base options, an interceptor chain that may wait,
// reject and re-send, and a replaceable transport adapter. It knows nothing
// of the backend; the service's rules live in interceptors of their own.
//
//   HttpClient client;
//   client.options.connectTimeout = 10s;
//   client.addInterceptor(std::make_shared<MyInterceptor>());
//   http::Response r = co_await client.get(url);
//
// Statuses outside 2xx fail with an HttpError of kind badResponse that holds
// the response, unless the request accepts every status.

#include <memory>
#include <vector>

#include "app/services/http/http_adapter.h"
#include "app/services/http/http_types.h"
#include "platform/async/task.h"

namespace tolvan::http {

class HttpClient;

// A link of the chain. onRequest may change the options or reject by
// throwing an HttpError; onResponse may replace or reject the response;
// onError may resolve the request with a response (for example after a
// re-send through client.fetch) or pass the same or another error on by
// throwing it.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual async::Task<void> onRequest(RequestOptions& options);
  virtual async::Task<Response> onResponse(Response response);
  virtual async::Task<Response> onError(HttpError error, HttpClient& client);
};

struct BaseOptions {
  Headers headers;
  Duration connectTimeout{0};  // 0: no limit
  Duration sendTimeout{0};
  Duration receiveTimeout{0};
  Duration deadline{0};  // the whole request; 0: none
  qint64 maxResponseBytes = kDefaultMaxResponseBytes;
  ResponseType responseType = ResponseType::json;
  QString contentType = QStringLiteral("application/json");
  bool followRedirects = true;
};

class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(std::shared_ptr<HttpAdapter> adapter);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  BaseOptions options;

  void addInterceptor(std::shared_ptr<Interceptor> interceptor);
  // Installs a new adapter and gives back the old one (not closed).
  std::shared_ptr<HttpAdapter> setAdapter(std::shared_ptr<HttpAdapter> adapter);
  const std::shared_ptr<HttpAdapter>& adapter() const { return adapter_; }

  // Runs one request through the whole chain; re-sends call it again.
  async::Task<Response> fetch(RequestPtr request);

  async::Task<Response> get(const QString& url, RequestPtr request = nullptr);
  async::Task<Response> post(const QString& url, std::optional<Json> data = std::nullopt,
                             RequestPtr request = nullptr);
  async::Task<Response> put(const QString& url, std::optional<Json> data = std::nullopt,
                            RequestPtr request = nullptr);
  async::Task<Response> patch(const QString& url, std::optional<Json> data = std::nullopt,
                              RequestPtr request = nullptr);
  async::Task<Response> deleteRequest(const QString& url, std::optional<Json> data = std::nullopt,
                                      RequestPtr request = nullptr);
  async::Task<Response> head(const QString& url, RequestPtr request = nullptr);

  // Closes the adapter: force ends requests in flight, else they finish first.
  void close(bool force = false);

 private:
  async::Task<Response> send(const QString& method, const QString& url, std::optional<Json> data,
                             RequestPtr request);
  void applyBase(RequestOptions& request) const;

  std::vector<std::shared_ptr<Interceptor>> interceptors_;
  std::shared_ptr<HttpAdapter> adapter_;
};

}  // namespace tolvan::http
