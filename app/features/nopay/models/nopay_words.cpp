/*
 * Translates the trial's enumerations to and from their wire words through one constant table per
 * enumeration. Writing uses the enumerator's number as an index into the table, and reading
 * searches the table and turns the index found back into the enumerator. Both directions therefore
 * depend on each table following the declaration order of its enumeration.
 */
#include "app/features/nopay/models/nopay_words.h"

#include <array>
#include <utility>

namespace tolvan::nopay {

namespace {
// The enumeration type is not tied to the table, so passing the wrong table still compiles, and
// the index is not checked against N.
template <typename E, size_t N>
QString wordOf(const std::array<const char*, N>& words, E v) {
  return QLatin1String(words[static_cast<size_t>(v)]);
}
template <typename E, size_t N>
std::optional<E> fromWords(const std::array<const char*, N>& words,
                           const std::optional<QString>& word) {
  if (!word) return std::nullopt;
  // The match is exact and case-sensitive: "Pair" is unknown, and "pair" at index 1 gives
  // NopayMode::pair.
  for (size_t i = 0; i < N; ++i)
    if (*word == QLatin1String(words[i])) return static_cast<E>(i);
  return std::nullopt;
}
constexpr std::array<const char*, 2> kModes{"single", "pair"};
constexpr std::array<const char*, 3> kFlows{"a", "b", "c"};
constexpr std::array<const char*, 2> kAudiences{"guest", "signed_in_no_service"};
// A new reason needs its word at the same position as its enumerator: minBuild is number 4, and so
// is "min_build".
constexpr std::array<const char*, 9> kReasons{"control",  "used",      "disabled",
                                              "country",  "min_build", "busy",
                                              "platform", "need_key",  "has_service"};
constexpr std::array<const char*, 2> kScopes{"all", "nopay"};
constexpr std::array<const char*, 4> kSwitchKinds{"exit", "route", "local_direct", "ipv6"};
constexpr std::array<const char*, 2> kSwitchReasons{"user", "check_failed"};
constexpr std::array<const char*, 4> kVias{"primary", "mirror", "door", "fallback"};
}  // namespace

QString wireWord(NopayMode v) {
  return wordOf(kModes, v);
}
QString wireWord(NopayFlow v) {
  return wordOf(kFlows, v);
}
QString wireWord(NopayAudience v) {
  return wordOf(kAudiences, v);
}
QString wireWord(NopayOfferReason v) {
  return wordOf(kReasons, v);
}
QString wireWord(NopayDoorsScope v) {
  return wordOf(kScopes, v);
}
QString wireWord(NopaySwitchKind v) {
  return wordOf(kSwitchKinds, v);
}
QString wireWord(NopaySwitchReason v) {
  return wordOf(kSwitchReasons, v);
}
QString wireWord(NopayVia v) {
  return wordOf(kVias, v);
}

std::optional<NopayMode> modeFromWire(const std::optional<QString>& w) {
  return fromWords<NopayMode>(kModes, w);
}
std::optional<NopayFlow> flowFromWire(const std::optional<QString>& w) {
  return fromWords<NopayFlow>(kFlows, w);
}
std::optional<NopayAudience> audienceFromWire(const std::optional<QString>& w) {
  return fromWords<NopayAudience>(kAudiences, w);
}
std::optional<NopayOfferReason> offerReasonFromWire(const std::optional<QString>& w) {
  // Needed because fromWords returns none for both an absent and an unknown word; without this
  // check an absent reason would read as disabled.
  if (!w) return std::nullopt;
  return fromWords<NopayOfferReason>(kReasons, w).value_or(NopayOfferReason::disabled);
}
NopayDoorsScope doorsScopeFromWire(const std::optional<QString>& w) {
  return w && *w == QLatin1String("all") ? NopayDoorsScope::all : NopayDoorsScope::nopay;
}

}  // namespace tolvan::nopay
