#pragma once

// The split road's bed with the service in the client namespace, started as
// its unit starts it (unit_service.h), in the test's own machine folders
// (OWN_MACHINE_FOLDERS: /run/tolvan-vpnd, /var/lib/TolvanVPN and the rest
// are empty ones of its own, so the unit's paths are used as they are). The
// road: a connect through the service's socket with an app route for curl,
// and curl run as another user, whose flow the route sends to exit 7.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/service_socket.h"
#include "platform/channels/socket_channel_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/split_dns_bed.h"
#include "tests/e2e/unit_service.h"

namespace orvix::e2e {

class ServiceRouteBed : public SplitDNSBed {
 protected:
  void SetUp() override {
    if (!ownMachineFolders())
      GTEST_SKIP() << "the service would use the machine's folders: run it under CTest";
    SplitDNSBed::SetUp();
  }
  void TearDown() override {
    service_.stop();
    SplitDNSBed::TearDown();
  }

  // Whether the test's main mounted folders of its own over the service's
  // (its socket folder among them).
  static bool ownMachineFolders() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
      if (line.find(" /run/tolvan-vpnd ") != std::string::npos) return true;
    return false;
  }

  // Connects through the service with curl's app route to exit 7, and
  // checks that curl of another user leaves there, named by the hook.
  void routeAnotherUsersProgram() {
    namespace fs = std::filesystem;
    using tolvan::channels::EncodableMap;
    using tolvan::channels::EncodableValue;
    using tolvan::channels::MethodResponse;
    constexpr const char* kOrvix = "app.tolvanvpn/orvix";
    tolvan::channels::EventLoopMessenger local;
    tolvan::channels::SocketChannelClient client(tolvan::channels::ServiceSocketPath(),
                                                 tolvan::channels::ServiceChannels(), local);
    ASSERT_TRUE(client.connected()) << service_.log();
    const std::string curlPath = fs::canonical("/usr/bin/curl").string();
    EncodableMap routes{{EncodableValue(curlPath), EncodableValue("7")}};
    EncodableMap args{{EncodableValue("profile"), EncodableValue(testNode_->envelope)},
                      {EncodableValue("trust_roots"), EncodableValue(testNode_->roots)},
                      {EncodableValue("seed"), EncodableValue(testNode_->seedBase64())},
                      {EncodableValue("app_routes"), EncodableValue(routes)}};
    const auto connected = service_.call(client, kOrvix, "connect", EncodableValue(args));
    ASSERT_EQ(connected.kind, MethodResponse::Kind::success)
        << connected.code << " " << connected.message.value_or("") << "\n"
        << service_.log() << testNode_->sshd->log();

    tolvan::test::Background reporter(*node_, {"python3", "-c", tolvan::test::kPeerReporter});
    // curl as a user of its own, as a desktop user's program runs.
    std::string seen;
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      seen.clear();
      client_->run({"setpriv", "--reuid=47011", "--regid=47011", "--clear-groups", "--", "curl",
                    "-s", "--noproxy", "*", "--max-time", "15", "telnet://203.0.113.1:7008"},
                   &seen);
      return !seen.empty();
    })) << service_.log();
    const auto status = service_.call(client, kOrvix, "appRoutesStatus");
    const std::string* text =
        status.kind == MethodResponse::Kind::success ? status.result.getIf<std::string>() : nullptr;
    EXPECT_EQ(seen, "203.0.113.7") << "the flow left by the plan's exit, not its app's: "
                                   << (text ? *text : status.message.value_or("")) << "\n"
                                   << service_.log();
    ASSERT_NE(text, nullptr) << status.code << " " << status.message.value_or("");
    EXPECT_NE(text->find(" hinted=1 direct=0 fallback=0"), std::string::npos) << *text;
    // Named from the hook's record, not by a walk over every process.
    EXPECT_GE(tolvan::test::bpfLinksOf(service_.pid()), 1)
        << "the socket-creation hook is not set: app routes walk every process";

    const auto stopped = service_.call(client, kOrvix, "disconnect");
    EXPECT_EQ(stopped.kind, MethodResponse::Kind::success)
        << stopped.code << " " << stopped.message.value_or("");
  }

  tolvan::test::UnitService service_;
};

}  // namespace orvix::e2e
