#pragma once

// What a finished test becomes at checkout: an order plan that repeats the
// tested exit (and entry, in a pair) against the plan catalogue, a checked
// copy of the trial's credentials for the split request, and the retries
// that connect the VPN just bought.

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/models/nopay_routes.h"
#include "app/models/vpn_package_model.h"
#include "app/services/my_api.h"

namespace tolvan::nopay {

struct NopayOrderRoute {
  std::optional<QString> cityId;
  QString groupId;
  bool operator==(const NopayOrderRoute&) const = default;
};

struct NopayOrderPlan {
  bool pair = false;
  models::VpnPackage package;
  QString groupId, cityId;
  std::vector<NopayOrderRoute> routes;
  int locationCount = 1;
  QString countryCode, countryName, cityName, entryCityName;
  std::optional<CarryoverDirect> direct;
  std::shared_ptr<const NopayOrderPlan> singleFallback;
  bool cityReplaced = false;
};

using NopayCatalogue = std::vector<models::VpnCountry>;

bool nopayIsoCountry(const std::optional<QString>& text);
std::optional<CarryoverDirect> nopayValidDirect(const std::optional<CarryoverDirect>& direct);
QString nopayCheckoutCountrySeed(const std::optional<QString>& first,
                                 const std::optional<QString>& second);

std::optional<NopayOrderPlan> buildNopayOrder(const Carryover& carryover,
                                              const NopayCatalogue& countries);
std::optional<NopayOrderPlan> buildNopayOrderFromExit(
    const NopayCatalogue& countries, const QString& cityName, const QString& countryCode,
    const QString& countryName, const QString& language,
    const std::optional<CarryoverDirect>& direct = std::nullopt);
NopayOrderPlan buildNopayPairFromPlaces(const NopayCatalogue& countries,
                                        const QString& entryCityName,
                                        const QString& entryCountryCode,
                                        const QString& entryCountryName,
                                        const NopayOrderPlan& exitPlan, const QString& language);

// The trial's two headers for the split request, when the credentials hold
// together: the trial id above 0 and equal, a 43-character base64url secret
// and a 64-digit lower-case hex device key.
std::optional<services::NopayCarryoverSession> nopayCaptureCarryover(
    const std::optional<NopayTrialCredentials>& credentials, const QString& deviceKey,
    std::optional<std::int64_t> trialId);

struct NopayFreshVpnTiming {
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
  std::function<async::Task<>(std::chrono::milliseconds)> wait;  // a real timer when none
  std::chrono::milliseconds total{150'000};
  std::chrono::milliseconds pause{8000};
};

// Connects the VPN just bought, every 8 s for 150 s while still wanted.
async::Task<bool> nopayConnectFreshVpn(std::function<bool()> stillWanted,
                                       std::function<async::Task<bool>()> connect,
                                       NopayFreshVpnTiming timing = {});

}  // namespace tolvan::nopay
