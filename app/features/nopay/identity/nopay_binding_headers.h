#pragma once

// The trial's side of the account: the binding headers that let the server
// link a test (or an offer) to an account at sign-in and sign-up, and the
// account's last test, turned into a test cart.

#include <QDateTime>
#include <functional>
#include <optional>

#include "app/features/nopay/home/nopay_test_cart.h"
#include "app/features/nopay/identity/nopay_install_key.h"
#include "app/features/nopay/identity/nopay_trial_store.h"
#include "app/features/nopay/offer/nopay_offer_cache.h"
#include "app/services/http/http_types.h"
#include "app/services/my_api.h"

namespace tolvan::nopay {

class NopayBindingHeaders {
 public:
  static constexpr std::int64_t kMaxTrialAgeS = 691200;
  using WallClock = std::function<QDateTime()>;

  NopayBindingHeaders(NopayTrialStore& trials, NopayOfferCache& offers, NopayInstallKey& installKey,
                      WallClock wall = {}, std::int64_t maxTrialAgeS = kMaxTrialAgeS);

  // "X-Nopay-Trial" (with a trial), "X-Device-ID", "X-Nopay-Device-Key"; empty
  // with no trial, no eligible offer and no arm.
  async::Task<http::Headers> forAuth();

 private:
  NopayTrialStore& trials_;
  NopayOfferCache& offers_;
  NopayInstallKey& installKey_;
  WallClock wall_;
  std::int64_t maxTrialAgeS_;
};

class NopayLastTest {
 public:
  using Request = std::function<async::Task<std::optional<services::NopayLastTest>>()>;
  static inline Request request;                 // the main API's by default
  static inline std::function<bool()> signedIn;  // whether the main API holds a token

  static constexpr std::int64_t kMinGapMs = 30'000;

  static async::Task<std::optional<NopayTestCart>> fetch(QString account, std::int64_t nowMs);
  static std::optional<NopayTestCart> parse(const Json& body, const QString& account,
                                            std::int64_t nowMs);
  // A fresh process: enabled, nothing cached.
  static void reset();

 private:
  static inline bool enabled_ = true;
  static inline QString account_;
  static inline std::optional<NopayTestCart> cart_;
  static inline bool answered_ = false;
  static inline std::optional<std::int64_t> lastAskedMs_;
};

}  // namespace tolvan::nopay
