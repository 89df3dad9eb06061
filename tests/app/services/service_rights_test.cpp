#include "app/services/service_rights.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/localization/translations.h"
#include "app/services/app_host.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/socket_channel_client.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/support/qt_wait_until.h"
#include "tests/support/wait_until.h"

namespace tolvan::services {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;

// The window as the app meets it: the engine channel answers as the service
// does (or as the socket does while the service is away), and the window
// calls the app on its own messenger when the service goes or comes.
class ServiceRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Translations::instance().useLocale("en");
    ServiceRights::resetForTesting();
    app::AppHost::instance().set({}, &messenger, &appMessenger);
    channels::MethodChannel(messenger, "com.tolvanvpn.vpn")
        .setMethodCallHandler([this](const channels::MethodCall& call,
                                     std::unique_ptr<channels::MethodResult> result) {
          if (call.method != "missingRights") return result->notImplemented();
          ++asked;
          if (!refusal.empty()) return result->error(channels::kNotAllowedCode, refusal);
          if (!serviceUp) {
            return result->error(channels::kServiceUnavailableCode,
                                 std::string(channels::kServiceUnavailableMessage));
          }
          result->success(lacking);
        });
    ServiceRights::watchService(&appMessenger);
  }
  void TearDown() override {
    app::AppHost::instance().set({}, nullptr);
    ServiceRights::resetForTesting();
  }

  void tellApp(const EncodableValue& args) {
    std::optional<channels::MethodResponse> response;
    channels::MethodChannel(appMessenger, ServiceRights::kServiceStateChannel)
        .invokeMethod("changed", args, [&](channels::MethodResponse r) { response = r; });
    ASSERT_TRUE(runUntil([&] { return response.has_value(); }));
    ASSERT_TRUE(response->ok()) << response->code;
  }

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

  // The app's words for an absent service, in English.
  static inline const QString kAway = QStringLiteral(
      "The TolvanVPN service is not running. Start it with: sudo systemctl start tolvan-vpnd");

  tolvan::testing::ScopedTranslations texts;
  channels::EventLoopMessenger messenger;
  channels::EventLoopMessenger appMessenger;
  bool serviceUp = false;
  std::string lacking;
  std::string refusal;
  int asked = 0;
};

TEST_F(ServiceRightsTest, AServiceAwayIsSaidAndTheQuestionIsAskedAgainWhenItComes) {
  async::waitFor(ServiceRights::load());
  EXPECT_EQ(ServiceRights::missing().value(), kAway);
  EXPECT_TRUE(ServiceRights::serviceAway());

  // Back, and lacking its right: the service's own words replace the absence.
  serviceUp = true;
  lacking = "started without CAP_NET_ADMIN";
  tellApp(EncodableMap{{"available", true}, {"message", ""}});
  ASSERT_TRUE(runUntil(
      [&] { return ServiceRights::missing().value() == "started without CAP_NET_ADMIN"; }));
  EXPECT_EQ(asked, 2);

  // The window's own English words give way to the app's, in the user's language.
  tellApp(EncodableMap{{"available", false}, {"message", "gone"}});
  EXPECT_EQ(ServiceRights::missing().value(), kAway);
  app::Translations::instance().useLocale("de");
  tellApp(EncodableMap{{"available", false}, {"message", "gone"}});
  EXPECT_EQ(ServiceRights::missing().value(),
            "Der TolvanVPN-Dienst läuft nicht. Starte ihn mit: sudo systemctl start tolvan-vpnd");
  app::Translations::instance().useLocale("en");
  lacking.clear();
  tellApp(EncodableMap{{"available", true}});
  ASSERT_TRUE(runUntil([&] { return asked == 3; }));
  ASSERT_TRUE(runUntil([&] { return ServiceRights::missing().value().isEmpty(); }));
}

// A service that came up since it was last asked, before the window's retry
// told the app: asking again (as a connect does) finds it.
TEST_F(ServiceRightsTest, AskingAgainReachesAServiceThatCameUpSince) {
  async::waitFor(ServiceRights::load());
  ASSERT_TRUE(ServiceRights::serviceAway());
  serviceUp = true;
  async::waitFor(ServiceRights::askAgain());
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(ServiceRights::serviceAway());
  EXPECT_EQ(ServiceRights::missing().value(), QString());
}

// A user the service's rule keeps out is told the rule's words, not that
// the service is away, both from a call and from the window's notice; a
// connect asks again, so a user admitted since is served.
TEST_F(ServiceRightsTest, ARefusedUserIsToldTheRulesWords) {
  const std::string words = "Your account may not use the service: ask an administrator";
  refusal = words;
  async::waitFor(ServiceRights::load());
  EXPECT_EQ(ServiceRights::missing().value().toStdString(), words);
  EXPECT_FALSE(ServiceRights::serviceAway());
  EXPECT_TRUE(ServiceRights::refused());
  tellApp(EncodableMap{{"available", false}, {"message", words}, {"refused", true}});
  EXPECT_EQ(ServiceRights::missing().value().toStdString(), words);
  EXPECT_EQ(ServiceRights::refusalText("NOT_ALLOWED: " + words).toStdString(), words);

  refusal.clear();
  serviceUp = true;
  async::waitFor(ServiceRights::askAgain());
  EXPECT_FALSE(ServiceRights::refused());
  EXPECT_EQ(ServiceRights::missing().value(), QString());
}

TEST_F(ServiceRightsTest, AConnectTheSocketRefusedShowsWhy) {
  EXPECT_EQ(ServiceRights::refusalText(std::string("SERVICE_UNAVAILABLE: ") +
                                       channels::kServiceUnavailableMessage),
            kAway);
  EXPECT_EQ(ServiceRights::refusalText("NET_ADMIN_REQUIRED: no right"), "no right");
  EXPECT_EQ(ServiceRights::refusalText("TIMEOUT: slow"), QString());
}

}  // namespace
}  // namespace tolvan::services
