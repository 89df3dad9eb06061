// Arms a reconnect hold in its own network namespace, says so on stdout and
// waits to be killed: the kill test checks that the kernel drops its rules.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "service/netctl/reconnect_hold.h"

int main() {
  tolvan::service::ReconnectHold hold;
  std::string step;
  const int error = hold.ArmHold({}, 120000, 1, false, step);
  std::printf("%s\n", error == 0 ? "armed" : ("refused: " + step).c_str());
  std::fflush(stdout);
  for (;;) pause();
}
