#pragma once

// The bed of the in-tunnel DNS roads: namespaces `client` and `node`, the
// test node under sshd forwarding its DNS service to dnsmasq in `node`, and
// the core loaded with dlopen and started with a signed routing plan. dig is
// the client's resolver and curl its program.
//
// With a home network, the client's physical side is a router namespace
// (192.168.77.1, routing on to the node) with a dnsmasq of its own for the
// local names, as a home router has.

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/driver/orvix_core_library.h"
#include "testbed/netns/netns.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/signed_node.h"
#include "tests/e2e/tunnel_protocols.h"
#include "tests/support/wait_until.h"

namespace orvix::e2e {

inline constexpr const char* kSplitAdapter = "tvsplit0";
// The plan: one tunnel rule (by name to the node), one direct, one block.
inline constexpr const char* kSplitPlan = R"({"revision":7,"entry_service_id":"svc-entry","rules":[
  {"domains":["routed.example"],"destination":"svc-exit"},
  {"domains":["direct.example"],"destination":"direct"},
  {"domains":["blocked.example"],"destination":"block"}],"others":"svc-entry"})";
// The node's names: dnsmasq there holds ".example" and ".test" locally, so a
// name it lacks gets NXDOMAIN.
inline constexpr const char* kSplitHosts =
    "10.97.0.1 www.routed.example\n10.97.0.1 web.example\n10.78.0.2 www.direct.example\n"
    "10.97.0.9 blocked.example\n10.97.0.3 www.corp.test\n";

class SplitDNSBed : public ::testing::Test {
 protected:
  // `routing` is the plan the node signs; empty for none.
  explicit SplitDNSBed(bool homeNetwork = false, std::string routing = kSplitPlan)
      : homeNetwork_(homeNetwork), routing_(std::move(routing)) {}

