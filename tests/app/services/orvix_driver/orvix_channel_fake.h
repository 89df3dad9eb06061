#pragma once

// The service's side of the core channel as scripted replies: each method
// answers what the test set (true by default, the real capabilities map for
// "capabilities"), and every call is recorded.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/services/app_host.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_session.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::orvix {

struct OrvixChannelFake {
  struct Answer {
    channels::EncodableValue value{true};
    std::string errorCode;
  };
  std::map<std::string, Answer> answers;
  std::map<std::string, std::deque<Answer>> next;  // answered first, once each
  std::vector<channels::MethodCall> calls;

  void reply(const std::string& method, channels::EncodableValue value) {
    answers[method] = Answer{std::move(value), {}};
  }
  void fail(const std::string& method, std::string code) {
    answers[method] = Answer{{}, std::move(code)};
  }
  void failOnce(const std::string& method, std::string code) {
    next[method].push_back(Answer{{}, std::move(code)});
  }
  int count(const std::string& method) const {
    int n = 0;
    for (const auto& c : calls) n += c.method == method;
    return n;
  }
  channels::EncodableValue last(const std::string& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->method == method) return it->arguments;
    return {};
  }
  void serve(channels::MethodChannel& channel) {
    channel.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          calls.push_back(call);
          if (auto& queued = next[call.method]; !queued.empty()) {
            const Answer a = queued.front();
            queued.pop_front();
            return result->error(a.errorCode, "orvix: handshake refused by the node");
          }
          const auto it = answers.find(call.method);
          if (it == answers.end()) {
            if (call.method == "capabilities") return result->success(capabilities());
            return result->success(channels::EncodableValue(true));
          }
          if (!it->second.errorCode.empty())
            return result->error(it->second.errorCode, "scripted failure");
          result->success(it->second.value);
        });
  }
  static channels::EncodableValue capabilities() {
    using channels::EncodableValue;
    return EncodableValue(
        channels::EncodableMap{{EncodableValue("wire_major"), EncodableValue(1)},
                               {EncodableValue("packet_adapter"), EncodableValue(true)},
                               {EncodableValue("owned_operations"), EncodableValue(1)}});
  }
};

class OrvixChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetOrvixSessionForTesting();
    services::MyAPI::accessToken = ::tolvan::testing::tokenFor("owner-1", 1);
    app::AppHost::instance().set({}, &messenger);
    fake.serve(server);
  }
  void TearDown() override {
    app::AppHost::instance().set({}, nullptr);
    services::MyAPI::accessToken.reset();
    resetOrvixSessionForTesting();
  }

  // A connect over a missing channel marks the core unavailable for the process.
  ::tolvan::testing::ScopedEngineMarks marks;
  channels::EventLoopMessenger messenger;
  channels::MethodChannel server{messenger, OrvixVPNProtocol::kCoreChannel};
  OrvixChannelFake fake;
};

}  // namespace tolvan::orvix
