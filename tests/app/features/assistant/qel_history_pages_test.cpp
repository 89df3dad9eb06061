// The history export button's save through a scripted save dialog, and the
// transactions page's read of the testbed backend.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <deque>

#include "app/features/assistant/qel_controller.h"
#include "app/features/assistant/qel_history_pages.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/app/features/assistant/qel_backend_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using channels::EncodableMap;
using channels::EncodableValue;
using models::Json;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

// The fixture plays the window's side of the save channel: its handler records what the button
// sends and answers from a script. Tests build the button on the same messenger, so its calls
// arrive here.
class QelHistoryPages : public QelBackendTest {
 protected:
  void SetUp() override {
    QelBackendTest::SetUp();
    // One message is enough for an export to exist. The empty transactions list gives the
    // transactions test a known starting point.
    backend_->patchAccount(
        {{"assistant",
          {{"history", {{{"id", "h1"}, {"role", "user"}, {"text", "hi"}, {"actions", Json::array()}}}}}},
         {"transactions", Json::array()}});
    ApiBaseOverride::signIn(backend_->session());
    waitFor(controller.load());
    channel.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          // The button must send a map with the file name and media type as strings and the
          // content as a byte list, not as text.
          const auto& args = *call.arguments.getIf<EncodableMap>();
          names.push_back(*args.at(EncodableValue("fileName")).getIf<std::string>());
          mediaTypes.push_back(*args.at(EncodableValue("mediaType")).getIf<std::string>());
          const auto& bytes = *args.at(EncodableValue("bytes")).getIf<channels::ByteList>();
          contents.emplace_back(bytes.begin(), bytes.end());
          // Runs after the arguments are recorded and before the reply, so a test can change state
          // while the dialog counts as open.
          if (onCall) onCall();
          // Each call uses up one scripted reply, and an empty queue means "completed". Only
          // "error" becomes a channel error; "cancelled" and "denied" travel as ordinary success
          // values.
          const std::string reply = replies.empty() ? "completed" : replies.front();
          if (!replies.empty()) replies.pop_front();
          if (reply == "error")
            result->error("SAVE_FAILED", "scripted");
          else
            result->success(reply);
        });
  }
  void TearDown() override {
    // The handler captures this fixture, so it is removed before the base class takes its parts
    // down.
    channel.setMethodCallHandler({});
    QelBackendTest::TearDown();
  }

  // The snackbars one save shows, as "text reason severity".
  std::vector<std::string> save(QelHistoryExportButtonState& button) {
    // The spy is attached before run() so that no snackbar shown along the way is missed.
    QSignalSpy spy(&button, &QelHistoryExportButtonState::snackbar);
    waitFor(button.run());
    std::vector<std::string> shown;
    for (const auto& args : spy)
      shown.push_back((args[0].toString() + " " + args[1].toString() + " " + args[2].toString())
                          .toStdString());
    // Checked after every save, failed ones included: the button must come to rest and be usable
    // again. That holds even after controller.reset(), so being enabled does not promise that
    // there is something to export.
    EXPECT_FALSE(button.saving());
    EXPECT_TRUE(button.enabled());
    return shown;
  }

  QelController controller;
  // Declared before the channel, which is built from it; members are initialised in declaration
  // order.
  channels::EventLoopMessenger messenger;
  channels::MethodChannel channel{messenger, QelHistoryExportButtonState::kChannel};
  std::deque<std::string> replies;
  std::vector<std::string> names, mediaTypes, contents;
  std::function<void()> onCall;
};

TEST_F(QelHistoryPages, TheConversationIsSavedAsOneJsonFile) {
  QelHistoryExportButtonState button(controller, messenger);
  EXPECT_EQ(save(button),
            std::vector<std::string>{"qel_export_saved qel_history_export_saved info"});
  // Fatal on mismatch, because the lines below index the recorded calls and need exactly one.
  ASSERT_EQ(names, std::vector<std::string>{"Qel-history.json"});
  EXPECT_EQ(mediaTypes[0], "application/json");
  const Json saved = Json::parse(contents[0]);
  EXPECT_EQ(saved["schema"], 1);
  EXPECT_EQ(saved["messages"][0]["text"], "hi");
}

