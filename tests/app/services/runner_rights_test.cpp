/*
 * Checks that the missing-rights text follows the service: it tells of an absent service, takes
 * the service's own words once it is back, and empties when no right is lacking. A fake engine
 * channel answers the rights question from the fixture's fields, while a second messenger carries
 * service state changes to the app. RunnerRights and AppHost hold state beyond one test, so setup
 * resets and wires them and teardown undoes both. Answers arrive through the event loop, so the
 * tests pump it until a condition holds.
 */
#include "app/services/runner_rights.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/services/app_host.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/socket_channel_client.h"
#include "tests/support/qt_wait_until.h"
#include "tests/support/wait_until.h"

namespace tolvan::services {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;

// The window as the app meets it: the engine channel answers as the service
// does (or as the socket does while the service is away), and the window
// calls the app on its own messenger when the service goes or comes.
class RunnerRightsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunnerRights::resetForTesting();
    app::AppHost::instance().set({}, &messenger, &appMessenger);
    channels::MethodChannel(messenger, "com.tolvanvpn.vpn")
        .setMethodCallHandler([this](const channels::MethodCall& call,
                                     std::unique_ptr<channels::MethodResult> result) {
          if (call.method != "missingRights") return result->notImplemented();
          // Counted before the availability check, so a refused question counts too: the load is 1
          // and the two returns make it 2 and 3.
          ++asked;
          if (!serviceUp) {
            return result->error(channels::kServiceUnavailableCode,
                                 std::string(channels::kServiceUnavailableMessage));
          }
          result->success(lacking);
        });
    RunnerRights::watchService(&appMessenger);
  }
  void TearDown() override {
    // The messengers are members of the fixture, so the host must let go of them before they are
    // destroyed.
    app::AppHost::instance().set({}, nullptr);
    RunnerRights::resetForTesting();
  }

  void tellApp(const EncodableValue& args) {
    std::optional<channels::MethodResponse> response;
    channels::MethodChannel(appMessenger, RunnerRights::kServiceStateChannel)
        .invokeMethod("changed", args, [&](channels::MethodResponse r) { response = r; });
    ASSERT_TRUE(runUntil([&] { return response.has_value(); }));
    ASSERT_TRUE(response->ok()) << response->code;
  }

  // Pumps events in slices of 10 ms on the test's own thread, since blocking it would keep the
  // replies from arriving. Gives false once the deadline has passed.
  template <typename Pred>
  static bool runUntil(Pred done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() >= test::kEventDeadlineMs) return false;
      tolvan::test::waitForEvents(std::chrono::milliseconds(10));
    }
    return true;
  }

  channels::EventLoopMessenger messenger;
  channels::EventLoopMessenger appMessenger;
  bool serviceUp = false;
  std::string lacking;
  int asked = 0;
};

TEST_F(RunnerRightsServiceTest, AServiceAwayIsSaidAndTheQuestionIsAskedAgainWhenItComes) {
  const QString away = QString::fromUtf8(channels::kServiceUnavailableMessage);
  async::waitFor(RunnerRights::load());
  EXPECT_EQ(RunnerRights::missing().value(), away);

  // Back, and lacking its right: the service's own words replace the absence.
  serviceUp = true;
  lacking = "started without CAP_NET_ADMIN";
  tellApp(EncodableMap{{"available", true}, {"message", ""}});
  // The reply to changed does not promise that the new question has been answered, so the text is
  // waited for.
  ASSERT_TRUE(runUntil([&] { return RunnerRights::missing().value() == "started without CAP_NET_ADMIN"; }));
  EXPECT_EQ(asked, 2);

  tellApp(EncodableMap{{"available", false}, {"message", "gone"}});
  // An absence brings its own message, so the text is there at once and no question is asked;
  // asked stays at 2.
  EXPECT_EQ(RunnerRights::missing().value(), "gone");
  lacking.clear();
  tellApp(EncodableMap{{"available", true}});
  ASSERT_TRUE(runUntil([&] { return asked == 3; }));
  // asked rises inside the handler, before its answer has travelled back, so the emptied text
  // needs a wait of its own.
  ASSERT_TRUE(runUntil([&] { return RunnerRights::missing().value().isEmpty(); }));
}

TEST_F(RunnerRightsServiceTest, AConnectTheSocketRefusedShowsWhy) {
  EXPECT_EQ(RunnerRights::refusalText(std::string("SERVICE_UNAVAILABLE: ") +
                                      channels::kServiceUnavailableMessage),
            QString::fromUtf8(channels::kServiceUnavailableMessage));
  // The text after the code is shown for these two codes; another code, such as TIMEOUT, gives an
  // empty string.
  EXPECT_EQ(RunnerRights::refusalText("NET_ADMIN_REQUIRED: no right"), "no right");
  EXPECT_EQ(RunnerRights::refusalText("TIMEOUT: slow"), QString());
}

}  // namespace
}  // namespace tolvan::services
