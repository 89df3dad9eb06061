#include "app/features/nopay/identity/nopay_install_key.h"

#include <QCryptographicHash>

#include "app/services/orvix_identity_store.h"
#include "app/services/trial_offer_analytics.h"

namespace tolvan::nopay {

NopayInstallKey::NopayInstallKey(DeviceIdSource deviceId)
    : deviceId_(deviceId ? std::move(deviceId) : DeviceIdSource([]() -> async::Task<QString> {
        co_return co_await services::TrialOfferAnalytics::deviceId();
      })) {}

QString NopayInstallKey::deviceKeyOf(const QString& id) {
  return QString::fromLatin1(
      QCryptographicHash::hash(id.toLower().toUtf8(), QCryptographicHash::Sha256).toHex());
}

async::Task<NopayDeviceIdentity> NopayInstallKey::make() {
  const QString id = co_await deviceId_();
  co_return NopayDeviceIdentity{deviceKeyOf(id), NopayKeyKind::analyticsDevice, id};
}

async::Task<NopayDeviceIdentity> NopayInstallKey::identity() {
  if (!shared_.valid()) shared_ = SharedTask<NopayDeviceIdentity>(make());
  const SharedTask<NopayDeviceIdentity> mine = shared_;
  try {
    co_return co_await mine.get();
  } catch (...) {
    if (shared_ == mine) shared_ = {};
    throw;
  }
}

namespace {
orvix::OrvixIdentityStore::LoadOptions ownKeyOnly() {
  orvix::OrvixIdentityStore::LoadOptions options;
  options.adoptLegacy = false;
  return options;
}
}  // namespace

async::Task<NopayTestKey> OrvixNopayKeyProvider::current() {
  orvix::OrvixIdentity identity =
      co_await orvix::OrvixIdentityStore::load(QStringLiteral("nopay"), ownKeyOnly());
  NopayTestKey key{identity.keyId, identity.publicKey};
  identity.wipe();
  co_return key;
}

async::Task<NopayTestKey> OrvixNopayKeyProvider::rotate() {
  orvix::OrvixIdentity identity =
      co_await orvix::OrvixIdentityStore::load(QStringLiteral("nopay"), ownKeyOnly());
  const QString keyId = identity.keyId;
  identity.wipe();
  co_await orvix::OrvixIdentityStore::rotate(QStringLiteral("nopay"), keyId);
  co_return co_await current();
}

}  // namespace tolvan::nopay
