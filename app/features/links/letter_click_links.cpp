/*
 * Turns a click link from a letter into an action. consider checks the link's shape and drops
 * quick repeats, then detaches handle, which asks the server for the target as JSON under a time
 * limit. A purchase target goes to the caller's callback and other targets go to the browser;
 * without a usable target, the click link itself is opened. The last token and its time are
 * static, so repeats are recognised across all callers. The outcome of a handled click is reported
 * as an event with a short label and a reason.
 */
#include "app/features/links/letter_click_links.h"

#include <QDebug>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "app/features/checkout/purchase_links.h"
#include "app/services/api_deployment.h"
#include "app/services/app_action_events.h"
#include "app/services/http/http_client.h"
#include "app/services/outbound_links.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using namespace std::chrono_literals;

namespace {

constexpr const char* kCounterPrefix = "/__api/m/t/c/";

// True for an empty text too; counterPart has already fixed the length at 32 when tokenOf calls
// this.
bool lowerHex(const QString& text) {
  for (QChar c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The path's part after the counter prefix, when the path has that shape.
std::optional<QString> counterPart(const QUrl& uri) {
  // The encoded path is compared, so an escape such as "%61" counts as three characters and can't
  // pass as the hex digit it stands for.
  const QString path = uri.path(QUrl::FullyEncoded);
  if (!path.startsWith(QLatin1String(kCounterPrefix))) return std::nullopt;
  const QString rest = path.mid(static_cast<qsizetype>(strlen(kCounterPrefix)));
  if (rest.size() != 32 || rest.contains('/')) return std::nullopt;
  return rest;
}

}  // namespace

void LetterClickLinks::resetForTesting() {
  lastToken_.reset();
  lastAt_.reset();
}

bool LetterClickLinks::isClickLink(const QUrl& uri) {
  const QString host = services::ApiDeployment::current().letterClickHost.toLower();
  // A port of -1 means the link names none. An empty configured host matches nothing, so without
  // one no link is a click link.
  return uri.isValid() && uri.scheme() == QLatin1String("https") && uri.userInfo().isEmpty() &&
         (uri.port() == -1 || uri.port() == 443) && !host.isEmpty() && uri.host().toLower() == host;
}

// Wider than tokenOf: the 32 characters may be anything but a slash. consider uses the difference
// to tell a damaged token from a link that belongs to other holders.
bool LetterClickLinks::isCounterShaped(const QUrl& uri) {
  return isClickLink(uri) && counterPart(uri).has_value();
}

std::optional<QString> LetterClickLinks::tokenOf(const QUrl& uri) {
  if (!isClickLink(uri)) return std::nullopt;
  const auto part = counterPart(uri);
  if (!part || !lowerHex(*part)) return std::nullopt;
  return part;
}

// The label comes from the link's "t" value and goes into events, so it is held to 1 to 32
// characters of a-z, 0-9, "_" and "-". "Welcome_2" becomes "welcome_2"; "a b" becomes "link".
QString LetterClickLinks::label(const QUrl& uri) {
  const QString t =
      QUrlQuery(uri).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded).toLower();
  if (t.isEmpty() || t.size() > 32) return QStringLiteral("link");
  for (QChar c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return QStringLiteral("link");
  return t;
}

void LetterClickLinks::event(const char* result, const QString& label, const QString& reason) {
  services::AppActionEvents::send("ui_action", {{"action", "letter_link"},
                                                {"result", result},
                                                {"label", label.toStdString()},
                                                {"reason", reason.toStdString()}});
}

// Takes the address by value because consider detaches this task and returns before it ends. An
// exception becomes false, which lets handle try its fallback.
async::Task<bool> LetterClickLinks::openInBrowser(QUrl uri) {
  try {
    const QString address = uri.toString(QUrl::FullyEncoded);
    co_return co_await launchUrl(address);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("LetterClickLinks: browser unavailable: ") +
                              QString::fromUtf8(e.what());
  }
  co_return false;
}

bool LetterClickLinks::consider(const QUrl& uri, OnTarget onTarget) {
  const auto token = tokenOf(uri);
  if (!token) {
    // False hands the link back to the caller for its other checks. A link of the right shape with
    // a bad token is still claimed, but goes straight to the browser without a fetch.
    if (!isCounterShaped(uri)) return false;
    event("fallback", label(uri), QStringLiteral("token_shape"));
    async::detach(openInBrowser(uri));
    return true;
  }
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // The same click arriving twice is handled once.
  if (lastToken_ == token && lastAt_ && lastAt_->msecsTo(now) < repeatWindow.count()) return true;
  // Recorded before the fetch starts, so a second arrival during the fetch is already seen as a
  // repeat.
  lastToken_ = token;
  lastAt_ = now;
  async::detach(handle(uri, std::move(onTarget)));
  return true;
}

async::Task<LetterClickLinks::Fetched> LetterClickLinks::fetch(QUrl uri) {
  // A client of its own per click, closed with it.
  auto client = std::make_shared<http::HttpClient>();
  client->options.connectTimeout = fetchLimit;
  client->options.receiveTimeout = fetchLimit;
  // A redirect is not followed; its status comes back and handle reports it, for example as
  // "http_302".
  client->options.followRedirects = false;
  client->options.responseType = http::ResponseType::plain;
  auto request = std::make_shared<http::RequestOptions>();
  request->method = QStringLiteral("GET");
  request->url = uri;
  request->acceptAnyStatus = true;
  request->headers.set(QStringLiteral("Accept"), QStringLiteral("application/json"));
  const http::Response reply = co_await client->fetch(request);
  Fetched f;
  f.status = reply.statusCode;
  if (reply.data.is_string()) f.body = QString::fromStdString(reply.data.get<std::string>());
  co_return f;
}

async::Task<void> LetterClickLinks::handle(QUrl uri, OnTarget onTarget) {
  const QString name = label(uri);
  std::optional<QUrl> target;
  QString reason;
  try {
    // The connect and receive limits apply to separate stages, so this outer limit is what bounds
    // the two together.
    auto fetching = async::timeout(fetch(uri), fetchLimit);
    const Fetched f = co_await std::move(fetching);
    if (f.status == 200) {
      // With exceptions turned off, malformed JSON gives a discarded value that fails is_object,
      // and the reason stays "bad_body". It becomes "ok" only after the address passes all the
      // checks below.
      const auto body = nlohmann::json::parse(f.body.toStdString(), nullptr, false);
      reason = QStringLiteral("bad_body");
      if (body.is_object() && body.contains("url") && body["url"].is_string()) {
        const QUrl u(QString::fromStdString(body["url"].get<std::string>()), QUrl::StrictMode);
        const QString scheme = u.scheme().toLower();
        if (u.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
            !u.host().isEmpty() && u.userInfo().isEmpty()) {
          target = u;
          reason = QStringLiteral("ok");
        }
      }
    } else {
      reason = QStringLiteral("http_%1").arg(f.status);
    }
  } catch (const async::TimeoutError&) {
    reason = QStringLiteral("timeout");
  } catch (...) {
    reason = QStringLiteral("error");
  }
  // Purchase targets are tested first so that they stay in the app and never reach the browser.
  if (target && purchaseEntryFromUri(*target)) {
    event("order", name, reason);
    if (onTarget) onTarget(*target);
    co_return;
  }
  if (!target) {
    event("fallback", name, reason);
    co_await openInBrowser(uri);
    co_return;
  }
  // The link opener takes https only: a target it refuses (an "http" one)
  // would open nothing, so the click link itself opens instead.
  const bool opened = co_await openInBrowser(*target);
  if (opened) {
    event("browser", name, reason);
    co_return;
  }
  event("fallback", name, QStringLiteral("target_refused"));
  co_await openInBrowser(uri);
}

}  // namespace tolvan::app
