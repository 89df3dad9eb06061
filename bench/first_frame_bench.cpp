// Start to first frame of the real program, offscreen, with a preferences
// file of 0, 5,000 and 50,000 keys, each against an empty file measured in
// the same run. The time runs from starting the process to the app's
// first-frame line; the median of a few starts is printed. The program runs
// from a folder of its own whose deployment file refuses every request on
// loopback, so that its start sends nothing beyond this machine.
//
//   first_frame_bench [starts]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/own_deployment_file.h"

namespace {

// The program to start: the built one laid out again in `folder` (hard
// links where it can), with a data folder of its own.
QString placeProgram(const QString& folder) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(TOLVAN_PROGRAM).parent_path();
  const fs::path root = folder.toStdString();
  const auto place = [](const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    fs::create_hard_link(from, to, error);
    return !error || fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  };
  std::error_code ec;
  bool placed = place(TOLVAN_PROGRAM, root / "tolvan_vpn");
  if (fs::exists(built / "tolvan-vpnd"))
    placed = placed && place(built / "tolvan-vpnd", root / "tolvan-vpnd");
  for (const auto& entry : fs::directory_iterator(built / "vpn", ec))
    if (entry.is_regular_file())
      placed = placed && place(entry.path(), root / "vpn" / entry.path().filename());
  std::string error;
  if (!placed ||
      !tolvan::test::placeOwnDataFolder(QString::fromStdString((built / "data").string()),
                                        folder + QStringLiteral("/data"), &error)) {
    std::fprintf(stderr, "first_frame: cannot lay out the program in %s: %s\n", qPrintable(folder),
                 error.empty() ? "a file did not copy" : error.c_str());
    return {};
  }
  return folder + QStringLiteral("/tolvan_vpn");
}

// A preferences file like a long-used one: texts, flags, numbers and lists.
QByteArray prefsWithKeys(int keys) {
  QByteArray out = "{";
  for (int i = 0; i < keys; ++i) {
    if (i > 0) out += ',';
    const QByteArray key = "\"qt.bench_key_" + QByteArray::number(i) + "\":";
    switch (i % 4) {
      case 0:
        out += key + "\"value number " + QByteArray::number(i) + "\"";
        break;
      case 1:
        out += key + (i % 8 == 1 ? "true" : "false");
        break;
      case 2:
        out += key + QByteArray::number(i * 7);
        break;
      default:
        out += key + "[\"a" + QByteArray::number(i) + "\",\"b\"]";
        break;
    }
  }
  return out + "}";
}

constexpr char kFirstFrameLine[] = "[STARTUP] first frame after";
// A start takes about a second; one that shows no frame in this time never will.
constexpr qint64 kFirstFrameWaitMs = 45'000;

// The last lines of a program's output, for a failure message.
QByteArray tail(const QByteArray& output, int lines) {
  qsizetype at = output.size();
  for (int i = 0; i <= lines && at > 0; ++i) at = output.lastIndexOf('\n', at - 1);
  return output.mid(at < 0 ? 0 : at + 1);
}

// Milliseconds from starting the program to its first frame; none, with the reason printed,
// when the first-frame line did not come.
std::optional<double> startToFirstFrame(const QString& programPath, const QString& home) {
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_DATA_HOME", home);
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer clock;
  clock.start();
  program.start(programPath, {});
  QByteArray output;
  std::optional<double> elapsed;
  while (true) {
    const qint64 left = kFirstFrameWaitMs - clock.elapsed();
    if (left <= 0 || program.state() == QProcess::NotRunning) break;
    program.waitForReadyRead(static_cast<int>(std::min<qint64>(left, 1'000)));
    output += program.readAll();
    if (output.contains(kFirstFrameLine)) {
      elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e6;
      break;
    }
  }
  const bool exited = program.state() == QProcess::NotRunning;
  program.terminate();
  if (!program.waitForFinished(10'000)) {
    program.kill();
    program.waitForFinished();
  }
  output += program.readAll();
  if (!elapsed) {
    const QByteArray why =
        exited
            ? (program.error() == QProcess::FailedToStart
                   ? QByteArray("it failed to start")
                   : "it exited with status " + QByteArray::number(program.exitCode()))
            : "it was still running after " + QByteArray::number(kFirstFrameWaitMs / 1000) + " s";
    std::fprintf(stderr, "first_frame: no \"%s\" line from %s: %s; its last output:\n%s\n",
                 kFirstFrameLine, qPrintable(programPath), why.constData(),
                 tail(output, 40).constData());
  }
  return elapsed;
}

std::optional<double> median(const QString& programPath, const QByteArray& prefs, int starts) {
  std::vector<double> times;
  for (int i = 0; i < starts; ++i) {
    QTemporaryDir home;
    QDir().mkpath(home.filePath("Tolvan/tolvan_vpn"));
    QFile file(home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    if (!file.open(QIODevice::WriteOnly)) return std::nullopt;
    file.write(prefs);
    file.close();
    const std::optional<double> time = startToFirstFrame(programPath, home.path());
    if (!time) return std::nullopt;
    times.push_back(*time);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int starts = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
  QTemporaryDir folder;
  const QString programPath = folder.isValid() ? placeProgram(folder.path()) : QString();
  if (programPath.isEmpty()) return 1;
  for (int keys : {0, 5'000, 50'000}) {
    const QByteArray prefs = prefsWithKeys(keys);
    const std::optional<double> empty = median(programPath, QByteArray(), starts);
    const std::optional<double> filled = empty ? median(programPath, prefs, starts) : std::nullopt;
    if (!filled) return 1;
    std::printf("first frame, %d keys (%lld bytes): %.0f ms; empty file: %.0f ms; ratio %.2f\n",
                keys, static_cast<long long>(prefs.size()), *filled, *empty, *filled / *empty);
    std::fflush(stdout);
  }
  return 0;
}
