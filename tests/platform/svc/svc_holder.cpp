// Installs a tunnel service that ends with its owner, reports the pids and
// waits to be killed: stands in for a service that crashes.

#include <unistd.h>

#include <cstdio>

#include "platform/svc/service_manager.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int error = 0;
  std::shared_ptr<tolvan::svc::KillOnCloseJob> job = tolvan::svc::KillOnCloseJob::create(error);
  if (!job) return 3;
  auto services = tolvan::svc::processServiceManager(argv[1], job);
  tolvan::svc::SpawnOptions spawn;
  spawn.argv = {"/bin/sh", "-c", "sleep 60 & exec sleep 61"};
  if (services->install("Holder$Test", spawn) != 0) return 4;
  std::printf("ready %d\n", static_cast<int>(job->watchdog()));
  std::fflush(stdout);
  for (;;) ::pause();
}
