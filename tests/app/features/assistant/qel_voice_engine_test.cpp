// The assistant's voice engine over stand-in devices against the testbed
// backend's real speech routes: a dictation of an espeak-ng phrase is
// decoded and checked by the server, a reply is synthesised to MP3 and
// "played"; failures, stale operations, the 45 s limit and the private
// folder that holds every recording.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/assistant/qel_voice_engine.h"
#include "platform/async/wait.h"
#include "tests/app/features/assistant/qel_backend_fixture.h"
#include "tests/app/features/assistant/qel_voice_fakes.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using Json = tolvan::testing::TestbedBackend::Json;
using tolvan::testing::ApiBaseOverride;

// Drives the voice engine with a scripted recorder, player and timer while its requests go to the
// testbed backend, so a case can arrange a device or server fault and then check both sides. A
// dictation runs from a rendered WAV through the fake recorder and the upload that stop() makes,
// and its text returns through the callback into transcripts. A reply runs the other way: read()
// fetches the sound, the private folder holds it and the player's log shows what was loaded and
// played. The fixture rebuilds engine and scripts for each case; the last two tests use the folder
// class and the error texts on their own.
const char* kPhrase = "connect me to the fastest server";

QString speak(const QString& folder, const char* phrase, const char* name = "phrase") {
  const QString wav = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".wav");
  // execute() blocks until the program ends, so the WAV is complete on return. It gives a negative
  // code when the program cannot start or crashes, which the check below catches too.
  const int rc = QProcess::execute(QStringLiteral("espeak-ng"),
                                   {QStringLiteral("-w"), wav, QString::fromUtf8(phrase)});
  EXPECT_EQ(rc, 0) << "espeak-ng";
  return wav;
}

// Hidden and System are asked for so that dot files and broken links count as well; without them a
// folder could pass for empty while something was left in it.
QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System |
                                QDir::Hidden);
}

class QelVoice : public QelBackendTest {
 protected:
  // Also called by hand, once per row, in the failure table, so it must bring a used fixture back
  // to its starting state.
  void SetUp() override {
    QelBackendTest::SetUp();
    ApiBaseOverride::signIn(backend_->session());
    phrase = speak(work.path(), kPhrase);
    // Fresh values before the engine is built: refusals, paths or counts left by an earlier row
    // would otherwise show up in the next one.
    recorder = FakeRecorderScript{};
    players = FakePlayerLog{};
    timer = FakeTimer{};
    transcripts.clear();
    recorder.source = phrase;
    files = std::make_shared<QelVoiceFiles>(runtime.path());
    engine = std::make_unique<QelVoiceEngine>(
        std::make_unique<FakeRecorder>(recorder),
        [this] { return std::make_unique<FakePlayer>(players); }, timer.starter(), files);
  }
  // The cancel is waited for before the engine goes, so no operation is still running when the
  // fakes it works with are reset or destroyed. The check covers an engine that was never made or
  // is already gone.
  void TearDown() override {
    if (engine) waitFor(engine->cancel());
    engine.reset();
    QelBackendTest::TearDown();
  }

  // The server answers with `text` when the upload is the phrase.
  void fixedTranscript(const std::string& text) {
    // The expected source is always the fixture's phrase, not recorder.source. A case that changes
    // only the latter therefore uploads a sound the server does not match.
    backend_->patchAccount(
        {{"assistant", {{"transcript", {{"text", text}, {"source", phrase.toStdString()}}}}}});
  }
  // Asks the backend anew on each call, so it has to be read after the operation under test has
  // been waited for.
  Json assistant() { return backend_->account()["assistant"]; }
  // Starts a dictation and waits until it listens.
  void listen() {
    // The ASSERT_ macros below return from the function they stand in, which is why this helper
    // returns void.
    waitFor(engine->dictate([this](const QString& text) { transcripts.push_back(text); }));
    ASSERT_TRUE(engine->listening());
    ASSERT_FALSE(engine->busy());
  }
  std::optional<std::string> error() const { return engine->errorKey(); }
  // What the private folder holds now.
  QStringList leftovers() { return entries(files->folder()); }

  // Kept apart on purpose: work holds the rendered phrases and runtime the private folder, so
  // leftovers() counts nothing the test itself made.
  QTemporaryDir work, runtime;
  QString phrase;
  FakeRecorderScript recorder;
  FakePlayerLog players;
  FakeTimer timer;
  // Shared with the engine, so the folder can still be looked into after the engine has finished
  // with it.
  std::shared_ptr<QelVoiceFiles> files;
  std::unique_ptr<QelVoiceEngine> engine;
  std::vector<QString> transcripts;
};

