// The assistant's voice buttons: their faces, texts, colours and enabled
// states in every state of the voice engine (over stand-in devices and the
// testbed backend's speech routes), the error snack bar, and the QML row in
// an offscreen window, pressed and saved as screenshots.

#include <gtest/gtest.h>

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/assistant/qel_voice_controls.h"
#include "app/features/assistant/qel_voice_engine.h"
#include "app/pages/pages_module.h"
#include "app/services/translate.h"
#include "app/widgets/snack_bars.h"
#include "platform/async/wait.h"
#include "tests/app/features/assistant/qel_voice_fakes.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using Json = nlohmann::ordered_json;
using State = QelVoiceControlsState;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

const QString kVoiceShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/qel_voice");

// Puts a voice engine with a scripted recorder, logged players and a hand-made timer in the place
// of the real one. The control states and the QML row both work on it, while speech requests go to
// the testbed.
class QelVoiceControls : public tolvan::testing::QmlViewFixture {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // Returning the key itself means no translation, and the controls then fall back to their
    // built-in English texts. That is why the tests expect plain English sentences.
    services::translator() = [](const QString& key) { return key; };
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    backend_->clearFaults();
    // Empties the assistant settings, as a transcript set by an earlier test would stay in the
    // shared backend.
    backend_->patchAccount({{"assistant", Json::object()}});
    ApiBaseOverride::signIn(backend_->session());
    engine = std::make_unique<QelVoiceEngine>(
        std::make_unique<FakeRecorder>(recorder),
        [this] { return std::make_unique<FakePlayer>(players); }, timer.starter(),
        std::make_shared<QelVoiceFiles>(runtime.path()));
    // The override takes a plain pointer and the fixture remains the owner, so it must be
    // withdrawn before the engine is destroyed.
    QelVoiceEngine::overrideForTesting(engine.get());
  }
  void TearDown() override {
    QmlViewFixture::TearDown();
    // The engine is cancelled while it and the API still exist, so that no recording, playback or
    // request is left running. Only then is the override withdrawn and the engine freed.
    waitFor(engine->cancel());
    QelVoiceEngine::overrideForTesting(nullptr);
    engine.reset();
    api.reset();
  }

  // What one button is expected to show. Comparing all four values together catches a state in
  // which, say, the face changes but the colour does not.
  struct Look {
    const char* face;
    const char* tooltip;
    QColor color;
    bool enabled;
  };
  static void expectDictate(const State& s, const Look& l) {
    EXPECT_EQ(s.dictateFace(), l.face);
    // The expected texts may hold characters outside ASCII, such as the ellipsis in the reading
    // text, so they are decoded as UTF-8.
    EXPECT_EQ(s.dictateTooltip(), QString::fromUtf8(l.tooltip));
    EXPECT_EQ(s.dictateColor(), l.color);
    EXPECT_EQ(s.dictateEnabled(), l.enabled);
  }
  static void expectRead(const State& s, const Look& l) {
    EXPECT_EQ(s.readFace(), l.face);
    EXPECT_EQ(s.readTooltip(), QString::fromUtf8(l.tooltip));
    EXPECT_EQ(s.readColor(), l.color);
    EXPECT_EQ(s.readEnabled(), l.enabled);
  }

  QTemporaryDir dir, runtime;
  std::optional<ApiBaseOverride> api;
  FakeRecorderScript recorder;
  FakePlayerLog players;
  FakeTimer timer;
  // Declared after the recorder script, the player log and the timer it works with, so it would
  // also be destroyed before them.
  std::unique_ptr<QelVoiceEngine> engine;
  static inline TestbedBackend* backend_ = nullptr;
};

