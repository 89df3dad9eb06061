// The cost of protecting a carrier socket during a burst of dials: through
// the one-second memo, against reading the routing table and the links for
// every socket (what a dial would cost without the memo). Reads this
// machine's real tables. Prints one ratio line.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/physnet/physical_protect.h"

using namespace orvix;

namespace {

template <typename Fn>
double nanosPerRun(Fn fn, int runs) {
  fn();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 2000;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto net = tolvan::netcfg::systemNetConfig();
  uint32_t sink = 0;

  const double uncached = nanosPerRun(
      [&] {
        const auto choice = winpolicy::PhysicalInterface(physnet::defaultRoutes(*net), 0);
        sink += choice.index;
        if (choice.ok) {
          const int index = static_cast<int>(choice.index);
          setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index);
        }
      },
      runs);
  physnet::physicalProtect protector(0, net);
  const double memoised = nanosPerRun([&] { sink += protector.Protect(fd) ? 1 : 0; }, runs);
  ::close(fd);

  std::printf(
      "physnet protect: memoised %.0f ns, table read per socket %.0f ns, ratio %.1fx (%u)\n",
      memoised, uncached, uncached / memoised, sink % 2);
  return 0;
}