TEST_F(QelVoice, ADictationIsUploadedDecodedAndHandedOn) {
  fixedTranscript("connect me to the fastest server");
  listen();
  // The fake timer only notes the delay it was asked for, so the limit is checked without waiting
  // for it.
  EXPECT_EQ(timer.delay, QelVoiceEngine::kDictationLimit);
  EXPECT_EQ(engine->fileExtension(), "wav");
  waitFor(engine->stop());
  EXPECT_EQ(transcripts, std::vector<QString>{QStringLiteral("connect me to the fastest server")});
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_FALSE(engine->busy());
  EXPECT_FALSE(engine->listening());
  EXPECT_TRUE(timer.cancelled);

  const Json sent = Json::parse(backend_->lastTo("POST", "/assistant/speech-to-text")["body"]
                                    .get<std::string>());
  EXPECT_EQ(sent["mime_type"], "audio/wav");
  const Json note = assistant()["speech"].back();
  EXPECT_EQ(note["matched"], true) << note.dump();
  QFile source(phrase);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  // Equal sizes show that the whole recording went up, not just enough of it to be matched.
  EXPECT_EQ(note["bytes"], source.size());

  // Recorded only inside the private folder, created 0600, and gone after.
  ASSERT_EQ(recorder.paths.size(), 1u);
  EXPECT_EQ(QFileInfo(recorder.paths[0]).absolutePath(), files->folder());
  // The file is already deleted here, so the mode comes from the recorder's log. The mask keeps
  // the permission bits alone.
  EXPECT_EQ(recorder.modes[0] & 0777, 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(files->folder()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
}

// Accepted at the first try, hence one configuration. The dictation is never stopped here;
// TearDown's cancel ends it.
TEST_F(QelVoice, AnAacBackendRecordsMpeg4) {
  recorder.aac = true;
  fixedTranscript("x");
  listen();
  EXPECT_EQ(engine->fileExtension(), "m4a");
  EXPECT_EQ(engine->mimeType(), "audio/m4a");
  ASSERT_EQ(recorder.configs.size(), 1u);
  EXPECT_EQ(recorder.configs[0], (QelRecordConfig{QelEncoder::aacLc, 32000, 44100, 1}));
}

TEST_F(QelVoice, TheLimitEndsADictationAndUploadsIt) {
  fixedTranscript("connect me to the fastest server");
  listen();
  // Calling an empty std::function would throw, so the case first makes sure the engine armed the
  // timer.
  ASSERT_TRUE(timer.fire);
  timer.fire();
  // fire() gives nothing to wait on, so the event loop runs until the upload is through. Both
  // conditions are needed, as the text may be handed on before the busy flag falls.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !transcripts.empty() && !engine->busy(); }, 30'000));
  EXPECT_FALSE(engine->listening());
  EXPECT_EQ(recorder.stops, 1);
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(QelVoice, AnotherPhraseIsNotTakenForTheExpectedOne) {
  fixedTranscript("connect me to the fastest server");
  recorder.source = speak(work.path(), "no", "other");
  listen();
  waitFor(engine->stop());
  EXPECT_TRUE(transcripts.empty());
  EXPECT_EQ(error(), "qel_voice_error");
  EXPECT_EQ(assistant()["speech"].back()["matched"], false);
}

TEST_F(QelVoice, BackgroundingUploadsADictationAndLeavesAReadingAlone) {
  fixedTranscript("connect me to the fastest server");
  listen();
  // For a dictation this acts as stop() does: waiting for it covers the upload, so the transcript
  // is there on the next line.
  waitFor(engine->handleBackgrounded());
  EXPECT_EQ(transcripts.size(), 1u);

  waitFor(engine->read(QStringLiteral("Connected.")));
  ASSERT_TRUE(engine->reading());
  waitFor(engine->handleBackgrounded());
  EXPECT_TRUE(engine->reading());
  EXPECT_EQ(players.pauses, 0);
}

// Each failure leaves the buttons usable: nothing busy, nothing listening, no file.
TEST_F(QelVoice, FailuresShowTheirKeyAndClearEveryFlag) {
  // One row of the table: arrange runs on a fresh fixture before the dictation, check after the
  // expectations that all rows share.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* key;
    std::function<void()> check;
  };
  const std::vector<Case> cases{
      {"no input", [this] { recorder.permission = false; }, "qel_voice_unavailable",
       [this] { EXPECT_TRUE(recorder.paths.empty()); }},
      {"both configurations refused", [this] { recorder.refusedStarts = 2; }, "qel_voice_error",
       [this] {
         // Two refusals use up both attempts: the first configuration, then the stereo fallback.
         // The detail keeps both reasons in the order tried.
         EXPECT_EQ(recorder.configs.size(), 2u);
         EXPECT_EQ(recorder.configs[1], (QelRecordConfig{QelEncoder::wav, 128000, 44100, 2}));
         EXPECT_EQ(engine->errorDetail(),
                   QStringLiteral("custom config: device busy | default config: device busy"));
       }},
      {"blank transcript", [this] { fixedTranscript("   "); }, "qel_voice_error",
       [this] { EXPECT_TRUE(transcripts.empty()); }},
      {"empty recording", [this] { fixedTranscript("x"), recorder.source.clear(); },
       "qel_voice_error",
       [this] {
         // Null means no such request reached the backend: an empty recording is turned down
         // before any upload.
         EXPECT_TRUE(backend_->lastTo("POST", "/assistant/speech-to-text").is_null());
       }},
      {"server failure",
       [this] {
         backend_->fault({{"route", "POST /assistant/speech-to-text"}, {"mode", "status"},
                          {"status", 502},
                          {"body", {{"status", "error"}, {"error_code", "stt_down"}}}});
       },
       "qel_voice_error",
       [this] { EXPECT_EQ(engine->errorDetail(), QStringLiteral("HTTP 502 stt_down")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each row first takes that fixture down. With
    // five rows both run six times, the framework's own last TearDown closing the final row.
    TearDown();
    SetUp();
    c.arrange();
    waitFor(engine->dictate([this](const QString& text) { transcripts.push_back(text); }));
    // A row that already failed in dictate() is not listening and has nothing to stop; the others
    // fail during the upload that stop() makes.
    if (engine->listening()) waitFor(engine->stop());
    EXPECT_EQ(error(), c.key);
    EXPECT_FALSE(engine->busy());
    EXPECT_FALSE(engine->listening());
    EXPECT_FALSE(engine->preparingReply());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
    c.check();
  }
}

TEST_F(QelVoice, ASecondConfigurationIsTriedBeforeAnError) {
  recorder.refusedStarts = 1;
  listen();
  // The first refusal must leave no trace once the second configuration is accepted.
  EXPECT_EQ(error(), std::nullopt);
  ASSERT_EQ(recorder.configs.size(), 2u);
  EXPECT_EQ(recorder.configs[1].bitRate, 128000);
  EXPECT_EQ(recorder.configs[1].channels, 2);
}

TEST_F(QelVoice, AnAccountChangeDuringTheUploadDropsTheTranscript) {
  fixedTranscript("connect me to the fastest server");
  backend_->fault({{"route", "POST /assistant/speech-to-text"}, {"mode", "stall"},
                   {"delay_ms", 3000}});
  listen();
  // Not waited for yet: the upload has to be under way, held back by the stall, when the account
  // changes.
  auto stopping = engine->stop();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !backend_->lastTo("POST", "/assistant/speech-to-text").is_null(); }, 20'000));
  // Signing in before the request was seen would test a change ahead of the upload instead of one
  // during it.
  ApiBaseOverride::signIn(backend_->session());
  waitFor(std::move(stopping));
  EXPECT_TRUE(transcripts.empty());
  // A stale transcript is dropped silently; the new account is shown no error for it.
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_FALSE(engine->busy());
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(QelVoice, AReplyIsSynthesisedPlayedPausedResumedAndFinished) {
  waitFor(engine->read(QStringLiteral("You are connected to Amsterdam.")));
  EXPECT_EQ(assistant()["spoken"], Json::array({"You are connected to Amsterdam."}));
  ASSERT_EQ(players.bytes.size(), 1u);
  // An MPEG audio file: an ID3 tag or a frame sync.
  const QByteArray& mp3 = players.bytes[0];
  // A frame sync is eleven set bits: 0xFF, then the top three of the next byte, so 0xFB passes
  // since 0xFB & 0xE0 is 0xE0. The uchar casts matter where char is signed, as 0xFF would then
  // compare as -1.
  EXPECT_TRUE(mp3.startsWith("ID3") ||
              (mp3.size() > 1 && uchar(mp3[0]) == 0xFF && (uchar(mp3[1]) & 0xE0) == 0xE0));
  EXPECT_EQ(QFileInfo(players.loaded[0]).absolutePath(), files->folder());
  ASSERT_TRUE(QTest::qWaitFor([&] { return players.plays == 1; }, 10'000));
  EXPECT_TRUE(engine->reading());
  EXPECT_FALSE(engine->busy());
  EXPECT_FALSE(engine->preparingReply());
  EXPECT_EQ(engine->readText(), "You are connected to Amsterdam.");

  // The same call that uploads a dictation pauses a reply, which keeps its place for resume().
  waitFor(engine->stop());
  EXPECT_TRUE(engine->paused());
  EXPECT_FALSE(engine->reading());
  EXPECT_FALSE(engine->busy());

  waitFor(engine->resume());
  EXPECT_TRUE(engine->reading());
  EXPECT_FALSE(engine->paused());
  EXPECT_EQ(players.plays, 2);

  // Plays the part of the sound running out. Nothing is waited for afterwards, so the engine must
  // clear its state within this call.
  static_cast<FakePlayer*>(players.last)->finish();
  EXPECT_FALSE(engine->reading());
  EXPECT_FALSE(engine->paused());
  EXPECT_EQ(engine->readText(), "");
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(QelVoice, ReadingIgnoresBlankTextsAndRunsOneAtATime) {
  waitFor(engine->read(QStringLiteral("  \n ")));
  EXPECT_TRUE(backend_->lastTo("POST", "/assistant/text-to-speech").is_null());

  backend_->fault({{"route", "POST /assistant/text-to-speech"}, {"mode", "stall"},
                   {"delay_ms", 1000}});
  auto first = engine->read(QStringLiteral("first"));
  // Checked with no wait in between: the flags must be up by the time read() returns, or a second
  // press could slip in.
  EXPECT_TRUE(engine->busy());
  EXPECT_TRUE(engine->preparingReply());
  // Returns while the first request is still stalled. The second text is ignored, not queued, so
  // only "first" is ever spoken.
  waitFor(engine->read(QStringLiteral("second")));
  waitFor(std::move(first));
  EXPECT_EQ(assistant()["spoken"], Json::array({"first"}));
  EXPECT_EQ(engine->readText(), "first");
}

TEST_F(QelVoice, AReplyWithoutAudioIsUnavailable) {
  backend_->patchAccount({{"assistant", {{"tts", "silent"}}}});
  waitFor(engine->read(QStringLiteral("hello")));
  EXPECT_EQ(error(), "qel_voice_unavailable");
  EXPECT_FALSE(engine->busy());
  EXPECT_FALSE(engine->preparingReply());
  EXPECT_FALSE(engine->reading());
  EXPECT_TRUE(players.loaded.empty());
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(QelVoice, CancelStopsEverythingAndLeavesNoFile) {
  listen();
  // Cancelling has to move this number on; the test asks for any increase, not for a step of one.
  const int generation = engine->generation();
  waitFor(engine->cancel());
  EXPECT_GT(engine->generation(), generation);
  EXPECT_FALSE(engine->listening());
  EXPECT_FALSE(recorder.recording);
  EXPECT_TRUE(leftovers().isEmpty());
  // The cancelled dictation's timer does nothing.
  timer.fire();
  // The one stop is the cancel's own; a second would mean that the late timer reached the
  // recorder.
  EXPECT_EQ(recorder.stops, 1);

  waitFor(engine->read(QStringLiteral("reply")));
  ASSERT_TRUE(engine->reading());
  waitFor(engine->cancel());
  EXPECT_FALSE(engine->reading());
  EXPECT_EQ(players.stops, 1);
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(QelVoice, LinksPlantedAtPredictableNamesAreNeverTouched) {
  const QString target = work.filePath(QStringLiteral("victim.txt"));
  {
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep");
  }
  // A temporary folder of this run's own: the names are predictable, and
  // another run of this test on the machine removes its links at the end.
  QTemporaryDir ownTemp;
  // qgetenv gives a null array for an unset variable and an empty one for an empty value, so the
  // guard can put back either state.
  const QByteArray savedTemp = qgetenv("TMPDIR");
  qputenv("TMPDIR", QFile::encodeName(ownTemp.path()));
  // A guard rather than a last line, because a failing ASSERT_ leaves the test early and later
  // tests would inherit the folder.
  const auto restore = qScopeGuard([&] {
    if (savedTemp.isNull()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", savedTemp);
  });
  const QString temp = QDir::tempPath();
  ASSERT_EQ(temp, ownTemp.path());
  std::vector<QString> links;
  for (const char* name : {"/qel-dictation-1.wav", "/qel-dictation-2.m4a", "/qel-reply-1.mp3",
                           "/qel-reply-2.mp3"}) {
    const QString link = temp + QLatin1String(name);
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(target, link));
    links.push_back(link);
  }
  fixedTranscript("connect me to the fastest server");
  listen();
  waitFor(engine->stop());
  waitFor(engine->read(QStringLiteral("reply")));
  waitFor(engine->cancel());
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "keep");
  for (const QString& link : links) {
    // Still links: they were neither replaced by a file nor deleted. The unchanged "keep" above
    // shows that nothing was written through them.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    QFile::remove(link);
  }
}

TEST(QelVoiceFiles, FoldersOfDeadRunsAreClearedAndLiveOnesKept) {
  QTemporaryDir parent;
  // A run that died: a pid no process has (beyond the kernel's limit).
  const QString dead = parent.filePath(QStringLiteral("tolvan-qel-99999999-abcdef"));
  ASSERT_TRUE(QDir().mkpath(dead));
  // The temporary QFile closes at once and leaves an empty file, so clearing has to cope with a
  // folder that has contents.
  QFile(dead + QStringLiteral("/dictation-1.wav")).open(QIODevice::WriteOnly);
  // The parent process is running and is not this one, so its folder stands for another live run.
  const QString live =
      parent.filePath(QStringLiteral("tolvan-qel-%1-abcdef").arg(::getppid()));
  ASSERT_TRUE(QDir().mkpath(live));
  const QString other = parent.filePath(QStringLiteral("unrelated"));
  ASSERT_TRUE(QDir().mkpath(other));
  // A link dressed as a dead run's folder is not followed.
  ASSERT_TRUE(QFile::link(other, parent.filePath(QStringLiteral("tolvan-qel-99999998-link"))));
  QFile(other + QStringLiteral("/keep")).open(QIODevice::WriteOnly);

  // Declared outside the block so that the path can still be checked after the destructor has run.
  QString mine;
  {
    QelVoiceFiles files(parent.path());
    mine = files.folder();
    ASSERT_FALSE(mine.isEmpty());
    EXPECT_TRUE(QFileInfo(mine).fileName().startsWith(
        QStringLiteral("tolvan-qel-%1-").arg(::getpid())));
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_TRUE(QFileInfo::exists(live));
    // Following the disguised link would have emptied this folder.
    EXPECT_TRUE(QFileInfo::exists(other + QStringLiteral("/keep")));

    const auto a = files.write(QStringLiteral("reply"), QStringLiteral("mp3"), "abc");
    // Same stem, extension and contents as before, yet the path must differ, so one reply never
    // overwrites another.
    const auto b = files.write(QStringLiteral("reply"), QStringLiteral("mp3"), "abc");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(files.read(*a), QByteArray("abc"));
    // Paths outside the folder are neither read nor deleted.
    EXPECT_EQ(files.read(other + QStringLiteral("/keep")), std::nullopt);
    files.remove(other + QStringLiteral("/keep"));
    EXPECT_TRUE(QFileInfo::exists(other + QStringLiteral("/keep")));
    // A link inside the folder is not read through.
    ASSERT_TRUE(QFile::link(other + QStringLiteral("/keep"), mine + QStringLiteral("/planted")));
    EXPECT_EQ(files.read(mine + QStringLiteral("/planted")), std::nullopt);
  }
  // The destructor removes the folder even with the planted link inside, and takes the link
  // without its target.
  EXPECT_FALSE(QFileInfo::exists(mine));
  EXPECT_TRUE(QFileInfo::exists(other + QStringLiteral("/keep")));
}

TEST(QelVoiceDescribe, RequestFailuresNameTheirStatusAndCode) {
  // The auto parameter keeps each error's own type; a base-class parameter would slice it and
  // describe() could not tell a request failure from others.
  const auto of = [](auto error) { return QelVoiceEngine::describe(std::make_exception_ptr(error)); };
  EXPECT_EQ(of(QelRequestFailure(502, std::string("stt_down"), false)), "HTTP 502 stt_down");
  EXPECT_EQ(of(QelRequestFailure(500, std::nullopt, false)), "HTTP 500");
  EXPECT_EQ(of(QelRequestFailure::connection()), "no response");
  EXPECT_EQ(of(std::runtime_error("disk full")), "disk full");
}

}  // namespace
}  // namespace tolvan::app
