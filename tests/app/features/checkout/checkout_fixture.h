/*
 * Gives a checkout test a signed-in session, in-memory preferences and hooks that record pages and
 * links. One backend object serves a whole suite, so SetUp clears its faults, its log and the
 * account fields below before the test body runs. Code under test reaches the fixture through
 * process-wide hooks, which write into pushed and opened, and TearDown puts the earlier hooks
 * back. A derived fixture with its own SetUp or TearDown has to call these too: SetUp before its
 * own steps, TearDown after them.
 */
#pragma once

// The checkout's flows against the testbed backend: a signed-in session, a
// hand-moved checkout clock, pages recorded instead of shown, and the
// browser replaced by a list of the addresses it was handed.

#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QUrl>
#include <vector>

#include "app/features/checkout/checkout_limit.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/services/shared_preferences.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/widgets/manual_checkout_clock.h"

namespace tolvan::app::checkout_test {

using Json = nlohmann::ordered_json;

struct PushedPage {
  QString route;
  QVariantMap properties;
};

class CheckoutFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    backend_->clearFaults();
    // The backend outlives a single test, so fields patched by the previous test are put back to
    // empty here.
    backend_->patchAccount(Json{{"pending_orders", Json::array()},
                                {"trial_offers", Json::object()},
                                {"answers", Json::object()},
                                {"services", Json::array()},
                                {"suspended", Json::array()}});
    api_.emplace(QStringList{backend_->base() + "/api"},
                 tolvan::testing::ApiBaseOverride::memorySessions(dir_.path()));
    signIn();
    savedClock_ = checkoutClock();
    // The app and the test share one clock object, so clock_->advance() moves the time that
    // checkout code sees.
    checkoutClock() = clock_;
    savedPusher_ = purchasePagePusher();
    purchasePagePusher() = [this](NavigatorState*, QString route,
                                  PageSpec page) -> async::Task<QVariant> {
      // The page is recorded before the answer is given. Only "Login Page" returns loginAnswer;
      // its default, an empty QVariant, acts as a declined sign-in. Other pages return at once
      // with no result.
      pushed.push_back({route, page.properties});
      co_return route == QStringLiteral("Login Page") ? loginAnswer : QVariant();
    };
    savedOpener_ = urlOpener();
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url.toString(QUrl::FullyEncoded));
      return true;
    };
    tolvan::testing::clearRecordedEvents();
    // Cleared after sign-in and the account patch, so requestsTo() and targetsOf() do not count
    // what those steps may have logged.
    backend_->clearLog();
    host_ = std::make_unique<QQuickItem>();
    QQmlEngine::setContextForObject(host_.get(), engine_.rootContext());
    // The host deletes the navigator, so this pointer must not be used after host_.reset().
    navigator = new NavigatorState(host_.get());
  }
  void TearDown() override {
    host_.reset();
    // The hooks installed by SetUp capture this fixture, so they must be replaced before it is
    // destroyed.
    urlOpener() = savedOpener_;
    purchasePagePusher() = savedPusher_;
    checkoutClock() = savedClock_;
    api_.reset();
  }
  void signIn() { tolvan::testing::ApiBaseOverride::signIn(backend_->session()); }
  // The routes the events "purchase_entry_opened" named, in order.
  std::vector<std::string> routesReported() const {
    std::vector<std::string> out;
    for (const auto& e : tolvan::testing::recordedActions())
      if (e.name == "purchase_entry_opened") out.push_back(e.properties["route"]);
    return out;
  }
  int requestsTo(const std::string& path) {
    int n = 0;
    // The comparison adds 0 or 1. The path is matched whole and has no query; targetsOf() gives
    // the query as well.
    for (const auto& entry : backend_->log()) n += entry["path"] == path;
    return n;
  }
  std::vector<std::string> targetsOf(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& entry : backend_->log())
      if (entry["path"] == path) out.push_back(entry["target"]);
    return out;
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  QTemporaryDir dir_;
  std::optional<tolvan::testing::ApiBaseOverride> api_;
  std::shared_ptr<tolvan::testing::ManualClock> clock_ =
      std::make_shared<tolvan::testing::ManualClock>();
  std::shared_ptr<CheckoutClock> savedClock_;
  PurchasePagePusher savedPusher_;
  std::function<bool(const QUrl&)> savedOpener_;
  QQmlEngine engine_;
  std::unique_ptr<QQuickItem> host_;
  NavigatorState* navigator = nullptr;  // owned by host_
  std::vector<PushedPage> pushed;
  std::vector<QString> opened;
  QVariant loginAnswer;
};

}  // namespace tolvan::app::checkout_test