TEST_F(QelVoiceControls, ButtonsFollowTheEngineAndTheInputs) {
  const QColor accent = State::kAccent, normal = State::kNormal, dimmed = State::kDimmed;
  State s;
  s.setEnabled(true);
  s.setCanStart(true);
  s.setReplyText(QStringLiteral("Connected."));
  expectDictate(s, {"mic", "Dictate message", normal, true});
  expectRead(s, {"speaker", "Read Qel's reply", normal, true});

  // A busy controller: both off, the dictate button waiting.
  s.setBusy(true);
  s.setEnabled(false);
  s.setCanStart(false);
  expectDictate(s, {"ring", "Dictate message", dimmed, false});
  expectRead(s, {"speaker", "Read Qel's reply", dimmed, false});
  s.setBusy(false);
  s.setEnabled(true);
  s.setCanStart(true);

  // No reply yet, or only blanks: nothing to read.
  s.setReplyText(QStringLiteral("  "));
  expectRead(s, {"speaker", "Read Qel's reply", normal, false});
  s.setReplyText(QStringLiteral("Connected."));

  s.pressDictate();
  // Listening alone is not enough: the engine may still be busy starting, and the buttons are
  // dimmed while it is.
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->listening() && !engine->busy(); }, 10'000));
  expectDictate(s, {"stop", "Stop voice", accent, true});
  // A running dictation stays stoppable while the controller is busy.
  s.setBusy(true);
  expectDictate(s, {"stop", "Stop voice", accent, true});
  s.setBusy(false);
  // Brings the engine back to rest, so that the reading part below does not start from a running
  // dictation.
  waitFor(engine->cancel());

  backend_->fault(
      {{"route", "POST /assistant/text-to-speech"}, {"mode", "stall"}, {"delay_ms", 1500}});
  s.pressRead();
  // Checked without running the event loop, so the press itself has to put the engine into its
  // preparing state. The stall set above keeps it there for the checks that follow.
  ASSERT_TRUE(engine->preparingReply());
  expectRead(s, {"ring", "Reading reply…", dimmed, false});
  // Dictation is blocked while a reply is being prepared, but the button keeps its microphone, as
  // the waiting ring belongs to the read button.
  expectDictate(s, {"mic", "Dictate message", dimmed, false});
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->reading() && !engine->busy(); }, 20'000));
  expectRead(s, {"pause", "Pause reading", accent, true});

  // The read button acts by state: it starts from rest, pauses while reading and resumes while
  // paused, provided that the reply is still the same.
  s.pressRead();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->paused() && !engine->busy(); }, 10'000));
  expectRead(s, {"play", "Resume reading", accent, true});
  // A newer reply is read afresh, not resumed.
  s.setReplyText(QStringLiteral("Disconnected."));
  expectRead(s, {"speaker", "Read Qel's reply", normal, true});
  // With the paused text back in place, the next press resumes it.
  s.setReplyText(QStringLiteral("Connected."));
  s.pressRead();
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->reading() && !engine->busy(); }, 10'000));
  // The first start and the resume each count as one play.
  EXPECT_EQ(players.plays, 2);

  // Ends the playback as if the audio had run out. The button returns to its resting look without
  // a further press.
  static_cast<FakePlayer*>(players.last)->finish();
  expectRead(s, {"speaker", "Read Qel's reply", normal, true});

  // Turning voice off cancels what runs.
  waitFor(engine->read(QStringLiteral("Connected.")));
  ASSERT_TRUE(engine->reading());
  // Players may have been stopped earlier in this test, so the count is compared with its value
  // here and not with a fixed number.
  const int stops = players.stops;
  s.setEnabled(false);
  // Switching off only starts the cancelling, so its effect has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return players.stops == stops + 1; }, 10'000));
  EXPECT_FALSE(engine->reading());
}

TEST_F(QelVoiceControls, EachNewErrorShowsOneSnackBar) {
  // Set up before the controls exist, so that no bar can be missed.
  QSignalSpy shown(&SnackBars::instance(), &SnackBars::shown);
  State s;
  s.setEnabled(true);
  s.setCanStart(true);
  recorder.permission = false;
  s.pressDictate();
  // Also waits for the engine to come to rest, so that the changes made below are the only ones
  // that could raise a second bar.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.count() == 1 && !engine->busy(); }, 10'000));
  EXPECT_EQ(shown[0][0].toString(),
            "Voice is unavailable on this device. You can type your message.");
  EXPECT_EQ(shown[0][1].toString(), "qel_voice_unavailable");
  EXPECT_EQ(shown[0][2].toString(), "qel_voice_failed");
  EXPECT_EQ(shown[0][3].toString(), "error");
  // A message without a detail stays for the plain time; the longer text at the end of this test
  // gets the detail time.
  EXPECT_EQ(shown[0][8].toInt(), State::kPlainMs);

  // Further changes while the error stands show no second bar.
  engine->setListening(true);
  engine->setListening(false);
  EXPECT_EQ(shown.count(), 1);

  // A success clears it, so it shows again after.
  recorder.permission = true;
  // This start goes to the engine directly. Its success clears the error, and without that the
  // same error below would raise no new bar.
  waitFor(engine->dictate({}));
  ASSERT_TRUE(engine->listening());
  waitFor(engine->cancel());
  recorder.permission = false;
  s.pressDictate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.count() == 2; }, 10'000));

  // A detail lengthens the bar and is cut at 300 characters.
  recorder.permission = true;
  // The engine tries a custom and then a default configuration. Two refusals make both fail, and
  // the detail joins the two reasons with a bar sign. The error differs from the one before, so it
  // shows without a success in between.
  recorder.refusedStarts = 2;
  s.pressDictate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.count() == 3; }, 10'000));
  EXPECT_EQ(shown[2][0].toString(),
            "Voice could not start. Check device permissions and try again.\n"
            "custom config: device busy | default config: device busy");
  EXPECT_EQ(shown[2][8].toInt(), State::kDetailMs);
}

