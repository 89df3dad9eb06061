/*
 * Models the path from a server hint to price texts. NopayStorePrices::begin() takes a PriceHint
 * and returns a shared handle at once; the lookup behind it then publishes results to that handle
 * and settles it. NopayPriceInputs joins the hint with the store's answers, and NopayPriceStrings
 * derives NopayPriceLine templates from them. Prices and lines are often optional, so a caller has
 * to be ready for a missing one.
 */
#pragma once

// What keeping the tested VPN would cost: the server's price hint, the store
// price lookup with its cache, and the price texts built from both.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/features/nopay/models/nopay_json.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "app/utils/value_notifier.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

enum class NopayPriceRoute { gateway, store, none, unknown };
QString wireWord(NopayPriceRoute route);

struct NopayStoreProducts {
  QString one;
  std::optional<QString> oneTrialIos, oneTrialAndroidOffer;
  std::optional<QString> pair;
  // Throws NopayFormatException without "one".
  static NopayStoreProducts fromJson(const Json& j);
  Json toJson() const;
  // A new field joins this comparison by itself, but fromJson and toJson have to be extended
  // separately.
  bool operator==(const NopayStoreProducts&) const = default;
};

// The defaults describe a hint with no offer: route unknown, empty prices, trial and pair off.
// trialDays is 7 even then, so read trialAvailable, not the day count, to learn whether the hint
// offers a trial.
struct PriceHint {
  NopayPriceRoute route = NopayPriceRoute::unknown;
  QString currency = QStringLiteral("USD");
  QString one, pair;
  std::int64_t trialDays = 7;
  bool trialAvailable = false;
  bool pairAvailable = false;
  std::optional<NopayStoreProducts> storeProducts;
  static PriceHint fromJson(const Json& j);
  Json toJson() const;
  bool operator==(const PriceHint&) const = default;
};

enum class NopayPriceState { skeleton, cached, missing, fresh };
QString wireWord(NopayPriceState state);

struct NopayStorePriceResult {
  NopayPriceState state = NopayPriceState::skeleton;
  std::optional<QString> one, pair;
  bool trial = false;
  std::int64_t waitMs = 0;
  bool operator==(const NopayStorePriceResult&) const = default;
};

// The handle is shared by the caller of begin() and the lookup coroutine, so it stays alive until
// both let go. Letting go is therefore not the same as dispose(), which marks the handle while the
// lookup may still hold it.
class NopayStorePriceHandle {
 public:
  ValueNotifier<NopayStorePriceResult>& value() { return value_; }
  const NopayStorePriceResult& present() const { return value_.value(); }
  // Completes once, with the lookup's final result.
  async::Task<NopayStorePriceResult> settled();
  // Looks at the final result alone: a handle can already show a cached price and still not be
  // settled.
  bool isSettled() const { return settled_.has_value(); }
  void dispose();
  bool disposed() const { return disposed_; }

 private:
  // publish, settle and cancelTimers are private, so the lookup owner moves the handle forward
  // while other code reads, waits or disposes.
  friend class NopayStorePrices;
  void publish(const NopayStorePriceResult& result);
  void settle(const NopayStorePriceResult& result);
  void cancelTimers();

  ValueNotifier<NopayStorePriceResult> value_;
  std::optional<NopayStorePriceResult> settled_;
  // A list, because several settled() calls can wait for the same lookup.
  std::vector<std::shared_ptr<async::Completer<NopayStorePriceResult>>> waiters_;
  std::vector<std::shared_ptr<NopayCancel>> timers_;
  bool done_ = false;
  bool disposed_ = false;
};

// The last store prices seen, kept in "nopay_store_price_last".
struct NopayStorePriceCache {
  std::optional<QString> one, pair;
  static constexpr const char* kPrefsKey = "nopay_store_price_last";
  static async::Task<NopayStorePriceCache> read();
  static async::Task<> write(NopayStorePriceCache cache);
};

