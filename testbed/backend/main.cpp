// testbed_backend --port <n|0> --state <folder> [--host 127.0.0.1] [--account
// default|home|reminders|recurring] [--speed-point <IPv4 address[@netns]|auto>]...
// [--name <DNS name>]...

#include <pthread.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "testbed/backend/backend.h"
#include "testbed/backend/cheap_compression.h"

int main(int argc, char** argv) {
  // SIGTERM and SIGINT end the server from a thread of its own: stopping it
  // is not safe inside a signal handler. Blocked before any thread starts, so
  // that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::string host = "127.0.0.1";
  std::string state;
  int port = 0;
  std::string preset = "default";
  std::vector<std::string> speedPoints;
  std::vector<std::string> names;  // more names for the certificate
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port")
      port = std::stoi(argv[i + 1]);
    else if (flag == "--state")
      state = argv[i + 1];
    else if (flag == "--host")
      host = argv[i + 1];
    else if (flag == "--account")
      preset = argv[i + 1];
    else if (flag == "--speed-point")
      speedPoints.push_back(argv[i + 1]);
    else if (flag == "--name")
      names.push_back(argv[i + 1]);
    else {
      std::cerr << "unknown argument " << flag << "\n";
      return 2;
    }
  }
  if (state.empty() || (preset != "default" && preset != "home" && preset != "reminders" &&
                        preset != "recurring")) {
    std::cerr << "usage: testbed_backend --port <n|0> --state <folder> [--host <address>]"
                 " [--account default|home|reminders|recurring]\n";
    return 2;
  }
  namespace fs = std::filesystem;
  try {
    const tolvan::testbed::BackendKeys keys = tolvan::testbed::loadOrMakeKeys(state, host, names);
    tolvan::testbed::Json account =
        preset == "home"        ? tolvan::testbed::Backend::homeAccount(std::time(nullptr))
        : preset == "reminders" ? tolvan::testbed::Backend::reminderAccount(std::time(nullptr))
        : preset == "recurring" ? tolvan::testbed::Backend::recurringAccount(std::time(nullptr))
                                : tolvan::testbed::Backend::defaultAccount();
    const fs::path accountFile = fs::path(state) / "account.json";
    if (fs::exists(accountFile)) {
      std::ifstream in(accountFile);
      account = tolvan::testbed::Json::parse(in);
    }
    tolvan::testbed::Backend backend(std::move(account), keys);
    backend.startSpeedPoints(speedPoints, state);
    backend.setReleaseFolder((fs::path(state) / "releases").string());
    httplib::SSLServer server(keys.certPath.c_str(), keys.keyPath.c_str());
    if (!server.is_valid()) {
      std::cerr << "TLS set-up failed\n";
      return 1;
    }
    server.set_keep_alive_max_count(100);
    // Answers go out whole at once: no 40 ms wait for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    // Every method and path goes to the one route table. Handlers, not the
    // pre-routing hook: that one runs before the body has been read.
    const auto all = [&](const httplib::Request& req, httplib::Response& res) {
      backend.handle(req, res);
      tolvan::testbed::compressCheaply(req, res);
    };
    server.Get(".*", all);
    server.Post(".*", all);
    server.Put(".*", all);
    server.Patch(".*", all);
    server.Delete(".*", all);
    const int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
      std::cerr << "cannot listen on " << host << ":" << port << "\n";
      return 1;
    }
    {
      const fs::path tmp = fs::path(state) / "port.tmp";
      std::ofstream(tmp) << bound << "\n";
      fs::rename(tmp, fs::path(state) / "port");
    }
    std::thread stopper([&] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      server.stop();
    });
    stopper.detach();
    std::cout << "listening on https://" << host << ":" << bound << std::endl;
    server.listen_after_bind();
  } catch (const std::exception& e) {
    std::cerr << "testbed backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
