// Start to first frame of the real program, offscreen, with a preferences
// file of 0, 5,000 and 50,000 keys, each against an empty file measured in
// the same run. The time runs from starting the process to the app's
// first-frame line; the median of a few starts is printed.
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
#include <string>
#include <vector>

namespace {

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

// Milliseconds from starting the program to its first frame, or -1.
double startToFirstFrame(const QString& home) {
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_DATA_HOME", home);
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer clock;
  clock.start();
  program.start(TOLVAN_PROGRAM, {});
  QByteArray output;
  double elapsed = -1;
  while (clock.elapsed() < 300'000 && program.state() != QProcess::NotRunning) {
    program.waitForReadyRead(5);
    output += program.readAll();
    if (output.contains("[STARTUP] first frame after")) {
      elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e6;
      break;
    }
  }
  program.terminate();
  if (!program.waitForFinished(10'000)) {
    program.kill();
    program.waitForFinished();
  }
  if (elapsed < 0) std::fprintf(stderr, "no first frame:\n%s\n", output.constData());
  return elapsed;
}

double median(const QByteArray& prefs, int starts) {
  std::vector<double> times;
  for (int i = 0; i < starts; ++i) {
    QTemporaryDir home;
    QDir().mkpath(home.filePath("Tolvan/tolvan_vpn"));
    QFile file(home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    if (!file.open(QIODevice::WriteOnly)) return -1;
    file.write(prefs);
    file.close();
    times.push_back(startToFirstFrame(home.path()));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int starts = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
  for (int keys : {0, 5'000, 50'000}) {
    const QByteArray prefs = prefsWithKeys(keys);
    const double empty = median(QByteArray(), starts);
    const double filled = median(prefs, starts);
    std::printf("first frame, %d keys (%lld bytes): %.0f ms; empty file: %.0f ms; ratio %.2f\n",
                keys, static_cast<long long>(prefs.size()), filled, empty, filled / empty);
    std::fflush(stdout);
  }
  return 0;
}
