// The driver's choice of device identity for a service: the company identity
// scope a service's descriptor names, and the key that fits a profile.

#include <QRegularExpression>

#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/shared_preferences.h"
#include "common/json/json_decode.h"

namespace tolvan::orvix {

using services::FormatError;
using services::StateError;

namespace {

std::string scopePreference(const QString& owner, const QString& serviceId) {
  return ("orvix.corporate.scope." + owner + "." + serviceId).toStdString();
}

bool stillOwned(const CurrencyTest& isCurrent) {
  if (!isCurrent) return true;
  const auto answer = isCurrent();
  return !answer || *answer;
}

bool fits(const nlohmann::json& payload, const OrvixIdentity& identity) {
  const auto credential = payload.is_object() ? payload.find("credential") : payload.end();
  if (credential == payload.end() || !credential->is_object()) return false;
  return credential->value("key_id", nlohmann::json()) == identity.keyId.toStdString() &&
         credential->value("public_key", nlohmann::json()) == identity.publicKey.toStdString();
}

}  // namespace

async::Task<std::optional<QString>> OrvixVPNProtocol::corporateScope_(
    std::optional<QString> serviceId, ScopePtr scope) {
  scope->requireCurrent();
  if (!serviceId) co_return std::nullopt;
  app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
  scope->requireCurrent();
  co_return prefs->getString(scopePreference(scope->owner, *serviceId));
}

async::Task<void> OrvixVPNProtocol::rememberCorporateScope_(std::optional<QString> serviceId,
                                                            std::string config, ScopePtr scope) {
  if (!serviceId || !isEnrollmentDescriptor(config)) co_return;
  scope->requireCurrent();
  const nlohmann::json descriptor = ::orvix::json::DecodeOrThrow<nlohmann::json>(config);
  const auto value = descriptor.find("corporate_identity_scope");
  std::optional<QString> corporate;
  if (value != descriptor.end()) {
    static const QRegularExpression form(QStringLiteral("^[a-f0-9]{64}$"));
    if (!value->is_string() ||
        !form.match(QString::fromStdString(value->get<std::string>())).hasMatch())
      throw FormatError("Invalid corporate identity scope");
    if (scope->owner.isEmpty()) throw StateError("Corporate identity owner unavailable");
    corporate = QString::fromStdString(value->get<std::string>());
  }
  app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
  scope->requireCurrent();
  const std::string key = scopePreference(scope->owner, *serviceId);
  if (corporate)
    co_await prefs->setString(key, *corporate);
  else
    co_await prefs->remove(key);
  scope->requireCurrent();
}

async::Task<OrvixIdentity> OrvixVPNProtocol::identity_(std::optional<QString> serviceId,
                                                       ScopePtr scope, CurrencyTest isCurrent) {
  if (!scope->isCurrent() || !stillOwned(isCurrent))
    throw StateError("ORVIX identity ownership changed");
  const std::optional<QString> corporate = co_await corporateScope_(serviceId, scope);
  // Copies, not the coroutine's parameters, go into the lambda (g++ 12).
  const ScopePtr held = scope;
  const CurrencyTest heldTest = isCurrent;
  CurrencyTest owned = [held, heldTest]() -> std::optional<bool> {
    return held->isCurrent() && stillOwned(heldTest);
  };
  OrvixIdentityStore::LoadOptions options;
  options.corporateScope = corporate;
  options.isCurrent = owned;
  OrvixIdentity identity = co_await OrvixIdentityStore::load(scope->owner, options);
  if (!*owned()) {
    identity.wipe();
    throw StateError("ORVIX identity ownership changed");
  }
  co_return identity;
}

async::Task<std::optional<OrvixIdentity>> OrvixVPNProtocol::existingIdentity_(
    std::optional<QString> serviceId, ScopePtr scope) {
  const std::optional<QString> corporate = co_await corporateScope_(serviceId, scope);
  std::optional<OrvixIdentity> identity =
      co_await OrvixIdentityStore::readExisting(scope->owner, corporate);
  if (!scope->isCurrent()) {
    if (identity) identity->wipe();
    throw StateError("ORVIX identity ownership changed");
  }
  co_return identity;
}

async::Task<std::optional<OrvixIdentity>> OrvixVPNProtocol::identityFor_(
    nlohmann::json payload, OrvixIdentity identity, std::optional<QString> serviceId,
    ScopePtr scope, CurrencyTest isCurrent) {
  if (fits(payload, identity)) co_return identity;
  identity.wipe();
  OrvixIdentity fresh = co_await identity_(serviceId, scope, isCurrent);
  if (fits(payload, fresh)) co_return fresh;
  fresh.wipe();
  co_return std::nullopt;
}

}  // namespace tolvan::orvix