  void SetUp() override {
    // An owned id is admitted once per process.
    static int runs = 0;
    char id[33];
    std::snprintf(id, sizeof id, "5d5d5d5d5d5d5d5d5d5d5d5d5d5d%04x", ++runs);
    operation_ = id;
    if (!tolvan::ssh::test::NodeSshd::available() || !tolvan::testbed::haveNetAdmin() ||
        ::access("/usr/sbin/dnsmasq", X_OK) != 0 || ::access("/usr/bin/dig", X_OK) != 0)
      GTEST_SKIP() << "needs root, sshd, /dev/net/tun, dnsmasq and dig";
    client_ = std::make_unique<tolvan::testbed::NetNamespace>("scli");
    node_ = std::make_unique<tolvan::testbed::NetNamespace>("snod");
    ASSERT_TRUE(client_->ok() && node_->ok());
    ASSERT_NO_FATAL_FAILURE(homeNetwork_ ? wireThroughHome() : wireDirect());
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.97.0.1/32", "dev", "lo"},
             {"ip", "addr", "add", "203.0.113.1/32", "dev", "lo"},
             {"ip", "addr", "add", "203.0.113.7/32", "dev", "lo"},
             {"ip", "addr", "add", "10.78.0.2/24", "dev", "veth1"},
             {"ip", "link", "set", "veth1", "up"}})
      ASSERT_EQ(node_->run(cmd), 0);
    if (homeNetwork_) {
      ASSERT_EQ(node_->run({"ip", "route", "add", "192.168.77.0/24", "via", "10.78.0.1"}), 0);
    }
    dir_ = std::filesystem::temp_directory_path() / ("split-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "index.html") << "routed page\n";
    std::ofstream(dir_ / "hosts") << kSplitHosts;
    dnsmasq_ = dnsmasq(*node_, "127.0.0.1", "hosts", "dnsmasq.log", {"example", "test"});
    const bool v2 = protocol_.needsOrvix2();
    testNode_ = std::make_unique<tolvan::test::SignedNode>(
        ORVIX_NODE_PATH, *node_, "10.78.0.2",
        tolvan::test::SignedNode::Extras{
            .exec = v2 ? ORVIX_NODE_PATH : "",
            .execArguments = v2 ? std::vector<std::string>{"--orvix2"} : std::vector<std::string>{},
            .routing = routing_,
            .nodeConfig = "dns_service=127.0.0.1:53\n"
                          "exit_hints=7@203.0.113.7\n"});
    library_ = std::make_unique<tolvan::service::OrvixCoreLibrary>(
        std::filesystem::path(ORVIX_CORE_PATH).parent_path());
    std::string error;
    ASSERT_TRUE(library_->LoadOrvixCore(error)) << error;
  }
  void TearDown() override {
    if (library_ && library_->loaded()) reply(core().OrvixStopOwned(operation_.c_str()));
    testNode_.reset();
    dnsmasq_.reset();
    homeDnsmasq_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const tolvan::service::OrvixCoreExports& core() const { return library_->exports(); }
  std::string reply(char* text) const {
    std::string out = text ? text : "";
    core().OrvixFreeString(text);
    return out;
  }
  // dig's answer section with its comments, asked of `server`.
  std::string dig(const std::string& name, const std::string& type,
                  const std::vector<std::string>& extra = {},
                  const std::string& server = "10.203.0.1") const {
    std::vector<std::string> args = {"dig",    "@" + server, "+time=5",  "+tries=2",
                                     "+noall", "+answer",    "+comments"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {name, type});
    std::string out;
    client_->run(args, &out);
    return out;
  }
  std::string digShort(const std::string& name, const std::string& type = "A") const {
    std::string out;
    client_->run({"dig", "@10.203.0.1", "+time=5", "+tries=2", "+short", name, type}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string curl(const std::vector<std::string>& extra, int* rc = nullptr) const {
    std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "--max-time", "15"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    const int code = client_->run(args, &out);
    if (rc) *rc = code;
    return out;
  }
  // A file the bed wrote or a server logged, under the bed's folder.
  std::string readBedFile(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The signed features that start `protocol_`.
  std::string protocolFeatures() const {
    if (protocol_.features.empty()) return "";
    return orvix::tunnel::testing::signedFeatures(testNode_->root, "root-1", tolvan::test::kDevice,
                                                  protocol_.features);
  }
  // The name the tunnel's carrier gives its protocol for `protocol_`.
  std::string protocolName() const { return protocol_.protocol; }

  // Starts the core in the client namespace with `features`; `inClient`
  // runs first on the thread that starts it, whose namespaces the core's
  // threads inherit.
  void start(const std::string& features = "", const std::function<void()>& inClient = nullptr) {
    std::string prepared, started;
    const std::string seed = testNode_->seedBase64();
    client_->enter([&] {
      if (inClient) inClient();
      prepared = reply(core().OrvixPrepareStart(operation_.c_str(), features.c_str(), 0));
      started =
          reply(core().OrvixStartPrepared(operation_.c_str(), testNode_->envelope.c_str(),
                                          seed.c_str(), testNode_->roots.c_str(), kSplitAdapter));
    });
    ASSERT_EQ(prepared, "OK");
    ASSERT_EQ(started.rfind("OK carriers=10.78.0.2", 0), 0u)
        << started << "\n"
        << testNode_->sshd->log() << reply(core().OrvixDiagnostics());
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", kSplitAdapter, "mtu", "1280", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", kSplitAdapter},
             {"ip", "route", "add", "198.18.0.0/15", "dev", kSplitAdapter},
             {"ip", "route", "add", "10.97.0.0/16", "dev", kSplitAdapter}})
      ASSERT_EQ(client_->run(cmd), 0);
    ASSERT_TRUE(tolvan::test::waitUntil([&] { return !digShort("web.example").empty(); }))
        << reply(core().OrvixDiagnostics()) << testNode_->sshd->nodeLog();
  }

  // The home router's resolver on 192.168.77.1 with `hosts` (a file the
  // test wrote under the bed's folder), logging to "home.log"; returns once
  // it has read its names.
  void startHomeResolver(const std::string& hosts, const std::vector<std::string>& zones) {
    homeDnsmasq_ = dnsmasq(*home_, "192.168.77.1", hosts, "home.log", zones);
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return readBedFile("home.log").find(" names\n") != std::string::npos;
    })) << readBedFile("home.log");
  }

  std::unique_ptr<tolvan::testbed::NetNamespace> client_, node_, home_;
  std::unique_ptr<tolvan::test::Background> dnsmasq_, homeDnsmasq_;
  std::unique_ptr<tolvan::test::SignedNode> testNode_;
  std::unique_ptr<tolvan::service::OrvixCoreLibrary> library_;
  std::filesystem::path dir_;
  std::string operation_;
  // v1 unless a test's constructor sets another.
  tolvan::test::TunnelProtocol protocol_ = tolvan::test::kTunnelProtocols[0];

 private:
  std::unique_ptr<tolvan::test::Background> dnsmasq(const tolvan::testbed::NetNamespace& ns,
                                                    const std::string& address,
                                                    const std::string& hosts,
                                                    const std::string& log,
                                                    const std::vector<std::string>& zones) {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--addn-hosts=" + (dir_ / hosts).string(),
                                     "--listen-address=" + address,
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--user=root",
                                     "--pid-file=",
                                     "--log-queries",
                                     "--log-facility=" + (dir_ / log).string()};
    for (const auto& zone : zones) args.push_back("--local=/" + zone + "/");
    return std::make_unique<tolvan::test::Background>(ns, std::move(args));
  }
  void wireDirect() {
    ASSERT_EQ(client_->veth("veth0", *node_, "veth1"), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.78.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "route", "add", "default", "via", "10.78.0.2"}})
      ASSERT_EQ(client_->run(cmd), 0);
  }
  void wireThroughHome() {
    home_ = std::make_unique<tolvan::testbed::NetNamespace>("shom");
    ASSERT_TRUE(home_->ok());
    ASSERT_EQ(client_->veth("veth0", *home_, "lan1"), 0);
    ASSERT_EQ(home_->veth("wan0", *node_, "veth1"), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "192.168.77.2/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "route", "add", "10.78.0.0/24", "via", "192.168.77.1"},
             {"ip", "route", "add", "default", "via", "192.168.77.1"}})
      ASSERT_EQ(client_->run(cmd), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan1"},
             {"ip", "link", "set", "lan1", "up"},
             {"ip", "addr", "add", "10.78.0.1/24", "dev", "wan0"},
             {"ip", "link", "set", "wan0", "up"},
             {"sysctl", "-qw", "net.ipv4.ip_forward=1"}})
      ASSERT_EQ(home_->run(cmd), 0);
  }

  const bool homeNetwork_;
  const std::string routing_;
};

}  // namespace orvix::e2e
