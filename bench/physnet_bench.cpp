// The cost of protecting a carrier socket during a burst of dials: through
// the per-destination cache, against asking the kernel for the route to the
// destination for every socket (what a dial would cost without the cache).
// Reads this machine's real tables. Prints one ratio line.

#include <arpa/inet.h>
#include <netinet/in.h>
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

  // A documentation address: looked up, never dialled.
  sockaddr_in node{};
  node.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &node.sin_addr);
  const tolvan::netcfg::IpBytes address = {192, 0, 2, 1};
  const double uncached = nanosPerRun(
      [&] {
        const auto route = tolvan::netcfg::bestRouteAvoiding(*net, address, 0);
        sink += route.value.interfaceIndex;
        if (route.ok()) {
          const int index = static_cast<int>(route.value.interfaceIndex);
          setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index);
        }
      },
      runs);
  physnet::physicalProtect protector(0, net);
  const double memoised = nanosPerRun(
      [&] { sink += protector.Protect(fd, reinterpret_cast<const sockaddr&>(node)) ? 1 : 0; },
      runs);
  ::close(fd);

  std::printf(
      "physnet protect: cached %.0f ns, route lookup per socket %.0f ns, ratio %.1fx (%u)\n",
      memoised, uncached, uncached / memoised, sink % 2);
  return 0;
}
