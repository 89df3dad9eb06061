#pragma once

// A resolver-service stand-in on a private bus, for tests of what takes DNS
// servers per link (fake_resolved.h).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/netcfg/fake_resolved.h"

extern char** environ;

namespace tolvan::netcfg {

// A dbus-daemon of our own on a socket in `dir`, with the resolver stand-in
// on it unless `serve` is false; both stop with the object.
class PrivateResolved {
 public:
  PrivateResolved(const std::filesystem::path& dir, const fake_resolved_config& config,
                  bool serve = true)
      : config_(config) {
    const auto socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    const std::string configArg = "--config-file=" + (dir / "bus.conf").string();
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"),
                               const_cast<char*>(configArg.c_str()), const_cast<char*>("--nofork"),
                               const_cast<char*>("--nopidfile"), nullptr};
    if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) {
      daemon_ = -1;
      return;
    }
    // Up to a minute each for the bus and the stand-in: a loaded machine
    // starts them late, and only a fault takes that long.
    for (int i = 0; i < 6000 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    busUp_ = std::filesystem::exists(socket);
    if (!serve) return;
    // The socket's file shows before the bus listens on it: a start the bus
    // refused is tried again.
    server_ = std::thread([this] {
      for (int i = 0; i < 600 && !__atomic_load_n(&stop_, __ATOMIC_SEQ_CST); ++i) {
        const int r = fake_resolved_serve(address_.c_str(), &config_, &ready_, &stop_);
        if (r >= 0 || __atomic_load_n(&ready_, __ATOMIC_SEQ_CST)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    for (int i = 0; i < 6000 && !__atomic_load_n(&ready_, __ATOMIC_SEQ_CST); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateResolved() {
    __atomic_store_n(&stop_, 1, __ATOMIC_SEQ_CST);
    if (server_.joinable()) server_.join();
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }
  bool ready() const { return __atomic_load_n(&ready_, __ATOMIC_SEQ_CST) != 0; }
  bool busUp() const { return busUp_; }
  int flushes() const { return __atomic_load_n(&config_.flushes, __ATOMIC_SEQ_CST); }
  const std::string& address() const { return address_; }

 private:
  fake_resolved_config config_;
  std::string address_;
  pid_t daemon_ = -1;
  bool busUp_ = false;
  std::thread server_;
  volatile int ready_ = 0;
  volatile int stop_ = 0;
};

}  // namespace tolvan::netcfg
