#pragma once

// Runs one engine-channel method on a bridge as the channel does, from the
// calling thread (whose namespace its worker inherits), and waits for it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "runner/bridge/vpn_bridge.h"

namespace tolvan::runner {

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
  return future.get();
}

}  // namespace tolvan::runner
