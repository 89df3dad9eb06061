// tun2socks: the adapter of the SOCKS5 engines (see tun2socks.h). Runs
// until SIGTERM or SIGINT; the log lines go to standard error, which the
// service points at tun2socks.log.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "service/tun2socks/tun2socks.h"

namespace {

using tolvan::service::tun2socks::LogLevel;

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    default:
      return "error";
  }
}

void writeLine(LogLevel level, const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
  std::fprintf(stderr, "%s [%s] %s\n", stamp, levelName(level), text.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvan::service::tun2socks;
  Options options;
  std::string error;
  if (!ParseArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::fprintf(stderr,
                 "tun2socks: %s\nusage: tun2socks -device tun://NAME -proxy "
                 "socks5://HOST:PORT [-loglevel debug|info|warn|error|silent] [-mtu N]\n",
                 error.c_str());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Blocked before any thread starts, so that only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const LogLevel threshold = options.logLevel;
  // Never destroyed: relays that outlive the stop may still use it.
  auto* program = new Tun2Socks(options, [threshold](LogLevel level, const std::string& text) {
    if (level >= threshold && threshold != LogLevel::silent) writeLine(level, text);
  });
  if (!program->Start()) return 1;
  int received = 0;
  sigwait(&signals, &received);
  program->Stop();
  ::_exit(0);
}
