/*
 * Carries a termination signal out of its handler into the Qt event loop: the handler writes one
 * byte to a socket pair, and a notifier on the other end reads it and calls quit.
 */
#include "platform/sys/quit_signals.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

namespace tolvan::sys {

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here: wake the event loop.
  [[maybe_unused]] auto n = ::write(signalPipe[0], &byte, 1);
}
}  // namespace

void QuitOnTerminationSignals() {
  if (signalPipe[0] != -1) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier =
      new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char byte;
    [[maybe_unused]] auto n = ::read(signalPipe[1], &byte, 1);
    QCoreApplication::quit();
  });
  // Handlers go in last, when the pair and its notifier can already take the byte.
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

}  // namespace tolvan::sys
