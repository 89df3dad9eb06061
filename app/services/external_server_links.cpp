/*
 * Checks import links and keeps the payload of the accepted one pending. A text passes a length
 * limit, a URL form check, a fragment pattern, decoding and a check of the decoded JSON, and any
 * failing step rejects it. What is kept is the fragment as it was written, not the decoded object,
 * so reading the host decodes it again. The pending value lives in the secure store and in a
 * notifier, which consider and clear update together.
 */
#include "app/services/external_server_links.h"

#include <QRegularExpression>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "app/services/api_deployment.h"
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {

constexpr int kMaxLinkLength = 1800;

// Decodes base64url text without padding; none on any decoding error.
std::optional<nlohmann::json> decodePayload(const QString& payload) {
  // Base64 works in groups of four characters, so the stripped padding is restored: a 43-character
  // payload gets one "=".
  QByteArray text = payload.toLatin1();
  while (text.size() % 4 != 0) text.append('=');
  const auto decoded = QByteArray::fromBase64Encoding(
      text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  // The parser rejects bytes that are not UTF-8, but would skip a byte order
  // mark, which is no JSON.
  if (decoded.decoded.startsWith("\xEF\xBB\xBF")) return std::nullopt;
  // Unparsable text is reported as a discarded value here, not as an exception, and becomes none
  // below.
  auto value = ::orvix::json::DecodeBytes<nlohmann::json>(decoded.decoded);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The whole text must match: "$" alone would also accept a trailing newline.
bool fullMatch(const QString& text, const char* pattern) {
  const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
  return re.match(text).hasMatch();
}

bool matches(const nlohmann::json& value, const char* pattern) {
  return value.is_string() && fullMatch(QString::fromStdString(value.get<std::string>()), pattern);
}

bool numberIs(const nlohmann::json& value, double expected) {
  return value.is_number() && value.get<double>() == expected;
}

bool validPayload(const nlohmann::json& o) {
  // Exactly six members, and all six names below present, together mean that no unknown member can
  // slip in. The presence check also has to come before the [] lookups, which on a const object
  // require an existing key.
  if (!o.is_object() || o.size() != 6) return false;
  for (const char* key : {"version", "provider", "port", "host", "token", "sha256"})
    if (!o.contains(key)) return false;
  return numberIs(o["version"], 1) && o["provider"] == "justhost" && numberIs(o["port"], 9444) &&
         matches(o["host"], R"([0-9]{1,3}(\.[0-9]{1,3}){3})") &&
         matches(o["token"], "[A-Za-z0-9_-]{43}") && matches(o["sha256"], "[0-9a-f]{64}");
}

bool acceptedForm(const QUrl& url) {
  // port() is -1 only when the link names no port, so even an explicit default port such as ":443"
  // is refused.
  if (!url.userInfo().isEmpty() || url.port() != -1 || url.hasQuery()) return false;
  const QString scheme = url.scheme().toLower();
  const QString host = url.host().toLower();
  if (scheme == QLatin1String("https")) {
    const QString site = ApiDeployment::current().siteHost.toLower();
    // The path is compared in encoded form and in full, so "/connect/" does not match.
    return (host == site || host == QStringLiteral("www.") + site) &&
           url.path(QUrl::FullyEncoded) == QLatin1String("/connect");
  }
  if (scheme == QLatin1String("tolvanvpn") || scheme == QLatin1String("tolvanconnect"))
    return host == QLatin1String("connect") && url.path(QUrl::FullyEncoded).isEmpty();
  return false;
}

}  // namespace

ExternalServerLinks& ExternalServerLinks::instance() {
  static ExternalServerLinks links;
  return links;
}

// Creates the platform store on first use, so a store set beforehand is used instead.
sys::SecureStore& ExternalServerLinks::store() {
  if (!store_) store_ = sys::SecureStore::platformDefault();
  return *store_;
}

void ExternalServerLinks::setStoreForTesting(std::shared_ptr<sys::SecureStore> store) {
  store_ = std::move(store);
  pendingLink.setValue(std::nullopt);
}

std::optional<QString> ExternalServerLinks::payloadFromText(const QString& text) {
  if (text.size() > kMaxLinkLength) return std::nullopt;
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || !acceptedForm(url)) return std::nullopt;
  const QString fragment = url.fragment(QUrl::FullyEncoded);
  // The encoded fragment is tested, so a percent escape fails on its "%" and is not decoded into
  // an allowed character.
  if (!url.hasFragment() || !fullMatch(fragment, "[A-Za-z0-9_-]{1,1024}")) return std::nullopt;
  const auto payload = decodePayload(fragment);
  if (!payload || !validPayload(*payload)) return std::nullopt;
  return fragment;
}

QString ExternalServerLinks::host(const QString& payload) {
  const auto value = decodePayload(payload);
  if (!value || !value->is_object() || !value->contains("host") || !(*value)["host"].is_string())
    throw std::invalid_argument("external server payload without a host");
  return QString::fromStdString((*value)["host"].get<std::string>());
}

async::Task<bool> ExternalServerLinks::consider(QString text) {
  const auto payload = payloadFromText(text);
  if (!payload) co_return false;
  // The write comes first: if it throws, the notifier keeps its old value and listeners never see
  // a link that was not stored.
  co_await store().write(kStoreKey, *payload);
  pendingLink.setValue(payload);
  co_return true;
}

async::Task<std::optional<QString>> ExternalServerLinks::pending() {
  // Reads the store and not the notifier, which starts empty; this is how a link from an earlier
  // run is found. It does not announce what it finds.
  co_return co_await store().read(kStoreKey);
}

async::Task<void> ExternalServerLinks::clear() {
  // Listeners see the link disappear before the removal is awaited, even if the removal then
  // throws.
  pendingLink.setValue(std::nullopt);
  co_await store().remove(kStoreKey);
}

}  // namespace tolvan::services
