/*
 * Puts a fresh store and clock behind the static state of MyPurch before each test and takes them
 * out again afterwards. The free functions build StoreProduct values for store->products; load()
 * brings them into MyPurch, and tests read the result there or in events and logs. Since that
 * state belongs to the whole process, SetUp and TearDown must stay in step: a hook set in one has
 * to be undone in the other.
 */
#pragma once

// A signed-in session over an in-memory store and a hand-moved clock, with
// the purchase analytics and debug lines captured.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>

#include "app/services/my_api.h"
#include "app/services/my_purch.h"
#include "app/services/store_clock.h"
#include "platform/async/wait.h"
#include "platform/sys/store_facility.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::services::testing {

using sys::PricingPhase;
using sys::RecurrenceMode;
using sys::StoreKind;
using sys::StoreProduct;

inline const QString kP = QStringLiteral("app.tolvanvpn.");

// The text is rounded to two places while the micros stay exact: 4990000 gives "4.99 USD". The
// defaults describe an endless recurring phase; a trial passes finite and 1.
inline PricingPhase phase(const char* period, std::int64_t micros,
                          RecurrenceMode mode = RecurrenceMode::infinite, int cycles = 0) {
  return {cycles, period, QString::number(double(micros) / 1e6, 'f', 2) + " USD", micros, mode};
}

// A Play subscription entry for one offer of its product.
inline StoreProduct playSubscription(const QString& id, std::vector<PricingPhase> phases,
                                     std::optional<QString> offerId = std::nullopt,
                                     const QString& token = "tok") {
  StoreProduct p;
  p.id = id;
  p.title = id;
  p.kind = StoreKind::googlePlay;
  p.currencyCode = "USD";
  p.subscriptionOffers.push_back({"base", offerId, token, false, std::move(phases)});
  p.subscriptionIndex = 0;
  // The last phase sets the price, so a free week followed by 4.99 shows "4.99 USD". The phases
  // were moved into the offer above and must be read from there; back() on an empty list would be
  // undefined, hence the check.
  p.price = p.subscriptionOffers[0].pricingPhases.empty()
                ? QString()
                : p.subscriptionOffers[0].pricingPhases.back().formattedPrice;
  return p;
}

inline StoreProduct playOneTime(const QString& id, double price) {
  StoreProduct p;
  p.id = id;
  p.title = id;
  p.kind = StoreKind::googlePlay;
  p.rawPrice = price;
  p.price = QString::number(price, 'f', 2) + " USD";
  p.currencyCode = "USD";
  return p;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<sys::MemoryStoreFacility>();
    sys::StoreFacility::setInstanceForTesting(store);
    clock = std::make_shared<ManualStoreClock>(QDateTime(QDate(2026, 5, 1), QTime(12, 0)));
    MyPurch::setClockForTesting(clock);
    MyPurch::resetForTesting();
    MyPurch::trialPolicy = {};
    // This hook and the next hold a pointer to the fixture, so TearDown must replace both before
    // the object is gone.
    MyPurch::recordPurchase = [this](const StorePurchaseEvent& e) { events.push_back(e); };
    MyPurch::debugLog = [this](const QString& line) { logs << line; };
    MyAPI::accessToken = QStringLiteral("token-a");
  }
  void TearDown() override {
    // Recovery runs started by account changes end before the store goes.
    store->releaseStalls();
    async::waitFor(MyPurch::recoverPendingPurchases());
    MyPurch::resetForTesting();
    MyPurch::recordPurchase = &recordStorePurchaseEvent;
    MyPurch::debugLog = nullptr;
    MyPurch::setClockForTesting(nullptr);
    sys::StoreFacility::setInstanceForTesting(nullptr);
    MyAPI::accessToken.reset();
  }

  // Runs the event loop until `done` holds, for 20 s at most.
  static bool waitUntil(const std::function<bool()>& done) {
    return tolvan::test::runEventsUntil(done, std::chrono::seconds(20));
  }
  template <typename T>
  static T await(async::Task<T> task) {
    // Moves no clock, so it suits only work that ends without a timer.
    return async::waitFor(std::move(task));
  }
  void load() { async::waitFor(MyPurch::getPurchases()); }
  void switchAccount() {
    // Only the revision changes; the access token stays the same.
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  // Searches from the newest event back and returns null if there is none. The pointer is valid
  // only until the next event is recorded, as the vector may then move.
  const StorePurchaseEvent* lastEvent(const std::string& name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }

  // The same object that MyPurch reaches through the facility, so changes made here count from the
  // next load.
  std::shared_ptr<sys::MemoryStoreFacility> store;
  std::shared_ptr<ManualStoreClock> clock;
  std::vector<StorePurchaseEvent> events;
  QStringList logs;
};

}  // namespace tolvan::services::testing
