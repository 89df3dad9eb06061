// One instance per user: the lock and the hand-over of a later launch's
// arguments, in one process with two instances.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <QTest>
#include <future>

#include "platform/sys/single_instance.h"

namespace tolvan::sys {
namespace {

// Two SingleInstance objects on one folder stand in for two launches: acquire decides the role,
// and the second's handOver reaches the callback the first gave to listen. The other tests check
// that the role is free again once its holder is destroyed, and which runtime folder is accepted.
TEST(SingleInstance, TheSecondHandsItsExactArgumentsToTheFirst) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string folder = dir.path().toStdString();
  SingleInstance first(folder), second(folder);
  std::string error;
  ASSERT_EQ(first.acquire(error), SingleInstance::Role::first) << error;
  ASSERT_EQ(second.acquire(error), SingleInstance::Role::second);

  // A space, an empty string, UTF-8 bytes and quotes would show any joining, splitting or
  // re-encoding: three arguments must arrive as the same three.
  const std::vector<std::string> args = {"tolvan://gift/a b", "", "caf\xc3\xa9 \"q\""};
  // Handed over before the first listens: the second waits for it.
  auto delivered = std::async(std::launch::async, [&] { return second.handOver(args); });
  // Gives the other thread time to begin its hand-over while nothing listens yet.
  QTest::qWait(250);
  std::vector<std::vector<std::string>> received;
  ASSERT_TRUE(
      first.listen([&](std::vector<std::string> a) { received.push_back(std::move(a)); }, error))
      << error;
  struct stat st {};
  ASSERT_EQ(::stat(first.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Waiting this way keeps the thread's events running; get() blocks the thread, so it comes after
  // the arrival.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 10000));
  EXPECT_TRUE(delivered.get());
  EXPECT_EQ(received, std::vector<std::vector<std::string>>{args});
}

TEST(SingleInstance, TheLockEndsWithTheFirstInstance) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::string error;
  {
    // The inner scope destroys the holder before the next one asks.
    SingleInstance first(dir.path().toStdString());
    ASSERT_EQ(first.acquire(error), SingleInstance::Role::first);
  }
  SingleInstance next(dir.path().toStdString());
  EXPECT_EQ(next.acquire(error), SingleInstance::Role::first);
}

TEST(SingleInstance, TheRuntimeFolderIsMadePrivateAndAForeignOneRefused) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  const std::string path = runtime.path().toStdString() + "/tolvan-vpn";
  // Starts with read and search bits for others, so the 0700 below shows that an existing folder
  // is tightened, not just accepted.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  std::string error;
  EXPECT_EQ(userRuntimeFolder("tolvan-vpn", error), path) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // An empty path is the refusal, and the reason comes in `error`.
  EXPECT_EQ(userRuntimeFolder("tolvan-vpn", error), "");
  EXPECT_NE(error.find("is not a folder of this user"), std::string::npos) << error;
  qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tolvan::sys
