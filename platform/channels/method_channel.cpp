/*
 * Turns method calls and their outcomes into bytes for a messenger and back. On the calling side,
 * invokeMethod() encodes the call and responseFromReply() sorts the reply into a response kind. On
 * the serving side, each decoded call reaches the handler with a MethodResult, which sends one
 * envelope at most. Handlers that throw or drop their result are answered with an error envelope.
 */
#include "platform/channels/method_channel.h"

#include <exception>

namespace tolvan::channels {

MethodResult::MethodResult(std::string method, BinaryReply reply)
    : method_(std::move(method)),
      reply_(std::move(reply)),
      createdOn_(std::this_thread::get_id()),
      uncaughtAtCreation_(std::uncaught_exceptions()) {}

MethodResult::~MethodResult() {
  // The exception count is per thread, so it is compared only on the creating thread. Created at
  // count 0 and destroyed by a throw, the result sees 1 > 0 and stays silent; destroyed on normal
  // return it sees 0 and reports the dropped reply.
  const bool unwindingHandler =
      std::this_thread::get_id() == createdOn_ && std::uncaught_exceptions() > uncaughtAtCreation_;
  if (!answered() && !unwindingHandler) {
    error("REPLY_DROPPED", "The handler of " + method_ + " finished without a reply");
  }
}

void MethodResult::success(const EncodableValue& result) {
  answer(StandardMethodCodec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const std::string& code, const std::optional<std::string>& message,
                         const EncodableValue& details) {
  answer(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() {
  answer(StandardMethodCodec::encodeNotImplemented());
}

void MethodResult::answer(ByteList bytes) {
  // The first answer wins; the exchange settles races between threads, and the destructor's check
  // relies on the same flag.
  if (answered_.exchange(true)) return;
  if (reply_) reply_(std::move(bytes));
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() = default;

void MethodChannel::invokeMethod(const std::string& method, const EncodableValue& arguments,
                                 MethodResponseCallback onResponse) const {
  BinaryReply reply;
  // Without a callback the reply stays empty, which tells the messenger that nobody waits for an
  // answer.
  if (onResponse) {
    reply = [onResponse = std::move(onResponse)](std::optional<ByteList> bytes) {
      onResponse(responseFromReply(bytes));
    };
  }
  messenger_.send(name_, StandardMethodCodec::encodeMethodCall({method, arguments}),
                  std::move(reply));
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
  if (!handler) {
    // Removal takes the same route as installation: the message handler is touched only if the
    // messenger does not take decoded calls.
    if (!messenger_.setDecodedCallHandler(name_, {})) messenger_.setMessageHandler(name_, {});
    return;
  }
  auto serve = [handler = std::move(handler)](MethodCall call, BinaryReply reply) {
    // The result gets a copy of the reply, leaving the original for the catch blocks below.
    auto result = std::make_unique<MethodResult>(call.method, reply);
    // A result destroyed by the throw stays silent, so the failure below is the answer.
    try {
      handler(call, std::move(result));
    } catch (const std::exception& e) {
      reply(StandardMethodCodec::encodeErrorEnvelope("HANDLER_FAILED", std::string(e.what())));
    } catch (...) {
      reply(StandardMethodCodec::encodeErrorEnvelope("HANDLER_FAILED", std::nullopt));
    }
  };
  // Passed as a copy, because a refusal means the fallback below still needs it.
  if (messenger_.setDecodedCallHandler(name_, serve)) return;
  messenger_.setMessageHandler(
      name_, [serve = std::move(serve)](ByteList message, BinaryReply reply) {
        auto call = StandardMethodCodec::decodeMethodCall(message);
        if (!call) {
          reply(StandardMethodCodec::encodeErrorEnvelope("DECODE_ERROR", call.error()));
          return;
        }
        serve(std::move(call).value(), std::move(reply));
      });
}

MethodResponse MethodChannel::responseFromReply(const std::optional<ByteList>& reply) {
  MethodResponse response;
  // Only an absent reply means that no handler serves the channel; a present but empty one still
  // goes to the decoder.
  if (!reply) {
    response.kind = MethodResponse::Kind::missingPlugin;
    return response;
  }
  auto envelope = StandardMethodCodec::decodeEnvelope(*reply);
  if (!envelope) {
    response.kind = MethodResponse::Kind::decodeError;
    response.message = envelope.error();
    return response;
  }
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SuccessEnvelope>) {
          response.result = std::move(e.result);
        } else if constexpr (std::is_same_v<E, ErrorEnvelope>) {
          response.kind = MethodResponse::Kind::error;
          response.code = std::move(e.code);
          response.message = std::move(e.message);
          response.details = std::move(e.details);
        } else {
          response.kind = MethodResponse::Kind::notImplemented;
        }
      },
      std::move(envelope).value());
  return response;
}

}  // namespace tolvan::channels
