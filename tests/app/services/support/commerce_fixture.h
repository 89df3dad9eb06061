#pragma once

// The commerce tests' fixture: one testbed backend per suite, a signed-in
// session, waits recorded instead of slept, the idempotency keys' clock in
// the test's hand and their files in the test's folder.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <optional>
#include <vector>

#include "app/localization/translations.h"
#include "app/services/checkout_keys.h"
#include "app/services/my_api.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::testing {

using async::waitFor;
using services::CheckoutKeys;
using services::DataOrFailure;
using services::MyAPI;
using services::OrderOptions;
using Json = nlohmann::ordered_json;

inline std::vector<long long>& pauses() {
  static std::vector<long long> delays;
  return delays;
}
inline QDateTime& wallClock() {
  static QDateTime now;
  return now;
}
inline int appErrors() {
  int n = 0;
  for (const auto& e : recordedEvents()) n += e.name == "app_error";
  return n;
}

class CommerceApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // The flows' texts are compared as keys, whatever an earlier suite of
    // the program loaded.
    app::Translations::instance().resetForTesting();
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    backend_->clearLog();
    backend_->clearFaults();
    ApiBaseOverride::signIn(backend_->session());
    pauses().clear();
    MyAPI::pause = [](std::chrono::milliseconds d) -> async::Task<void> {
      pauses().push_back(d.count());
      co_return;
    };
    wallClock() = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    CheckoutKeys::clock = [] { return wallClock(); };
    const QString keysDir = dir.path() + QStringLiteral("/keys");
    CheckoutKeys::folder = [keysDir]() -> std::optional<QString> { return keysDir; };
    CheckoutKeys::instance().dropMemoryForTesting();
  }
  void TearDown() override {
    MyAPI::pause = nullptr;
    MyAPI::orderReceiveLimit = std::chrono::milliseconds(45'000);
    CheckoutKeys::folder = nullptr;
    CheckoutKeys::clock = [] { return QDateTime::currentDateTimeUtc(); };
    CheckoutKeys::instance().dropMemoryForTesting();
    api.reset();
  }
  static DataOrFailure<models::OrderResponse> place(const QString& pricingId,
                                                    OrderOptions options = {}) {
    return waitFor(MyAPI::createOrder(pricingId, QStringLiteral("EUR"), QStringLiteral("card"),
                                      QStringLiteral("7"), QStringLiteral("fra"), std::nullopt,
                                      std::move(options)));
  }
  static std::vector<Json> orderRequests() {
    std::vector<Json> out;
    for (const auto& e : backend_->log())
      if (e["method"] == "POST" && e["path"] == "/orders/create") out.push_back(e);
    return out;
  }
  static std::string lastKey() {
    const Json last = backend_->lastTo("POST", "/orders/create");
    return last.is_null() ? std::string() : last["headers"].value("idempotency-key", "");
  }

  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

}  // namespace tolvan::testing
