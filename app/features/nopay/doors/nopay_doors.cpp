/*
 * Gathers doors from the server, a TXT record and built-in labels, and stores the first two in the
 * preferences. Each change of the stored doors is followed by syncPins, so the pins follow the
 * list. The HTTP client made here asks the shared pins whether to accept a certificate, while the
 * resolver queries several DNS services and takes the first usable answer. Call load before
 * relying on saved doors; update and updateFromTxt replace their own source only.
 */
#include "app/features/nopay/doors/nopay_doors.h"

#include <QSet>
#include <QSslConfiguration>
#include <QUrl>

#include "app/features/nopay/api/nopay_http.h"
#include "app/features/nopay/doors/nopay_txt_answer.h"
#include "app/services/api_deployment.h"
#include "app/services/nopay_spki.h"
#include "app/services/reconnect_hold_http/reconnect_hold_adapter.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"

namespace tolvan::nopay {

NopayDoorNames NopayDoorNames::fromDeployment() {
  const auto& d = services::ApiDeployment::current();
  return {d.coreWebDomain.toLower(), d.nopayApiDomain.toLower(), d.nopayDoorLabels};
}

// Builds the whole map first and compares it, so revision_ moves only when a pin really changed.
// Doors without a pin get no entry, and accepts then refuses their host.
void NopayDoorPins::replaceFrom(const std::vector<Door>& doors) {
  std::map<QString, QString> next;
  for (const Door& d : doors)
    if (d.spkiSha256 && !d.spkiSha256->isEmpty()) next[d.host.toLower()] = *d.spkiSha256;
  if (next != pins_) ++revision_;
  pins_ = std::move(next);
}

bool NopayDoorPins::hasPin(const QString& host) const {
  return pins_.count(host.toLower()) > 0;
}

std::optional<QString> NopayDoorPins::pinFor(const QString& host) const {
  const auto it = pins_.find(host.toLower());
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

// Fails closed: a host without a pin is refused, and so is a certificate whose digest cannot be
// computed.
bool NopayDoorPins::accepts(const QString& host, const QSslCertificate& certificate) const {
  const auto pin = pinFor(host);
  if (!pin) return false;
  const auto digest = NopaySpki::sha256Base64(certificate.toDer());
  return digest && NopaySpki::samePin(*digest, *pin);
}

namespace {

// Hands every request the adapter's own TLS settings (the transport reads
// them from the request extra "tls_configuration").
class TlsSettingsAdapter : public http::HttpAdapter {
 public:
  TlsSettingsAdapter(std::shared_ptr<http::HttpAdapter> inner, QSslConfiguration tls)
      : inner_(std::move(inner)), tls_(std::move(tls)) {}
  async::Task<http::Response> fetch(http::RequestPtr request) override {
    request->extra.set("tls_configuration", tls_);
    co_return co_await inner_->fetch(std::move(request));
  }
  void close(bool force) override { inner_->close(force); }

 private:
  std::shared_ptr<http::HttpAdapter> inner_;
  QSslConfiguration tls_;
};

}  // namespace

std::shared_ptr<http::HttpAdapter> nopayPinnedHttpClient(std::shared_ptr<NopayDoorPins> pins) {
  // The lambda shares ownership of the pins and reads them at each call, so pins replaced later
  // apply without building a new client.
  auto adapter =
      std::make_shared<http::QtHttpAdapter>([pins](const QSslCertificate& cert, const QString& host,
                                                   int) { return pins->accepts(host, cert); });
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Setting the list, even empty, also stops Qt loading the system roots on demand.
  tls.setCaCertificates({});
  return std::make_shared<services::ReconnectHoldAdapter>(
      std::make_shared<TlsSettingsAdapter>(adapter, tls));
}

NopayDoorTxtResolver::NopayDoorTxtResolver(NopayHttp& http, QString recordName,
                                           std::vector<NopayDohResolver> resolvers,
                                           std::chrono::milliseconds timeout)
    : http_(http),
      recordName_(std::move(recordName)),
      resolvers_(std::move(resolvers)),
      timeout_(timeout) {}

std::vector<NopayDohResolver> NopayDoorTxtResolver::deploymentResolvers() {
  std::vector<NopayDohResolver> out;
  for (const QString& url : services::ApiDeployment::current().nopayResolvers) {
    const QUrl u(url);
    // Splits the configured URL into origin and path, such as "/dns-query". Its query is dropped
    // because lookup supplies its own.
    out.push_back(
        {u.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString(), u.path(QUrl::FullyEncoded)});
  }
  return out;
}

std::optional<QString> NopayDoorTxtResolver::parseAnswer(const NopayHttpResponse& r) {
  return nopayTxtAnswer(r);
}

namespace {

// Shared by all requests of one lookup. It is reference counted because slower requests can
// outlive the lookup that started them.
struct LookupState {
  int pending = 0;
  bool done = false;
  std::shared_ptr<async::Completer<std::optional<QString>>> result;
};

async::Task<> askOne(NopayHttp& http, NopayHttpRequest request,
                     std::shared_ptr<LookupState> state) {
  std::optional<QString> answer;
  try {
    const NopayHttpResponse response = co_await http.send(std::move(request));
    answer = NopayDoorTxtResolver::parseAnswer(response);
  } catch (...) {
  }
  // Counted down before the done check, so failures are counted too. With three resolvers, a first
  // failure leaves 2 and completes nothing, a second that answers completes the result, and the
  // third returns at done. An empty result is given only when the last one fails, and done keeps
  // the completer from being completed twice.
  --state->pending;
  if (state->done) co_return;
  if (answer || state->pending == 0) {
    state->done = true;
    state->result->complete(answer);
  }
}

}  // namespace

async::Task<std::optional<QString>> NopayDoorTxtResolver::lookup() {
  // Without this, no request would exist to complete the result and the await below would never
  // end.
  if (resolvers_.empty()) co_return std::nullopt;
  auto state = std::make_shared<LookupState>();
  // Set in full before any request starts. Counting up inside the loop would let an immediate
  // failure reach 0 and report no answer while other resolvers were still to be asked.
  state->pending = int(resolvers_.size());
  state->result = async::Completer<std::optional<QString>>::create();
  for (const NopayDohResolver& r : resolvers_) {
    NopayHttpRequest request;
    request.baseUrl = r.origin;
    request.path = r.path;
    request.query = std::vector<std::pair<QString, QString>>{
        {QStringLiteral("name"), recordName_}, {QStringLiteral("type"), QStringLiteral("TXT")}};
    request.headers = {{QStringLiteral("Accept"), QStringLiteral("application/dns-json")}};
    request.timeout = timeout_;
    async::detach(askOne(http_, std::move(request), state));
  }
  // Returns at the first answer while other requests may still be running; they refer to http_,
  // which must outlive them.
  co_return co_await *state->result;
}

NopayDoorList::NopayDoorList(NopayDoorNames names, Now now)
    : names_(names), trust_(std::move(names)), now_(std::move(now)) {
  syncPins();
}

QDateTime NopayDoorList::now() const {
  return now_ ? now_().toUTC() : QDateTime::currentDateTimeUtc();
}

QStringList NopayDoorList::builtInHosts() const {
  QStringList hosts;
  for (const QString& l : names_.builtInLabels)
    hosts.append(l + QLatin1Char('.') + names_.coreDomain);
  return hosts;
}

// The order is the precedence: server, TXT, then extra hosts. The first trusted entry for a host
// wins, so a server door keeps its own pin data against a later entry for that host. A refused
// entry is not marked as seen, so a later source can still supply the host.
std::vector<Door> NopayDoorList::trustedDoors(const QStringList& extraHosts) const {
  std::vector<Door> out;
  QSet<QString> seen;
  auto keep = [&](const Door& d) {
    const QString host = d.host.toLower();
    if (seen.contains(host) || !trust_.isTrusted(d)) return;
    seen.insert(host);
    out.push_back(d);
  };
  for (const Door& d : serverDoors_) keep(d);
  for (const Door& d : txtDoors_) keep(d);
  for (const QString& h : extraHosts) keep(Door::fromHost(h.trimmed().toLower()));
  return out;
}

std::vector<Door> NopayDoorList::doors() const {
  if (!serverGaveDoors()) return {};
  return trustedDoors(builtInHosts());
}

// Unlike doors, this also works before the server has given a list. An empty server list means
// withdrawal only once savedTime_ is set. The built-in labels are tried under both domains, so two
// labels add up to four hosts.
std::vector<Door> NopayDoorList::fallbackDoors() const {
  // The server withdrew its doors: none at all.
  if (savedTime_ && serverDoors_.empty()) return {};
  QStringList hosts = builtInHosts();
  for (const QString& l : names_.builtInLabels)
    hosts.append(l + QLatin1Char('.') + names_.apiDomain);
  return trustedDoors(hosts);
}

// Text read at 12:00:00 is still fresh at 12:59:59 (3599 s) and stale at 13:00:00.
bool NopayDoorList::txtIsStale() const {
  return !txtTime_ || txtTime_->secsTo(now()) >= 3600;
}

std::vector<Door> NopayDoorList::parseTxt(const QString& text) const {
  return trust_.parseTxt(text);
}

void NopayDoorList::updateFromTxt(const QString& text) {
  txtDoors_ = parseTxt(text);
  txtTime_ = now();
  syncPins();
  // The write is detached, so the caller does not wait for it and this list must live until it
  // ends.
  async::detach(persist());
}

async::Task<> NopayDoorList::refreshFromDns(NopayDoorTxtResolver& resolver) {
  if (!serverGaveDoors() || !txtIsStale()) co_return;
  try {
    const auto answer = co_await resolver.lookup();
    // An answer without a trusted door changes neither the doors nor txtTime_, so the old doors
    // stay and the next refresh asks again.
    if (answer && !parseTxt(*answer).empty()) updateFromTxt(*answer);
  } catch (...) {
  }
}

async::Task<> NopayDoorList::update(std::vector<Door> doors, NopayDoorsScope scope) {
  serverDoors_ = std::move(doors);
  scope_ = scope;
  // Stamped for an empty list too, which is how fallbackDoors tells a withdrawal from never having
  // heard from the server.
  savedTime_ = now();
  // Done before the await, so the pins match the new doors while the write is still pending.
  syncPins();
  co_await persist();
}

async::Task<> NopayDoorList::load() {
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    const auto text = prefs->getString(kPrefsKey);
    if (text) {
      const Json j = Json::parse(text->toStdString(), nullptr, false);
      if (j.is_object()) {
        std::vector<Door> doors;
        try {
          for (const Json& d : jObjects(j, "doors")) doors.push_back(Door::fromJson(d));
        } catch (...) {
          // One unreadable door discards the whole saved server list instead of keeping a part of
          // it.
          doors.clear();
        }
        serverDoors_ = std::move(doors);
        scope_ = doorsScopeFromWire(jString(j, "scope"));
        ttl_ = jInt(j, "ttl_s").value_or(3600);
        const auto saved = jInt(j, "saved_at");
        savedTime_ =
            saved ? std::optional(QDateTime::fromMSecsSinceEpoch(*saved, Qt::UTC)) : std::nullopt;
        // Saved hosts go through the trust rules again, so a host that no longer passes is dropped
        // on loading.
        txtDoors_ = parseTxt(jStrings(j, "txt").join(QLatin1Char(',')));
        const auto txtAt = jInt(j, "txt_at");
        txtTime_ =
            txtAt ? std::optional(QDateTime::fromMSecsSinceEpoch(*txtAt, Qt::UTC)) : std::nullopt;
      }
    }
  } catch (...) {
    serverDoors_.clear();
  }
  // Runs after a failure as well, so the pins follow whatever doors are left.
  syncPins();
}

async::Task<> NopayDoorList::persist() {
  Json doors = Json::array();
  for (const Door& d : serverDoors_) doors.push_back(d.toJson());
  Json txt = Json::array();
  // The host is enough, since parseTxt rebuilds a TXT door from it.
  for (const Door& d : txtDoors_) txt.push_back(s(d.host));
  // The record is complete before the first await below, so doors changed during the write cannot
  // mix into it.
  const Json j{{"saved_at", savedTime_ ? Json(savedTime_->toMSecsSinceEpoch()) : Json(nullptr)},
               {"ttl_s", ttl_},
               {"scope", s(wireWord(scope_))},
               {"doors", doors},
               {"txt", txt},
               {"txt_at", txtTime_ ? Json(txtTime_->toMSecsSinceEpoch()) : Json(nullptr)}};
  try {
    auto* prefs = co_await app::SharedPreferences::getInstance();
    co_await prefs->setString(kPrefsKey, q(j.dump()));
  } catch (...) {
  }
}

async::Task<> NopayDoorList::persisted() {
  // Writes the current state anew and waits for that; it does not track a write detached earlier.
  co_await persist();
}

}  // namespace tolvan::nopay