class NopayStorePrices {
 public:
  // The app store's answer for a hint's products, or none. None on this
  // platform, which has no store.
  using StoreQuery = std::function<async::Task<std::optional<NopayStorePriceResult>>(
      PriceHint hint, NopayStorePriceCache cached, std::function<std::int64_t()> elapsedMs)>;

  // The clock and the scheduler are kept by reference and must outlive this object. The query
  // defaults to an empty std::function, which throws when called, so it has to be tested first.
  // The default waits are 1 second and 10 seconds.
  NopayStorePrices(NopayClock& clock, NopayScheduler& scheduler, StoreQuery query = {},
                   std::chrono::milliseconds firstWait = std::chrono::seconds(1),
                   std::chrono::milliseconds giveUp = std::chrono::seconds(10));

  std::shared_ptr<NopayStorePriceHandle> begin(const PriceHint& hint);

 private:
  // Handle and hint come by value so that the coroutine frame owns them; begin() gets its hint by
  // reference, which may be gone once the lookup suspends.
  async::Task<> lookup(std::shared_ptr<NopayStorePriceHandle> handle, PriceHint hint);

  NopayClock& clock_;
  NopayScheduler& scheduler_;
  StoreQuery query_;
  std::chrono::milliseconds firstWait_, giveUp_;
};

// The store prices the composition root uses: no store here, so the lookup
// ends with the cached prices or as missing.
std::unique_ptr<NopayStorePrices> liveNopayStorePrices(NopayClock& clock);

struct NopayPriceInputs {
  PriceHint hint;
  QString storeName;
  std::optional<QString> storeOne, storePair;
  bool storeTrial = false;
  QString countryCode;
  bool applePayAvailable = false;

  bool isStore() const { return hint.route == NopayPriceRoute::store; }
  bool trialAvailable() const;
  std::optional<QString> onePrice() const;
  std::optional<QString> pairPrice() const;
  bool rubleNoteShown() const;
  bool russianGateway() const;
  bool applePayGateway() const;
};

// The text stays a template, with the values beside it as name and text pairs. Equality compares
// the pairs in order, so the same pairs listed in another order make a different line.
struct NopayPriceLine {
  QString key;
  QString textRu;  // with "{name}" placeholders
  std::vector<std::pair<QString, QString>> values;
  QString filledRu() const;
  QString toString() const;
  bool operator==(const NopayPriceLine&) const = default;
};
// Lines that compare equal must hash equal, or lookups in Qt's hash containers miss them; keep
// this in step with operator==.
size_t qHash(const NopayPriceLine& line, size_t seed = 0);

class NopayPriceStrings {
 public:
  // The inputs are moved in as a snapshot. A store price that arrives later needs a new
  // NopayPriceStrings.
  NopayPriceStrings(NopayPriceInputs inputs, bool homeEntry)
      : inputs_(std::move(inputs)), homeEntry_(homeEntry) {}

  std::optional<NopayPriceLine> trial() const;
  std::optional<NopayPriceLine> pairTrial() const;
  std::optional<NopayPriceLine> keepOne() const;
  std::optional<NopayPriceLine> keepPair() const;
  std::optional<NopayPriceLine> keepPairShort() const;
  std::optional<NopayPriceLine> perMonthOne() const;
  std::optional<NopayPriceLine> perMonthPair() const;
  std::optional<NopayPriceLine> pairFootnote() const;
  std::optional<NopayPriceLine> afterTestOne() const;
  std::optional<NopayPriceLine> afterTestPair() const;
  const NopayPriceInputs& inputs() const { return inputs_; }
  bool homeEntry() const { return homeEntry_; }

 private:
  NopayPriceLine homeForm(QString key, QString textRu,
                          std::vector<std::pair<QString, QString>> values) const;
  NopayPriceInputs inputs_;
  bool homeEntry_;
};

// The prices shown when a test starts, sent as "price_shown".
struct NopayPriceShown {
  PriceHint hint;
  bool trialAvailable = false;
  std::optional<QString> storeOne, storePair;
  Json toJson() const;
};

}  // namespace tolvan::nopay
