#pragma once

// A started program that dies by a signal is reported, with the signal and
// the last of what it printed; a test's report fails the case it dies in. A road that only reads the
// screen, or quits the program at its end, would otherwise pass over a
// crash: the program's windows go, the screen turns black, and a later wait
// is blamed, or nothing at all.

#include <QByteArray>
#include <QProcess>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace tolvan::program {

// The last bytes a process printed, kept as they come without taking them
// from whoever reads the process.
struct OutputTail {
  static constexpr qsizetype kKeep = 16 * 1024;
  QByteArray text;
  QByteArray pending;  // what was unread at the last look

  // `unread` is all the process holds unread now: what was unread before
  // and is still there is not kept twice.
  void see(const QByteArray& unread) {
    const qsizetype fresh = !pending.isEmpty() && unread.startsWith(pending) ? pending.size() : 0;
    text += unread.mid(fresh);
    if (text.size() > kKeep) text.remove(0, text.size() - kKeep);
    pending = unread;
  }
};

// Watches `process` from its next start on: a death by any signal but
// SIGKILL (the test's own: QProcess::kill, and its destructor's for a
// process still running) is handed to `report`. Each start
// keeps a fresh tail; watching a process twice changes nothing.
inline void watchForCrash(QProcess& process, std::function<void(const std::string&)> report,
                          const char* what = "the program") {
  static constexpr const char* kWatched = "tolvan.crashWatched";
  if (process.property(kWatched).toBool()) return;
  process.setProperty(kWatched, true);
  auto tail = std::make_shared<OutputTail>();
  QProcess* p = &process;
  QObject::connect(p, &QProcess::started, p, [tail] { *tail = OutputTail{}; });
  QObject::connect(p, &QProcess::readyRead, p, [p, tail] { tail->see(p->peek(p->bytesAvailable())); });
  const std::string name = what;
  QObject::connect(p, &QProcess::finished, p, [p, tail, name, report](int code, QProcess::ExitStatus status) {
    if (status != QProcess::CrashExit || code == SIGKILL) return;
    tail->see(p->peek(p->bytesAvailable()));
    const char* abbrev = ::sigabbrev_np(code);
    report(name + " died by signal " + std::to_string(code) + " (SIG" + (abbrev ? abbrev : "?") +
           ", " + ::strsignal(code) + "); the last it printed:\n" + tail->text.toStdString());
  });
}

}  // namespace tolvan::program
