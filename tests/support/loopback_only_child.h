#pragma once

// A test that must see the network fail the way it fails where nothing
// answers (a name that does not resolve, an address that cannot be reached)
// runs again in a child process inside a network namespace of its own with
// only loopback: there the lookup fails on this machine instead of asking
// the system's resolver. The parent checks the child's result.
//
//   TEST_F(Suite, Case) {
//     if (!test::inLoopbackOnlyChild()) return test::runInLoopbackOnlyChild();
//     ... the case itself ...
//   }

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <unistd.h>

#include "tests/support/wait_until.h"

namespace tolvan::test {

inline constexpr char kLoopbackOnlyChild[] = "TOLVAN_TEST_LOOPBACK_ONLY_CHILD";

inline bool inLoopbackOnlyChild() { return qEnvironmentVariableIsSet(kLoopbackOnlyChild); }

inline void runInLoopbackOnlyChild() {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString name = QString::fromUtf8(info->test_suite_name()) + QLatin1Char('.') +
                       QString::fromUtf8(info->name());
  QStringList args{QStringLiteral("--net"), QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("ip link set lo up && exec \"$0\" \"$@\""),
                   QCoreApplication::applicationFilePath(),
                   QStringLiteral("--gtest_filter=") + name};
  for (const QString& arg : QCoreApplication::arguments().mid(1))
    if (arg.startsWith(QLatin1String("--tolvan-main="))) args << arg;
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kLoopbackOnlyChild), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QStringLiteral("unshare"), args);
  const int limit = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kEventDeadline).count());
  const bool ended = child.waitForFinished(limit);
  const std::string output = child.readAll().toStdString();
  ASSERT_TRUE(ended) << "the loopback-only run did not end:\n" << output;
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(child.exitCode(), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace tolvan::test
