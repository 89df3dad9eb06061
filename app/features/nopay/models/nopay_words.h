#pragma once

// The small enumerations of the trial's wire records, with their wire words.

#include <QString>
#include <optional>

namespace tolvan::nopay {

enum class NopayMode { single, pair };
enum class NopayFlow { a, b, c };
enum class NopayAudience { guest, signedInNoService };
enum class NopayOfferReason {
  control,
  used,
  disabled,
  country,
  minBuild,
  busy,
  platform,
  needKey,
  hasService
};
enum class NopayDoorsScope { all, nopay };
enum class NopaySwitchKind { exit, route, localDirect, ipv6 };
enum class NopaySwitchReason { user, checkFailed };
// The kind of an API base: sent as "api_via" and "X-Nopay-Api-Via".
enum class NopayVia { primary, mirror, door, fallback };

QString wireWord(NopayMode v);
QString wireWord(NopayFlow v);
QString wireWord(NopayAudience v);
QString wireWord(NopayOfferReason v);
QString wireWord(NopayDoorsScope v);
QString wireWord(NopaySwitchKind v);
QString wireWord(NopaySwitchReason v);
QString wireWord(NopayVia v);

std::optional<NopayMode> modeFromWire(const std::optional<QString>& word);
std::optional<NopayFlow> flowFromWire(const std::optional<QString>& word);
std::optional<NopayAudience> audienceFromWire(const std::optional<QString>& word);
// Absent gives none; an unknown word gives disabled.
std::optional<NopayOfferReason> offerReasonFromWire(const std::optional<QString>& word);
// "all" gives all; anything else nopay.
NopayDoorsScope doorsScopeFromWire(const std::optional<QString>& word);

}  // namespace tolvan::nopay