TEST_F(QelHistoryPages, EachReplyOfTheDialogShowsItsNotice) {
  QelHistoryExportButtonState button(controller, messenger);
  const struct {
    std::string reply;
    std::vector<std::string> shown;
  } cases[] = {
      {"cancelled", {}},
      {"denied", {"qel_export_failed operation_failed error"}},
      {"error", {"qel_export_failed operation_failed error"}},
  };
  // Cancelling is the user's own choice and shows nothing, while a refusal and a channel error
  // share one notice.
  for (const auto& c : cases) {
    replies = {c.reply};
    EXPECT_EQ(save(button), c.shown) << c.reply;
  }
  // Without a window program to answer, and with no export to make.
  channel.setMethodCallHandler({});
  EXPECT_EQ(save(button), std::vector<std::string>{"qel_export_failed operation_failed error"});
  controller.reset();
  EXPECT_EQ(save(button), std::vector<std::string>{"qel_export_failed operation_failed error"});
}

TEST_F(QelHistoryPages, ANewConversationMeanwhileShowsNothing) {
  QelHistoryExportButtonState button(controller, messenger);
  // The conversation is dropped after the content was handed over but before the dialog answers
  // "completed". The success notice would then speak of a conversation that is gone, so none is
  // shown.
  onCall = [this] { controller.reset(); };
  EXPECT_TRUE(save(button).empty());
  // Proves the dialog was reached, so the silence comes from the reset and not from a save that
  // never started.
  EXPECT_EQ(names.size(), 1u);
}

TEST_F(QelHistoryPages, TheButtonRestsWhileTheAssistantIsBusy) {
  QelHistoryExportButtonState button(controller, messenger);
  QSignalSpy changed(&button, &QelHistoryExportButtonState::changed);
  // The stall keeps the message in flight long enough to look at the busy state before the answer
  // arrives.
  backend_->fault({{"route", "POST /assistant/messages"}, {"mode", "stall"}, {"delay_ms", 300}});
  auto sending = controller.send("hello", "en", std::nullopt);
  EXPECT_TRUE(controller.busy());
  EXPECT_FALSE(button.enabled());
  button.save();  // ignored while busy
  EXPECT_TRUE(waitFor(std::move(sending)));
  EXPECT_TRUE(button.enabled());
  // One change for becoming busy and one for coming back; further signals are allowed.
  EXPECT_GE(changed.count(), 2);
  // Checked only after the send has finished, so a save that had merely been put off until then
  // would show up as well.
  EXPECT_TRUE(names.empty());
}

TEST_F(QelHistoryPages, TransactionsShowAsRowsEmptyOrFailed) {
  {
    // The state is read before anything is awaited, so it is still the one the page starts with.
    QelTransactionsPageState page;
    EXPECT_EQ(page.state(), "loading");
    waitFor(page.loaded());
    EXPECT_EQ(page.state(), "empty");
  }
  backend_->patchAccount({{"transactions",
                           {{{"id", "t1"}, {"amount", "5.00"}, {"currency", "USD"},
                             {"type", "payment"}, {"date_added", "2026-12-01"},
                             {"status", "paid"}},
                            {{"id", "t2"}, {"amount", "2.50"}, {"currency", "EUR"},
                             {"type", "refund"}, {"date_added", "2026-12-02"},
                             {"status", "done"}}}}});
  {
    // A page does not read again, so the patched transactions need a new page object.
    QelTransactionsPageState page;
    waitFor(page.loaded());
    EXPECT_EQ(page.state(), "list");
    ASSERT_EQ(page.rows().size(), 2);
    const QVariantMap first = page.rows()[0].toMap();
    EXPECT_EQ(first["title"].toString(), "5.00 USD");
    // The subtitle holds two lines: the date, then type and status joined by a middle dot.
    EXPECT_EQ(first["subtitle"].toString(), QString::fromUtf8("2026-12-01\npayment \u00b7 paid"));
    EXPECT_EQ(page.rows()[1].toMap()["title"].toString(), "2.50 EUR");
  }
  backend_->fault({{"route", "GET /transactions/history"}, {"status", 500}, {"text", "down"}});
  QelTransactionsPageState page;
  waitFor(page.loaded());
  EXPECT_EQ(page.state(), "failed");
  // Read once per page: a second ask makes no new request.
  backend_->clearLog();
  // The log was just emptied, so a null lookup means that loaded() on a finished page sent
  // nothing, even though the first read had failed.
  waitFor(page.loaded());
  EXPECT_EQ(backend_->lastTo("GET", "/transactions/history"), nullptr);
}

}  // namespace
}  // namespace tolvan::app
