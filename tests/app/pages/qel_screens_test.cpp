// The assistant's transactions page and history export button in an
// offscreen window against the testbed backend: each state of the page and
// the button, without a QML warning, saved as screenshots.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/features/assistant/qel_controller.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

const QString kQelShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/qel");

// Shares one backend among the tests, so faults are cleared and the session is signed in again
// before each one.
class QelScreens : public tolvan::testing::QmlViewFixture {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    // Texts made in the services layer now go through the translations loaded above, which lets
    // the tests compare them with app::tr.
    services::translator() = [](const QString& key) { return app::tr(key); };
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    backend_->clearFaults();
    ApiBaseOverride::signIn(backend_->session());
  }
  void TearDown() override {
    // The window goes while the API override still stands, as the page in it may still be using
    // the API.
    QmlViewFixture::TearDown();
    api.reset();
  }
  // The page once its read has settled.
  QString showTransactions() {
    // Each call loads the page anew, so its read meets the account and the faults as they are at
    // that moment. Patch the backend before calling.
    show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/QelTransactionsPage.qml")), {400, 720},
         [](QQmlEngine& engine) { installPages(engine); });
    QObject* state = root()->property("state").value<QObject*>();
    EXPECT_NE(state, nullptr);
    // Waits for any state but loading and leaves the judgement to the caller, so an unexpected end
    // shows up as a wrong name and not as a timeout.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return state->property("state").toString() != "loading"; }, 20'000));
    return state->property("state").toString();
  }
  QString note() const { return find("qelTransactionsNote")->property("text").toString(); }

  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

TEST_F(QelScreens, TransactionsEmptyListedAndFailed) {
  // An empty list is a successful read, which the page has to tell apart from the failed one at
  // the end of this test.
  backend_->patchAccount({{"transactions", Json::array()}});
  EXPECT_EQ(showTransactions(), "empty");
  EXPECT_TRUE(find("qelTransactionsNote")->isVisible());
  EXPECT_EQ(note(), app::tr("qel_no_transactions"));
  shoot(kQelShots, "transactions_empty");

  backend_->patchAccount({{"transactions",
                           {{{"id", "t1"},
                             {"amount", "5.00"},
                             {"currency", "USD"},
                             {"type", "payment"},
                             {"date_added", "2026-12-01 10:00"},
                             {"status", "paid"}},
                            {{"id", "t2"},
                             {"amount", "12.00"},
                             {"currency", "USD"},
                             {"type", "renewal"},
                             {"date_added", "2026-11-01 09:30"},
                             {"status", "paid"}}}}});
  EXPECT_EQ(showTransactions(), "list");
  EXPECT_TRUE(find("qelTransactionsList")->isVisible());
  // The note is still found in the list state; it is only hidden.
  EXPECT_FALSE(find("qelTransactionsNote")->isVisible());
  EXPECT_EQ(find("qelTransactionsList")->property("count").toInt(), 2);
  shoot(kQelShots, "transactions_list");

  // The account still holds the two transactions, so the failed state comes from the 500 answer
  // alone. The fault stays set until the next SetUp clears it.
  backend_->fault({{"route", "GET /transactions/history"}, {"status", 500}, {"text", "down"}});
  EXPECT_EQ(showTransactions(), "failed");
  EXPECT_EQ(note(), app::tr("qel_unavailable"));
  shoot(kQelShots, "transactions_failed");
}

TEST_F(QelScreens, TheExportButtonRestsWhileTheAssistantAnswers) {
  show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/QelHistoryExportButton.qml")), {120, 60},
       [](QQmlEngine& engine) { installPages(engine); });
  view_->setColor(QColor(0x0b, 0x12, 0x20));  // the panel header's dark, under a white icon
  EXPECT_EQ(root()->objectName(), "qel-history-export");
  EXPECT_EQ(root()->implicitWidth(), 44);
  QObject* state = root()->property("state").value<QObject*>();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->property("enabled").toBool());
  shoot(kQelShots, "export_idle");

  // The stall keeps the answer away for 1500 ms, which leaves time to check the button and take
  // its picture while the assistant is busy.
  backend_->fault({{"route", "POST /assistant/messages"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto sending = QelController::instance().send("hello", "en", std::nullopt);
  // No event loop runs between the send and this check, so the button has to be off by the time
  // send() returns its task.
  EXPECT_FALSE(state->property("enabled").toBool());
  shoot(kQelShots, "export_disabled");
  // Waits until the answer has come. Only then may the button be on again.
  async::waitFor(std::move(sending));
  EXPECT_TRUE(state->property("enabled").toBool());
  // The controller is a single instance for the whole process, so the message sent here would
  // otherwise reach later tests.
  QelController::instance().resetForTesting();
}

}  // namespace
}  // namespace tolvan::app
