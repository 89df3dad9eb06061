#pragma once

// Method channels: named request/reply calls over a BinaryMessenger, encoded
// with the standard method codec. Arguments and results are copied into
// bytes on the way, so neither side ever shares memory with the other.
//
// Serving side:
//   channel.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
//     if (call.method == "status") return result->success("ok");
//     result->notImplemented();
//   });
// The handler runs on the platform thread; it may move `result` to a worker
// thread and answer from there. Each call is answered exactly once: a result
// dropped unanswered replies with the error "REPLY_DROPPED", a handler that
// throws with "HANDLER_FAILED".
//
// Calling side: invokeMethod(), or async::invokeMethod() from a coroutine.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/standard_codec.h"

namespace tolvan::channels {

// The reply object of one call.
class MethodResult {
 public:
  explicit MethodResult(std::string method, BinaryReply reply);
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void success(const EncodableValue& result = {});
  void error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
             const EncodableValue& details = {});
  void notImplemented();
  bool answered() const { return answered_.load(); }

 private:
  void answer(ByteList bytes);

  std::string method_;
  BinaryReply reply_;
  std::atomic<bool> answered_{false};
  std::thread::id createdOn_;
  int uncaughtAtCreation_;
};

using MethodCallHandler =
    std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

// What the caller of a method receives.
struct MethodResponse {
  enum class Kind {
    success,
    error,           // the handler answered with an error: code, message, details
    notImplemented,  // the handler does not serve the method
    missingPlugin,   // no handler serves the channel
    decodeError,     // the reply's bytes were malformed; `message` says how
  };
  Kind kind = Kind::success;
  EncodableValue result;
  std::string code;
  std::optional<std::string> message;
  EncodableValue details;

  bool ok() const { return kind == Kind::success; }
};

using MethodResponseCallback = std::function<void(MethodResponse response)>;

class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Calls a method; `onResponse` runs later on this thread.
  void invokeMethod(const std::string& method, const EncodableValue& arguments = {},
                    MethodResponseCallback onResponse = {}) const;

  // Installs the handler, or removes it when empty. Destroying the channel
  // leaves its handler in place, so a channel object may be temporary.
  void setMethodCallHandler(MethodCallHandler handler) const;

  // Turns a reply's bytes (nullopt: no handler) into a response.
  static MethodResponse responseFromReply(const std::optional<ByteList>& reply);

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace tolvan::channels
