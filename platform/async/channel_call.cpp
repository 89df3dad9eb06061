#include "platform/async/channel_call.h"

namespace tolvan::async {

Task<channels::EncodableValue> invokeMethod(const channels::MethodChannel& channel,
                                            std::string method,
                                            channels::EncodableValue arguments) {
  // The channel may be gone once the reply arrives (a caller that timed out): keep its name.
  const std::string channelName = channel.name();
  auto done = Completer<channels::MethodResponse>::create();
  channel.invokeMethod(method, arguments, [done](channels::MethodResponse response) {
    done->complete(std::move(response));
  });
  channels::MethodResponse response = co_await *done;
  channels::throwIfFailed(response, channelName, method);
  co_return std::move(response.result);
}

}  // namespace tolvan::async
