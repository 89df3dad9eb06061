#pragma once

// Runs one engine-channel method on a bridge as the channel does, from the
// calling thread (whose namespace its worker inherits), and waits for it;
// and a bridge on in-memory networking with a vpn folder of its own.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "service/engines/bridge_log.h"
#include "service/engines/vpn_bridge.h"
#include "tests/support/wait_until.h"

namespace tolvan::service {

// A worker replies before it lets go of the bridge: a call right after would
// find the bridge held, and a status poll then answers without its engine's
// checks, a quality read without figures. A test's call ends with its worker.
inline void expectWorkersEnded(VpnBridge& bridge, const std::string& method) {
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return bridge.activeWorkers() == 0; }))
      << method << "'s worker never ended";
}

inline channels::MethodResponse CallBridge(VpnBridge& bridge, const std::string& method,
                                           channels::EncodableValue args = {}) {
  std::promise<channels::MethodResponse> answer;
  auto result = std::make_unique<channels::MethodResult>(
      method, [&answer](std::optional<channels::ByteList> bytes) {
        answer.set_value(channels::MethodChannel::responseFromReply(bytes));
      });
  bridge.HandleVpnCall(channels::MethodCall{method, std::move(args)}, std::move(result));
  auto future = answer.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << method;
  expectWorkersEnded(bridge, method);
  return future.get();
}

class MemoryBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path().toStdString();
    // The machine's data folder (/var/lib) is always there.
    for (const char* folder : {"vpn", "data"}) std::filesystem::create_directories(root_ / folder);
    CloseBridgeLogForTesting();
    net_->setInterface({1, "lo", true, true, 65536, true});
    net_->setInterface({2, "eth0", true, true, 1500, false});
    VpnBridge::Options o;
    o.net = net_;
    o.dnsRecord = std::make_shared<MemoryRecord>();
    o.vpnDir = root_ / "vpn";
    o.programDataDir = root_ / "data";
    o.legacyConfigDir = root_ / "legacy";
    o.services = std::make_shared<svc::MemoryServiceManager>();
    o.filters = filters_;
    bridge_ = VpnBridge::Create(std::move(o));
  }
  void TearDown() override {
    bridge_.reset();
    CloseBridgeLogForTesting();
  }
  channels::MethodResponse call(const std::string& method, channels::EncodableValue args = {}) {
    return CallBridge(*bridge_, method, std::move(args));
  }

  QTemporaryDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<netcfg::MemoryNetConfig> net_ = std::make_shared<netcfg::MemoryNetConfig>();
  std::shared_ptr<filter::MemoryEngine> filters_ = std::make_shared<filter::MemoryEngine>();
  std::shared_ptr<VpnBridge> bridge_;
};

}  // namespace tolvan::service
