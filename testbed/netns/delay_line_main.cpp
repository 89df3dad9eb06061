// tolvan_delay_line NS_A NS_B [--delay-ms N] [--loss P] [--reorder P]
//                   [--queue N] [--seed N] [--addr-a CIDR] [--addr-b CIDR]
// Joins two existing namespaces (by name, as `ip netns` lists them) through
// a delay line and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testbed/netns/delay_line.h"

namespace {
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}
}  // namespace

int main(int argc, char** argv) {
  using tolvan::testbed::DelayLineOptions;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s NS_A NS_B [--delay-ms N] [--loss P] [--reorder P] "
                 "[--queue N] [--seed N] [--addr-a CIDR] [--addr-b CIDR]\n",
                 argv[0]);
    return 2;
  }
  DelayLineOptions o;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--delay-ms")
      o.delay = std::chrono::microseconds(long(std::atof(v.c_str()) * 1000));
    else if (k == "--loss")
      o.loss = std::atof(v.c_str());
    else if (k == "--reorder")
      o.reorder = std::atof(v.c_str());
    else if (k == "--queue")
      o.queueLimit = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--seed")
      o.seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--addr-a")
      o.addressA = v;
    else if (k == "--addr-b")
      o.addressB = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  auto a = tolvan::testbed::NetNamespace::open(argv[1]);
  auto b = tolvan::testbed::NetNamespace::open(argv[2]);
  if (!a || !b) {
    std::fprintf(stderr, "no such namespace\n");
    return 1;
  }
  tolvan::testbed::DelayLine line(*a, *b, o);
  if (!line.ok()) {
    std::fprintf(stderr, "%s\n", line.error().c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("forwarded %llu lost %llu\n", (unsigned long long)line.forwarded(),
              (unsigned long long)line.lost());
  return 0;
}
