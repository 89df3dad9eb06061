// A watched process's death by a signal is reported with the signal and the
// last it printed, once; a clean end, a failing exit and the test's own kill
// are not.

#include "tests/app/program/crash_watch.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QProcess>
#include <string>
#include <vector>

namespace tolvan::program {
namespace {

struct Ended {
  std::vector<std::string> reports;
};

// Runs `script` under sh, watched, reading it as a road reads the program.
Ended run(const QString& script, bool killIt = false) {
  Ended ended;
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  watchForCrash(p, [&](const std::string& m) { ended.reports.push_back(m); });
  p.start("sh", {"-c", script});
  EXPECT_TRUE(p.waitForStarted(10000));
  QByteArray read;
  if (killIt) {
    while (!read.contains("ready") && p.waitForReadyRead(10000)) read += p.readAll();
    p.kill();
  }
  while (p.state() != QProcess::NotRunning) {
    p.waitForReadyRead(100);
    read += p.readAll();
  }
  return ended;
}

TEST(CrashWatch, ADeathByASignalIsReportedWithItsSignalAndLastOutput) {
  for (const auto& [signal, name] : std::vector<std::pair<const char*, const char*>>{
           {"SEGV", "SIGSEGV"}, {"ABRT", "SIGABRT"}, {"TERM", "SIGTERM"}}) {
    const Ended ended = run(QString("echo first line; echo last words; kill -%1 $$").arg(signal));
    ASSERT_EQ(ended.reports.size(), 1u) << name;
    EXPECT_NE(ended.reports[0].find(name), std::string::npos) << ended.reports[0];
    // What the reader had already taken is in the tail too.
    EXPECT_NE(ended.reports[0].find("first line\nlast words"), std::string::npos)
        << ended.reports[0];
  }
}

TEST(CrashWatch, AnEndThatIsNoCrashIsNotReported) {
  EXPECT_TRUE(run("echo fine").reports.empty());
  EXPECT_TRUE(run("echo no; exit 3").reports.empty());
  // The test's own kill.
  EXPECT_TRUE(run("echo ready; sleep 30", true).reports.empty());
}

TEST(CrashWatch, AProcessDestroyedAfterItCrashedUnseenIsReported) {
  std::vector<std::string> reports;
  {
    QProcess p;
    watchForCrash(p, [&](const std::string& m) { reports.push_back(m); });
    p.start("sh", {"-c", "kill -BUS $$"});
    ASSERT_TRUE(p.waitForStarted(10000));
    // Dead, not reaped: nobody waited on it, so its QProcess's destructor reaps it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, p.processId(), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(info.si_status, SIGBUS);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("SIGBUS"), std::string::npos) << reports[0];
}

TEST(CrashWatch, TheTailSkipsWhatWasStillUnreadAtTheLastLook) {
  OutputTail tail;
  tail.see("a\n");
  tail.see("a\nb\n");  // not read in between
  tail.see("c\n");     // read in between
  EXPECT_EQ(tail.text, "a\nb\nc\n");
}

}  // namespace
}  // namespace tolvan::program
