#include "app/features/nopay/identity/nopay_binding_headers.h"

namespace tolvan::nopay {

NopayBindingHeaders::NopayBindingHeaders(NopayTrialStore& trials, NopayOfferCache& offers,
                                         NopayInstallKey& installKey, WallClock wall,
                                         std::int64_t maxTrialAgeS)
    : trials_(trials),
      offers_(offers),
      installKey_(installKey),
      wall_(wall ? std::move(wall) : WallClock([] { return QDateTime::currentDateTimeUtc(); })),
      maxTrialAgeS_(maxTrialAgeS) {}

async::Task<http::Headers> NopayBindingHeaders::forAuth() {
  if (!trials_.loaded()) co_await trials_.load();
  std::optional<NopayStoredTrial> trial = trials_.trial();
  if (trial && trial->savedAt) {
    const std::int64_t age = wall_().toMSecsSinceEpoch() - *trial->savedAt;
    const std::int64_t limit = maxTrialAgeS_ * 1000;
    // A stamp further ahead of the clock than a trial lives is as stale as an old one.
    if (age > limit || -age > limit) trial.reset();
  }
  const bool eligible = co_await offers_.lastOfferEligible();
  const auto arm = co_await offers_.lastOfferArm();
  if (!trial && !eligible && !arm) co_return http::Headers{};
  const NopayDeviceIdentity identity = co_await installKey_.identity();
  http::Headers headers;
  if (trial) headers.add(QStringLiteral("X-Nopay-Trial"), trial->credentials().headerValue());
  headers.add(QStringLiteral("X-Device-ID"), identity.analyticsDeviceId);
  headers.add(QStringLiteral("X-Nopay-Device-Key"), identity.deviceKey);
  co_return headers;
}

void NopayLastTest::reset() {
  enabled_ = true;
  account_.clear();
  cart_.reset();
  answered_ = false;
  lastAskedMs_.reset();
}

async::Task<std::optional<NopayTestCart>> NopayLastTest::fetch(QString account,
                                                               std::int64_t nowMs) {
  const bool hasToken = signedIn ? signedIn() : services::MyAPI::nopayAccessToken().has_value();
  if (!enabled_ || !hasToken || account.isEmpty()) co_return std::nullopt;
  if (account != account_) {
    account_ = account;
    cart_.reset();
    answered_ = false;
    lastAskedMs_.reset();
  }
  if (answered_) co_return cart_;
  if (lastAskedMs_ && nowMs - *lastAskedMs_ < kMinGapMs) co_return std::nullopt;
  lastAskedMs_ = nowMs;
  std::optional<services::NopayLastTest> answer;
  try {
    if (request) {
      auto asked = request();
      answer = co_await std::move(asked);
    } else {
      auto asked = services::MyAPI::nopayLastTest();
      answer = co_await std::move(asked);
    }
  } catch (...) {
    answer.reset();
  }
  if (account_ != account || !answer) co_return std::nullopt;
  if (answer->status == 404) {
    enabled_ = false;
  } else if (answer->status == 204) {
    answered_ = true;
    cart_.reset();
  } else if (answer->status == 200 && answer->body) {
    cart_ = parse(Json::parse(answer->body->dump(), nullptr, false), account, nowMs);
    answered_ = true;
    co_return cart_;
  }
  co_return std::nullopt;
}

std::optional<NopayTestCart> NopayLastTest::parse(const Json& body, const QString& account,
                                                  std::int64_t nowMs) {
  const QString exit = jString(body, "exit_country").value_or(QString()).trimmed().toUpper();
  if (!nopayValidCountryCode(exit)) return std::nullopt;
  std::optional<QString> entry;
  if (jString(body, "route_mode") == QStringLiteral("pair")) {
    const QString e = jString(body, "entry_country").value_or(QString()).trimmed().toUpper();
    if (nopayValidCountryCode(e)) entry = e;
  }
  NopayTestCart cart;
  cart.account = account;
  cart.tab = QStringLiteral("personal");
  cart.trialId = jInt(body, "trial_id").value_or(0);
  const auto ended = jTime(body, "ended_at");
  cart.savedAtMs = ended ? ended->toMSecsSinceEpoch() : nowMs;
  cart.exit = NopayPlace{exit, {}, {}};
  if (entry) cart.entry = NopayPlace{*entry, {}, {}};
  cart.pair = entry.has_value();
  if (const auto ruDirect = jBool(body, "ru_direct"); ruDirect && entry)
    cart.direct = CarryoverDirect{*entry, *ruDirect};
  if (const auto carry = jObject(body, "carryover")) {
    try {
      cart.carryover = Carryover::fromJson(*carry);
    } catch (const NopayFormatException&) {
      cart.carryover.reset();
    }
  }
  return cart;
}

}  // namespace tolvan::nopay
