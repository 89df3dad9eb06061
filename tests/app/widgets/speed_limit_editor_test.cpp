// The speed-limit editor's reading of typed Mbit/s, its refusals and its
// save, and the limit texts, in English.

#include <gtest/gtest.h>

#include <QTest>

#include "app/localization/translations.h"
#include "app/widgets/speed_limit/speed_limit_texts.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using models::SpeedLimit;
using models::SpeedLimitMode;

// Runs the editor state against a fake save callback, with only the unlimited and limit modes on
// offer. The callback notes each limit it is handed in `saves`, then answers through `answer`, so
// a test decides when a save ends and with what text. The cases type into the editor and compare
// its parsed value and its messages. Expected messages go through tr, which is why SetUp waits for
// the English texts to load first.
class SpeedLimitEditor : public ::testing::Test {
 protected:
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  std::unique_ptr<SpeedLimitEditorState> editor(SpeedLimit initial = {}) {
    return std::make_unique<SpeedLimitEditorState>(
        initial, std::vector<SpeedLimitMode>{SpeedLimitMode::unlimited, SpeedLimitMode::limit},
        [this](SpeedLimit limit) -> async::Task<std::optional<QString>> {
          saves.push_back(limit);
          // The result is an error text, or none for a save that worked. With no completer set the
          // save succeeds at once; with one it stays in flight until the test completes it.
          if (!answer) co_return std::nullopt;
          co_return co_await *answer;
        });
  }
  std::vector<SpeedLimit> saves;
  std::shared_ptr<async::Completer<std::optional<QString>>> answer;
};

// The accepted band runs from 64 to 10,000,000 kbps, both ends included, and a comma or a dot
// marks the decimals. "0.0645" is 64.5 kbps and rounds up to 65, while "0.063" is 63 kbps and
// falls below the band. Zero is out of range too, not a way to write "no limit".
TEST_F(SpeedLimitEditor, TypedMbpsBecomeKbpsWithinTheBand) {
  const struct {
    const char* text;
    std::optional<std::int64_t> kbps;  // none: refused
    const char* error;                 // the field's text key, empty when accepted
  } cases[] = {
      {"1,5", 1500, ""},           {"0.064", 64, ""},
      {"10000", 10'000'000, ""},   {"0.0645", 65, ""},
      {"0.063", {}, "speed_limit_err_range"}, {"10000.5", {}, "speed_limit_err_range"},
      {"1.2.3", {}, "speed_limit_err_invalid"}, {"0", {}, "speed_limit_err_range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = editor({SpeedLimitMode::limit, {}, {}});
    e->setDownload(c.text);
    // An empty key means no error is expected; the first character is tested so that tr is not
    // asked for an empty key.
    EXPECT_EQ(e->downloadError(), *c.error ? tr(c.error) : QString());
    const auto value = e->value();
    if (c.kbps) {
      ASSERT_TRUE(value);
      EXPECT_EQ(value->downloadKbps, c.kbps);
      EXPECT_FALSE(value->uploadKbps) << "an empty direction stays uncapped";
    } else {
      EXPECT_FALSE(value);
    }
  }
  auto e = editor({SpeedLimitMode::limit, {}, {}});
  e->setUpload("2a,5 Mb");
  EXPECT_EQ(e->upload(), "2,5") << "only digits and the decimal marks are kept";
}

TEST_F(SpeedLimitEditor, SavesOnlyWhatItCanReadAndShowsTheAnswer) {
  // An inherited initial limit not offered: the first mode offered.
  auto e = editor({SpeedLimitMode::inherit, {}, {}});
  EXPECT_EQ(e->mode(), "unlimited");
  e->selectMode("limit");
  async::waitFor(e->saveNow());
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(e->error(), tr("speed_limit_err_empty"));
  e->setDownload("3");
  EXPECT_EQ(e->error(), QString()) << "typing clears the empty-fields text";

  // The completer has to be in place before save(), because the callback looks at `answer` when it
  // runs.
  answer = async::Completer<std::optional<QString>>::create();
  e->save();
  EXPECT_TRUE(e->saving());
  e->selectMode("unlimited");
  e->setDownload("9");
  EXPECT_EQ(e->mode(), "limit") << "inert while saving";
  EXPECT_EQ(e->download(), "3");
  answer->complete(QString("Server refused"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !e->saving(); }, 10000));
  ASSERT_EQ(saves.size(), 1u);
  // The typed 3 Mbit/s arrives as 3000 kbps, and the untouched upload field as no cap. The changes
  // tried during the save reached neither the editor nor the saved limit.
  EXPECT_EQ(saves[0], (SpeedLimit{SpeedLimitMode::limit, 3000, std::nullopt}));
  EXPECT_EQ(e->error(), "Server refused");

  answer.reset();
  async::waitFor(e->saveNow());
  EXPECT_EQ(e->saved(), tr("speed_limit_saved"));
  e->selectMode("unlimited");
  EXPECT_EQ(e->saved(), QString()) << "a mode change clears both messages";
  e->selectMode("limit");
  EXPECT_EQ(e->download(), "3") << "the typed text comes back with the mode";
}

TEST_F(SpeedLimitEditor, TextsOfLimitsAndStates) {
  EXPECT_EQ(speedLimitSummary({SpeedLimitMode::inherit, {}, {}}),
            tr("speed_limit_mode_unlimited"));
  EXPECT_EQ(speedLimitSummary({SpeedLimitMode::inherit, {}, {}}, QString("As the guest")),
            "As the guest");
  EXPECT_EQ(speedLimitSummary({SpeedLimitMode::limit, 1500, 2000}),
            "↓ 1.5 · ↑ 2 " + tr("speed_unit"));
  EXPECT_EQ(speedLimitSummary({SpeedLimitMode::limit, {}, 64}), "↑ 0.064 " + tr("speed_unit"));
  // The state is read from a JSON value: surrounding spaces and letter case are ignored, while an
  // unknown word, a value that is not a string and a null pointer all read as none.
  const models::Json pending = " Pending ", odd = "later", number = 3;
  EXPECT_EQ(parseSpeedLimitState(&pending), SpeedLimitState::pending);
  EXPECT_EQ(parseSpeedLimitState(&odd), SpeedLimitState::none);
  EXPECT_EQ(parseSpeedLimitState(&number), SpeedLimitState::none);
  EXPECT_EQ(parseSpeedLimitState(nullptr), SpeedLimitState::none);
  EXPECT_NE(speedLimitStateText(SpeedLimitState::applied), "speed_limit_state_applied")
      << "every state has its text";
}

}  // namespace
}  // namespace tolvan::app
