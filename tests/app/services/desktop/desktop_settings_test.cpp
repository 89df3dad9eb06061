// The tray options and their stored form, and start at login through the
// window program's channel served over a real autostart entry in a private folder.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <filesystem>

#include "app/services/desktop_autostart.h"
#include "app/services/desktop_tray_settings.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/sys/login_item.h"

namespace tolvan::services {
namespace {

// A store whose writes all fail.
class DesktopRefusingStore final : public app::PreferencesStore {
 public:
  // Reads succeed with nothing stored, so only the writing side fails.
  async::Task<app::PrefsMap> getAllWithParameters(std::string) override {
    co_return app::PrefsMap{};
  }
  // The refusal is a plain false and not an exception, which is the result `save()` has to pass
  // on.
  async::Task<bool> setValue(std::string, std::string, nlohmann::ordered_json) override {
    co_return false;
  }
  async::Task<bool> remove(std::string) override { co_return false; }
};

// The store, the shared preferences and the messenger are static, so each test starts on a fresh
// in-memory store and leaves one behind.
class DesktopSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { useStore(std::make_unique<app::InMemoryPreferencesStore>()); }
  void TearDown() override {
    useStore(std::make_unique<app::InMemoryPreferencesStore>());
    // The test's lambda refers to a messenger local to the test body, which is gone by now.
    DesktopAutostart::messenger = nullptr;
  }
  // The two steps belong together: the shared instance is dropped after the swap so that the next
  // `getInstance` works on the new store.
  static void useStore(std::unique_ptr<app::PreferencesStore> store) {
    app::PreferencesStore::setInstance(std::move(store));
    app::SharedPreferences::resetInstance();
  }
  // Writes raw text under the tray key, past `save()`, so that `load()` meets forms `save()` would
  // not write. A failed assert ends this helper only, not the calling test.
  static void storeText(const QString& text) {
    auto* prefs = async::waitFor(app::SharedPreferences::getInstance());
    ASSERT_TRUE(async::waitFor(prefs->setString(DesktopTraySettings::kKey, text)));
  }
};

TEST_F(DesktopSettingsTest, RecordsKeepTheirRulesFromEveryRoad) {
  using S = DesktopTraySettings;
  struct Case {
    const char* stored;
    S expected;
  };
  // The five values are icon, close, minimize, autostart and start hidden. Icon off forces close
  // off, the number 1 is no bool and leaves minimize at its default, and start hidden falls
  // without autostart. Text that is no JSON object gives the defaults.
  const std::vector<Case> cases = {
      {R"({"icon":false,"close":true})", S{false, false, false, false, false}},
      {R"({"minimize":1,"autostart":true,"startHidden":true})", S{true, true, false, true, true}},
      {R"({"autostart":false,"startHidden":true})", S{true, true, false, false, false}},
      {R"([true])", S{}},
      {R"(not json)", S{}},
      {R"("text")", S{}},
  };
  for (const Case& c : cases) {
    storeText(c.stored);
    EXPECT_EQ(async::waitFor(S::load()), c.expected) << c.stored;
  }
  // Turning the icon off takes hiding and start hidden with it; on again,
  // they stay off.
  const S all = S{}.copyWith(true, true, true, true, true);
  EXPECT_EQ(all, (S{true, true, true, true, true}));
  // Arguments left out keep their value, and autostart stays on because it needs no icon.
  const S off = all.copyWith(false);
  EXPECT_EQ(off, (S{false, false, false, true, false}));
  EXPECT_EQ(off.copyWith(true), (S{true, false, false, true, false}));
  EXPECT_EQ(all.copyWith({}, {}, {}, false), (S{true, true, true, false, false}));
  // Compared as text, so the order of the keys is pinned as well.
  EXPECT_EQ(all.toJson().dump(),
            R"({"icon":true,"close":true,"minimize":true,"autostart":true,"startHidden":true})");
}

TEST_F(DesktopSettingsTest, SavesAndReadsBackAndTellsAFailedWrite) {
  const DesktopTraySettings chosen = DesktopTraySettings{}.copyWith(true, false, true, true, true);
  EXPECT_TRUE(async::waitFor(chosen.save()));
  // Without this, `load()` could answer from the instance `save()` just used and prove nothing
  // about the store.
  app::SharedPreferences::resetInstance();
  EXPECT_EQ(async::waitFor(DesktopTraySettings::load()), chosen);
  useStore(std::make_unique<DesktopRefusingStore>());
  EXPECT_FALSE(async::waitFor(chosen.save()));
}

// The window program's "app.tolvanvpn/desktop_login" over a real entry folder.
class DesktopLoginChannel {
 public:
  // The handler captures this object, so it must stay alive and in place while calls can arrive.
  explicit DesktopLoginChannel(channels::BinaryMessenger& messenger)
      : item(folder.path().toStdString()) {
    channels::MethodChannel(messenger, DesktopAutostart::kChannel)
        .setMethodCallHandler([this](const channels::MethodCall& call,
                                     std::unique_ptr<channels::MethodResult> result) {
          if (call.method == "enabled") return result->success(item.enabled(program));
          if (call.method != "setEnabled") return result->notImplemented();
          const auto& args = *call.arguments.getIf<channels::EncodableMap>();
          const bool on = *args.at(channels::EncodableValue("enabled")).getIf<bool>();
          // Checked before the entry is touched, so a failing call leaves it as it was.
          if (failing)
            return result->error("TASK_SCHEDULER_FAILED", "Could not update login startup task");
          std::string error;
          // With `ignoring` set the `&&` stops early: `setEnabled` is not called, and the answer
          // is still true.
          if (!ignoring && item.setEnabled(on, program, error) != sys::LoginItem::Change::done)
            return result->error("TASK_SCHEDULER_FAILED", "Could not update login startup task");
          result->success(true);
        });
  }
  // Must stand above `item`: members are built in the order declared, and `item` takes its path
  // from this folder.
  QTemporaryDir folder;
  sys::LoginItem item;
  std::string program = "/usr/bin/true";
  bool ignoring = false;  // answers true and changes nothing
  bool failing = false;
};

TEST_F(DesktopSettingsTest, StartAtLoginWritesAndRemovesTheEntryAndChecksItFollowed) {
  channels::EventLoopMessenger messenger;
  DesktopAutostart::messenger = [&]() -> channels::BinaryMessenger& { return messenger; };
  DesktopLoginChannel loginChannel(messenger);
  EXPECT_FALSE(async::waitFor(DesktopAutostart::isEnabled()));
  // `apply` gives no result, as a failure comes as an exception. The change is therefore checked
  // twice, on disk and through the channel.
  async::waitFor(DesktopAutostart::apply(true));
  EXPECT_TRUE(std::filesystem::exists(loginChannel.item.entryPath()));
  EXPECT_TRUE(async::waitFor(DesktopAutostart::isEnabled()));
  async::waitFor(DesktopAutostart::apply(false));
  EXPECT_FALSE(std::filesystem::exists(loginChannel.item.entryPath()));

  // A window program that answers but keeps the old state fails the change.
  loginChannel.ignoring = true;
  try {
    // The entry was removed above, so on is asked for, true is answered, and the state still reads
    // off.
    async::waitFor(DesktopAutostart::apply(true));
    ADD_FAILURE() << "the change was taken as done";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Login startup did not change");
  }
  loginChannel.failing = true;
  // `ignoring` is still set, but the handler looks at `failing` first. Its error answer arrives as
  // a PlatformException, unlike the runtime_error for a change that did not follow.
  EXPECT_THROW(async::waitFor(DesktopAutostart::apply(true)), channels::PlatformException);
}

}  // namespace
}  // namespace tolvan::services
