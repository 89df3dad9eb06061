#include "app/services/site_endpoint.h"

#include <QDebug>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/http/http_client.h"
#include "app/services/my_api.h"
#include "app/services/preference_access.h"
#include "common/json/json_decode.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

using namespace std::chrono_literals;

namespace {
bool isOwnManifest(const http::Json& body) {
  http::Json j = body.is_string() ? ::orvix::json::Decode<http::Json>(body.get<std::string>()) : body;
  if (!j.is_object()) return false;
  auto text = [&](const char* k) {
    return j.contains(k) && j[k].is_string() ? QString::fromStdString(j[k].get<std::string>()) : QString();
  };
  return (text("short_name") + ' ' + text("name")).contains(QLatin1String("Tolvan"));
}
}  // namespace

QStringList SiteEndpoint::candidates() {
  const ApiDeployment& d = ApiDeployment::current();
  QStringList raw = d.siteOverride;
  if (raw.isEmpty()) {
    raw.append(QStringLiteral("https://") + d.siteHost);
    if (!d.coreWebDomain.isEmpty()) raw.append(QStringLiteral("https://") + d.coreWebDomain);
  }
  QStringList out;
  for (const QString& b : raw) {
    const QString t = withoutTrailingSlashes(b);
    if (!t.isEmpty() && !out.contains(t)) out.append(t);
  }
  return out;
}

QString SiteEndpoint::current() {
  if (current_.isEmpty()) current_ = candidates().value(0);
  return current_;
}

void SiteEndpoint::resetForTesting() {
  current_.clear();
  serverChoice_.reset();
  fetchTime_.reset();
  selectionTime_.reset();
  restoring_ = {};
  selecting_ = {};
  ++generation_;
  ignoreServerChoice_ = false;
}

async::Task<void> SiteEndpoint::restore() {
  if (!restoring_.valid()) {
    restoring_ = SharedTask<std::monostate>([]() -> async::Task<std::monostate> {
      try {
        const auto selected = co_await PreferenceAccess::current().read(kSelectedKey);
        if (selected && candidates().contains(*selected)) current_ = *selected;
        const auto choice = co_await PreferenceAccess::current().read(kServerChoiceKey);
        if (!ignoreServerChoice_ && choice && candidates().contains(*choice)) serverChoice_ = *choice;
      } catch (...) {
      }
      co_return std::monostate{};
    }());
  }
  co_await restoring_.get();
}

async::Task<QString> SiteEndpoint::ready() {
  co_await restore();
  if (selectionTime_ && nowMs() - *selectionTime_ < 120'000) co_return current();
  co_return co_await select();
}

async::Task<QString> SiteEndpoint::select() {
  if (selecting_.valid() && !selecting_.isDone()) co_return co_await selecting_.get();
  SharedTask<QString> run(doSelect());
  selecting_ = run;
  const QString result = co_await run.get();
  if (selecting_ == run) selecting_ = {};
  co_return result;
}

async::Task<void> SiteEndpoint::refreshServerChoice(int generation) {
  if (!serverChoiceFetcher || (fetchTime_ && nowMs() - *fetchTime_ < 1'800'000)) co_return;
  std::optional<QString> answer;
  try {
    auto fetching = serverChoiceFetcher();
    answer = co_await async::timeout(std::move(fetching), 3s);
  } catch (...) {
    co_return;
  }
  if (generation != generation_) co_return;
  fetchTime_ = nowMs();
  const QString base = withoutTrailingSlashes(answer.value_or(QString()));
  if (!base.isEmpty() && candidates().contains(base)) {
    serverChoice_ = base;
    try {
      co_await PreferenceAccess::current().write(kServerChoiceKey, base);
    } catch (...) {
    }
  }
}

async::Task<QString> SiteEndpoint::doSelect() {
  const int generation = generation_;
  co_await restore();
  if (generation != generation_) co_return current();
  co_await refreshServerChoice(generation);
  if (generation != generation_) co_return current();
  QStringList order;
  if (serverChoice_ && candidates().contains(*serverChoice_)) order.append(*serverChoice_);
  const QStringList cands = candidates();
  for (const QString& c : cands)
    if (!order.contains(c)) order.append(c);
  if (order.size() >= 2) {
    for (const QString& base : order) {
      const bool good = co_await probe(base);
      if (generation != generation_) co_return current();
      if (good) {
        current_ = base;
        try {
          co_await PreferenceAccess::current().write(kSelectedKey, base);
        } catch (...) {
        }
        break;
      }
    }
  }
  if (generation == generation_) selectionTime_ = nowMs();
  co_return current();
}

async::Task<bool> SiteEndpoint::probe(QString base) {
  http::HttpClient client;
  client.options.connectTimeout = probeLimit;
  client.options.receiveTimeout = probeLimit;
  client.options.sendTimeout = probeLimit;
  client.options.responseType = http::ResponseType::plain;
  client.options.followRedirects = false;
  bool good = false;
  try {
    QUrl target(base + QStringLiteral("/site.webmanifest"));
    const QUrl origin(base);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto request = std::make_shared<http::RequestOptions>();
      request->acceptAnyStatus = true;
      auto getting = client.get(target.toString(), request);
      http::Response r = co_await async::timeout(std::move(getting), probeLimit);
      if (r.statusCode == 200) {
        good = isOwnManifest(r.data);
        break;
      }
      if (r.statusCode < 300 || r.statusCode > 399 || attempt == 1) break;
      const auto locations = r.headers.values(QStringLiteral("location"));
      if (locations.size() != 1 || locations.first().isEmpty()) break;
      const QUrl next = target.resolved(QUrl(locations.first()));
      if (next.scheme() != origin.scheme() || next.host() != origin.host() || next.port(443) != origin.port(443)) break;
      target = next;
    }
  } catch (...) {
    good = false;
  }
  client.close(true);
  co_return good;
}

void SiteEndpoint::accountChanged() {
  selectionTime_.reset();
  fetchTime_.reset();
  ++generation_;
  selecting_ = {};
  ignoreServerChoice_ = true;
  serverChoice_.reset();
}

void SiteEndpoint::clearFreshness() {
  selectionTime_.reset();
  fetchTime_.reset();
}

async::Task<std::optional<QString>> MyAPI::fetchSiteBase() {
  const auto token = accessToken;
  const int revision = accountRevision().value();
  const QString owner = accessTokenOwner(token);
  try {
    auto request = std::make_shared<http::RequestOptions>();
    if (token) request->headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + *token);
    auto getting = client().get(ApiEndpoint::current() + QStringLiteral("/site-base"), request);
    http::Response r = co_await std::move(getting);
    if (token != accessToken || revision != accountRevision().value() || owner != accessTokenOwner(accessToken))
      co_return std::nullopt;
    const auto& b = r.data;
    if (b.is_object() && b.contains("data") && b["data"].is_object() && b["data"].contains("site_base_url")) {
      const auto& v = b["data"]["site_base_url"];
      const QString text = QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
      if (!v.is_null() && !text.isEmpty()) co_return text;
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[SITE] site-base: ") + QString::fromUtf8(e.what());
  }
  co_return std::nullopt;
}

}  // namespace tolvan::services