// Needs no engine, as the text functions are static. It sets the translator itself because the
// fixture's SetUp does not run here.
TEST(QelVoiceControlsText, DetailsAreTrimmedAndCut) {
  services::translator() = [](const QString& key) { return key; };
  const QString label = State::label(QStringLiteral("qel_voice_error"));
  // A detail of blanks only is dropped together with its line break, leaving the bare label.
  EXPECT_EQ(State::errorText(QStringLiteral("qel_voice_error"), QStringLiteral("  ")), label);
  EXPECT_EQ(State::errorText(QStringLiteral("qel_voice_error"), QString(300, 'a')),
            label + '\n' + QString(300, 'a'));
  // The limit counts the detail alone: 300 characters pass unchanged, while 301 become 300 and an
  // ellipsis, which comes on top of the limit.
  EXPECT_EQ(State::errorText(QStringLiteral("qel_voice_error"), QString(301, 'a')),
            label + '\n' + QString(300, 'a') + QStringLiteral("…"));
  // A key with neither a translation nor a built-in text is shown as it is.
  EXPECT_EQ(State::label(QStringLiteral("qel_voice_other")), "qel_voice_other");
  services::translator() = [](const QString& key) {
    return key == "qel_voice_read" ? QStringLiteral("Vorlesen") : key;
  };
  // A translation that differs from the key wins over the built-in English text.
  EXPECT_EQ(State::label(QStringLiteral("qel_voice_read")), "Vorlesen");
}

TEST_F(QelVoiceControls, TheRowDictatesAndReadsWhenPressed) {
  show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/QelVoiceControls.qml")), {120, 48},
       [](QQmlEngine& engine) { installPages(engine); });
  // The transcript signal is declared in QML and has no C++ member to point to, so the spy needs
  // the signature as text.
  QSignalSpy spoken(root(), SIGNAL(transcript(QString)));
  root()->setProperty("canStart", true);
  root()->setProperty("replyText", QStringLiteral("Connected."));
  shoot(kVoiceShots, "idle");
  EXPECT_EQ(find("qelVoiceDictate")->property("tip").toString(), "Dictate message");

  const QString phrase = dir.filePath(QStringLiteral("phrase.wav"));
  // Writes a real spoken phrase to a file. This needs espeak-ng on the path; a missing program
  // gives a nonzero result and stops the test here.
  ASSERT_EQ(QProcess::execute(QStringLiteral("espeak-ng"),
                              {QStringLiteral("-w"), phrase, QStringLiteral("hello there")}),
            0);
  recorder.source = phrase;
  backend_->patchAccount(
      {{"assistant",
        {{"transcript", {{"text", "hello there"}, {"source", phrase.toStdString()}}}}}});
  click("qelVoiceDictate");
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->listening(); }, 10'000));
  // The engine is already listening, but the row shows it only once its bindings have followed, so
  // the button is waited for separately before its picture is taken.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return find("qelVoiceDictate")->property("kind").toString() == "stop"; }, 5'000));
  EXPECT_EQ(find("qelVoiceDictate")->property("tip").toString(), "Stop voice");
  shoot(kVoiceShots, "listening");
  // The same button ends the dictation. The recording is then turned into text, which the row
  // hands on through one transcript signal.
  click("qelVoiceDictate");
  ASSERT_TRUE(QTest::qWaitFor([&] { return spoken.count() == 1; }, 20'000));
  EXPECT_EQ(spoken[0][0].toString(), "hello there");

  // The button stays disabled until the dictation has wound down, and a disabled item would take
  // no click.
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("qelVoiceRead")->isEnabled(); }, 10'000));
  click("qelVoiceRead");
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->reading() && !engine->busy(); }, 20'000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return find("qelVoiceRead")->property("kind").toString() == "pause"; }, 5'000));
  shoot(kVoiceShots, "reading");

  // Switching the row off has to stop the running reading as well as disable the buttons.
  root()->setProperty("enabled", false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->reading(); }, 10'000));
  EXPECT_FALSE(find("qelVoiceDictate")->isEnabled());
  shoot(kVoiceShots, "disabled");
}

}  // namespace
}  // namespace tolvan::app
