// A namespace's own /etc entries: what commands run inside it see, gone
// with the namespace, and those of a run that died gone with the next
// namespace made.

#include "testbed/netns/netns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolvan::testbed {
namespace {

namespace fs = std::filesystem;

TEST(NetNamespaceEtcTest, EntriesAreSeenInsideAndRemovedWithTheNamespaceOrAfterACrash) {
  if (!haveNetAdmin()) GTEST_SKIP() << "needs root";
  fs::path folder;
  {
    NetNamespace ns("etc");
    ASSERT_TRUE(ns.ok());
    folder = ns.etcFolder();
    std::ofstream(folder / "hostname") << "etc-probe\n";
    std::string seen;
    ASSERT_EQ(ns.run({"cat", "/etc/hostname"}, &seen), 0);
    EXPECT_EQ(seen, "etc-probe\n");
  }
  EXPECT_FALSE(fs::exists(folder));

  // The entries of a process that is gone, as a killed test leaves them.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path stale = "/etc/netns/tolvan-t-" + std::to_string(gone) + "-etc";
  fs::create_directories(stale);
  NetNamespace next("etc2");
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace tolvan::testbed
