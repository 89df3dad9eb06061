// One instance per user: the lock and the hand-over of a later launch's
// arguments, in one process with two instances.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTest>
#include <future>

#include "platform/sys/single_instance.h"

namespace tolvan::sys {
namespace {

TEST(SingleInstance, TheSecondHandsItsExactArgumentsToTheFirst) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string folder = dir.path().toStdString();
  // Both objects live in one process, so the lock has to tell two holders apart even there.
  SingleInstance first(folder), second(folder);
  std::string error;
  ASSERT_EQ(first.acquire(error), SingleInstance::Role::first) << error;
  ASSERT_EQ(second.acquire(error), SingleInstance::Role::second);

  // A space, an empty argument, quotes and non-ASCII text would be lost or changed if the list
  // were joined and split again on its way.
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
  // Connecting to a socket file needs write permission on Linux, so mode 0600 keeps other ordinary
  // users out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Keeps this thread's event loop running until the arguments arrive. delivered.get() blocks the
  // thread, so it comes afterwards.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 10000));
  EXPECT_TRUE(delivered.get());
  EXPECT_EQ(received, std::vector<std::vector<std::string>>{args});
}

TEST(SingleInstance, TheLockEndsWithTheFirstInstance) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::string error;
  {
    // Lives just to the closing brace. Its destructor has to give up the lock, or the next
    // instance would come out as second.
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
  // Made with 0755 beforehand, so the 0700 found below shows that an existing folder is tightened.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  std::string error;
  EXPECT_EQ(userRuntimeFolder("tolvan-vpn", error), path) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Giving a folder away needs root. The refusal shows as an empty path with the reason in error.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(userRuntimeFolder("tolvan-vpn", error), "");
  EXPECT_NE(error.find("is not a folder of this user"), std::string::npos) << error;
  qunsetenv("XDG_RUNTIME_DIR");
}

// Without XDG_RUNTIME_DIR (no logind) the folder lies in the user's own
// home: a folder another user made first in the shared temporary folder,
// where the runtime folder used to fall back, changes nothing.
TEST(SingleInstance, WithoutARuntimeFolderTheHomeHoldsItWhateverOthersMadeInTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another uid";
  constexpr uid_t kUser = 61401;
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ASSERT_EQ(::chown(home.path().toLocal8Bit().constData(), kUser, kUser), 0);
  const std::string squatted = "/tmp/runtime-" + std::to_string(kUser);
  ::mkdir(squatted.c_str(), 0777);
  ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  // The child reports through this pipe, because test checks made in it wouldn't reach the parent.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // A process that has fully given up root can't take it back, so the change of user happens in a
  // child and the later tests keep their rights.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The order matters: once setuid has dropped root, the two group calls would no longer be
    // permitted.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    std::string error;
    const std::string folder = userRuntimeFolder("tolvan-vpn", error);
    // The prefix makes a failure readable in the parent's comparison, where an empty string would
    // hide the reason.
    const std::string said = folder.empty() ? "error: " + error : folder;
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[512];
  // read returns 0 only when all write ends are closed. The parent closed its own copy above;
  // otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  ::rmdir(squatted.c_str());
  const std::string expected = home.path().toStdString() + "/.cache/tolvan-vpn-runtime/tolvan-vpn";
  EXPECT_EQ(said, expected);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tolvan::sys
