// The assistant's voice on real sound: a PulseAudio server of the test's own
// (its runtime folder, null sinks "mic" and "speaker"; a remapped source
// over "mic"'s monitor is the default input, since Qt lists no monitors).
// espeak-ng's phrase plays into "mic" while the program records it through
// Qt Multimedia; the testbed backend decodes and checks it; the reply it
// synthesises plays into "speaker", recorded by parec and measured by sox.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include <QAudioDevice>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>

#include "app/features/assistant/qel_audio_ports.h"
#include "app/features/assistant/qel_voice_engine.h"
#include "platform/async/wait.h"
#include "tests/app/features/assistant/qel_backend_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using Json = tolvan::testing::TestbedBackend::Json;
using tolvan::testing::ApiBaseOverride;

QString run(const QString& program, const QStringList& args, int* rc = nullptr) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(60'000);
  if (rc) *rc = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// sox's figure `name` ("RMS     amplitude", "Length (seconds)") for a WAV,
// after the effects given.
double soxStat(const QString& wav, const QString& name, const QStringList& effects = {}) {
  for (const QString& line :
       run(QStringLiteral("sox"), QStringList{wav, "-n"} + effects + QStringList{"stat"}).split('\n'))
    if (line.startsWith(name)) return line.section(':', 1).trimmed().toDouble();
  return -1;
}

// Whether raw 16-bit mono `samples` at `rate` hold a sound louder than
// `loud` (of full scale) followed by `quietSeconds` of recording: the sound's
// end has reached the recorder, which the server hands recordings in
// fragments of up to seconds.
bool heardToItsEnd(const QByteArray& samples, int rate, double loud, double quietSeconds) {
  const auto* sample = reinterpret_cast<const qint16*>(samples.constData());
  const qsizetype count = samples.size() / 2;
  qsizetype last = -1;
  for (qsizetype i = 0; i < count; ++i)
    if (std::abs(static_cast<int>(sample[i])) > loud * 32768) last = i;
  return last >= 0 && count - last >= quietSeconds * rate;
}

class PulseServer {
 public:
  PulseServer() {
    socket_ = dir_.filePath(QStringLiteral("native"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.insert("HOME", dir_.path());
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // It outlives the suite: a program that dies takes it along.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_.start(QStringLiteral("pulseaudio"),
                   {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "--log-target=stderr", "-L",
                    "module-native-protocol-unix auth-anonymous=1 socket=" + socket_, "-L",
                    "module-null-sink sink_name=mic", "-L", "module-null-sink sink_name=speaker"});
    // Everything this process starts (Qt, paplay, parec, pactl) talks to this server.
    qputenv("PULSE_SERVER", ("unix:" + socket_).toUtf8());
    ok_ = QTest::qWaitFor([this] { return pactl({"info"}) == 0; }, 20'000);
    ok_ = ok_ && pactl({"set-default-sink", "speaker"}) == 0;
  }
  ~PulseServer() {
    process_.terminate();
    if (!process_.waitForFinished(10'000)) process_.kill();
    process_.waitForFinished(5'000);
  }
  bool ok() const { return ok_; }
  QString log() { return QString::fromUtf8(process_.readAll()); }
  int pactl(const QStringList& args) {
    int rc = -1;
    run(QStringLiteral("pactl"), args, &rc);
    return rc;
  }
  // A source over "mic"'s monitor as the default input; false when Qt never saw it.
  bool addMicrophone() {
    if (!module_.isEmpty()) return true;
    int rc = -1;
    const QString out = run(QStringLiteral("pactl"),
                            {"load-module", "module-remap-source", "master=mic.monitor",
                             "source_name=micin"},
                            &rc);
    if (rc != 0) return false;
    module_ = out.trimmed();
    pactl({"set-default-source", "micin"});
    return QTest::qWaitFor([] { return !QMediaDevices::defaultAudioInput().isNull(); }, 20'000);
  }
  // Qt reports recording once its pipeline is set up, which on a loaded
  // machine can be well before its stream reaches the server: a phrase
  // played in between is never recorded. True once this process's own
  // recording stream runs (the remapped source's stream on the monitor
  // always runs, so it tells nothing).
  bool capturing(int limitMs = 60'000) {
    return recording(QCoreApplication::applicationPid(), limitMs);
  }
  // True once a recording stream of process `pid` runs.
  bool recording(qint64 pid, int limitMs) {
    const QString mine = QStringLiteral("application.process.id = \"%1\"").arg(pid);
    return QTest::qWaitFor(
        [&] {
          lastOutputs_ = run(QStringLiteral("pactl"), {"list", "source-outputs"});
          const QStringList outputs = lastOutputs_.split(QStringLiteral("Source Output #"));
          return std::any_of(outputs.begin(), outputs.end(), [&](const QString& output) {
            return output.contains(mine) && output.contains(QStringLiteral("Corked: no"));
          });
        },
        limitMs);
  }
  // The server's recording streams as `capturing` last saw them.
  std::string lastOutputs() const { return lastOutputs_.toStdString(); }
  bool removeMicrophone() {
    if (module_.isEmpty()) return true;
    pactl({"unload-module", std::exchange(module_, {})});
    return QTest::qWaitFor([] { return QMediaDevices::audioInputs().isEmpty(); }, 20'000);
  }

 private:
  QTemporaryDir dir_;
  QString socket_;
  QProcess process_;
  QString module_;
  QString lastOutputs_;
  bool ok_ = false;
};

class QelVoiceAudio : public QelBackendTest {
 protected:
  static void SetUpTestSuite() {
    QelBackendTest::SetUpTestSuite();
    // Qt's audio engine is the process's own and stays bound to the server it
    // reached: a server stopped at the suite's end made the engine's reconnect
    // warn a few seconds later, in whatever case ran then. The server lives as
    // long as the application, whose end stops it.
    if (!pulse_) {
      pulse_ = new PulseServer();
      qAddPostRoutine([] { delete std::exchange(pulse_, nullptr); });
    }
  }
  void SetUp() override {
    ASSERT_TRUE(pulse_->ok()) << pulse_->log().toStdString();
    QelBackendTest::SetUp();
    ApiBaseOverride::signIn(backend_->session());
    phrase = work.filePath(QStringLiteral("phrase.wav"));
    int rc = -1;
    run(QStringLiteral("espeak-ng"), {"-w", phrase, "connect me to the fastest server"}, &rc);
    ASSERT_EQ(rc, 0);
    // Played with a second of silence after it, as a speaker pauses before
    // the stop: the stop drops what the recorder has not taken in yet, which
    // on a loaded machine would otherwise be the phrase's end.
    played = work.filePath(QStringLiteral("played.wav"));
    run(QStringLiteral("sox"), {phrase, played, "pad", "0", "1"}, &rc);
    ASSERT_EQ(rc, 0);
    files = std::make_shared<QelVoiceFiles>(runtime.path());
    engine = std::make_unique<QelVoiceEngine>(makeQelRecorder(), makeQelPlayer,
                                              QelVoiceEngine::StartTimer{}, files);
  }
  void TearDown() override {
    if (engine) waitFor(engine->cancel());
    engine.reset();
    QelBackendTest::TearDown();
  }
  // Dictates while the phrase plays, then stops; gives the server's note of
  // the upload (null when none came). Qt's recorder now and then reports
  // recording while its pipeline never opens its stream (most often on the
  // dictations after the microphone came back, and on a loaded machine on
  // every one of them: so the cases keep it once it is there), or, on a
  // loaded machine, starts taking in only part way through the
  // phrase: when the server heard less than two thirds of it, the dictation
  // is made again, three times in all.
  Json dictateThePhrase(const QelVoiceEngine::Transcript& onText) {
    const double said = soxStat(phrase, "Length (seconds)");
    Json note;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const size_t notes = speechNotes().size();
      waitFor(engine->dictate(onText));
      EXPECT_TRUE(engine->listening()) << engine->errorDetail().value_or("").toStdString();
      if (!engine->listening()) return note;
      const bool running = pulse_->capturing(20'000);
      if (running) {
        int rc = -1;
        run(QStringLiteral("paplay"), {"-d", "mic", played}, &rc);
        EXPECT_EQ(rc, 0);
      }
      waitFor(engine->stop());
      const Json all = speechNotes();
      note = all.size() > notes ? all.back() : Json();
      if (running && note.contains("seconds") && note["seconds"].get<double>() >= said * 2 / 3)
        return note;
      std::cerr << "dictation " << attempt << " heard too little: " << note.dump()
                << (running ? "" : "; its stream never ran: " + pulse_->lastOutputs()) << "\n";
    }
    return note;
  }
  Json speechNotes() {
    const Json account = backend_->account();
    const auto assistant = account.find("assistant");
    if (assistant == account.end() || !assistant->contains("speech")) return Json::array();
    return (*assistant)["speech"];
  }
  QStringList leftovers() {
    return QDir(files->folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
  }

  QTemporaryDir work, runtime;
  QString phrase, played;
  std::shared_ptr<QelVoiceFiles> files;
  std::unique_ptr<QelVoiceEngine> engine;
  static inline PulseServer* pulse_ = nullptr;
};

TEST_F(QelVoiceAudio, WithoutAnInputVoiceIsUnavailable) {
  ASSERT_TRUE(pulse_->removeMicrophone());
  ASSERT_TRUE(QMediaDevices::defaultAudioInput().isNull());
  waitFor(engine->dictate({}));
  EXPECT_EQ(engine->errorKey(), "qel_voice_unavailable");
  EXPECT_FALSE(engine->busy());
  EXPECT_FALSE(engine->listening());
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(QelVoiceAudio, ASpokenPhraseIsRecordedUploadedAndRecognised) {
  ASSERT_TRUE(pulse_->addMicrophone());
  backend_->patchAccount({{"assistant", {{"transcript", {{"text", "connect me to the fastest server"},
                                                         {"source", phrase.toStdString()}}}}}});
  std::vector<QString> heard;
  const Json note = dictateThePhrase([&](const QString& text) { heard.push_back(text); });
  EXPECT_EQ(heard, std::vector<QString>{"connect me to the fastest server"}) << note.dump();
  const Json sent = Json::parse(backend_->lastTo("POST", "/assistant/speech-to-text")["body"]
                                    .get<std::string>());
  EXPECT_EQ(sent["mime_type"], engine->mimeType().toStdString());
  EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(QelVoiceAudio, WithoutAFixedTranscriptTheServerTranscribesTheRecording) {
  ASSERT_TRUE(pulse_->addMicrophone());
  const Json note = dictateThePhrase({});
  // Decoded: the voiced part about as long as the phrase, and a text came back.
  const double said = soxStat(phrase, "Length (seconds)");
  ASSERT_TRUE(note.contains("seconds")) << note.dump();
  EXPECT_NEAR(note["seconds"].get<double>(), said, 0.5 * said) << note.dump();
  EXPECT_TRUE(note["text"].is_string()) << note.dump();
}

// What parec heard of one reply: whether its end came in, its peak (of full
// scale, either sign) and the RMS of its voiced part.
struct Heard {
  bool whole = false;
  double peak = -1, voicedRms = -1;
};

TEST_F(QelVoiceAudio, AReplyIsHeardOnTheSpeaker) {
  const auto hearTheReply = [&](int attempt) {
    Heard out;
    const QString raw = work.filePath(QStringLiteral("speaker%1.raw").arg(attempt));
    QProcess parec;
    parec.start(QStringLiteral("parec"), {"-d", "speaker.monitor", "--raw", "--format=s16le",
                                          "--rate=16000", "--channels=1", raw});
    EXPECT_TRUE(parec.waitForStarted());
    // A reply played before parec's stream runs is never heard.
    EXPECT_TRUE(pulse_->recording(parec.processId(), 60'000)) << pulse_->lastOutputs();
    waitFor(engine->read(QStringLiteral("You are connected to Amsterdam.")));
    EXPECT_TRUE(engine->reading() || !engine->readText().isEmpty())
        << engine->errorDetail().value_or("").toStdString();
    // Played to its end: the engine forgets the reply.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !engine->reading() && engine->readText().isEmpty(); }, 30'000));
    // The server hands the recorder the speaker's sound in fragments, the last
    // one well after the reply ended: parec stopped at once would lose it, and
    // with it most of a short reply. It stops once the reply's end is in.
    const auto replyIn = [&] {
      QFile recorded(raw);
      return recorded.open(QIODevice::ReadOnly) &&
             heardToItsEnd(recorded.readAll(), 16000, 0.1, 1.0);
    };
    out.whole = QTest::qWaitFor(replyIn, 30'000);
    parec.terminate();
    parec.waitForFinished(10'000);
    const QString heard = work.filePath(QStringLiteral("speaker%1.wav").arg(attempt));
    int rc = -1;
    run(QStringLiteral("sox"), {"-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
                                raw, heard}, &rc);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return out;
    out.peak = std::max(soxStat(heard, "Maximum amplitude"), -soxStat(heard, "Minimum amplitude"));
    // Loud where it speaks: the silence before and after, which grows with the
    // time parec takes to start and stop, is trimmed first.
    const QStringList voiced{"silence", "1", "0.05", "1%",      "reverse",
                             "silence", "1", "0.05", "1%",      "reverse"};
    out.voicedRms = soxStat(heard, "RMS     amplitude", voiced);
    return out;
  };
  // On a loaded machine Qt's player now and then skips a late reply's sound
  // while it plays it to its end, and parec hears a click: the reply is read
  // again then, three times in all.
  Heard heard;
  for (int attempt = 1; attempt <= 3 && !HasFailure(); ++attempt) {
    heard = hearTheReply(attempt);
    if (heard.whole && heard.peak > 0.1 && heard.voicedRms > 0.01) break;
    std::cerr << "reply " << attempt << " heard too little: whole=" << heard.whole
              << " peak=" << heard.peak << " voiced rms=" << heard.voicedRms << "\n";
  }
  EXPECT_TRUE(heard.whole) << "the speaker's sound never held the whole reply";
  EXPECT_GT(heard.peak, 0.1);
  EXPECT_GT(heard.voicedRms, 0.01);
  EXPECT_TRUE(leftovers().isEmpty());
}

}  // namespace
}  // namespace tolvan::app
