#include "platform/async/channel_call.h"

namespace tolvan::async {

Task<channels::EncodableValue> invokeMethod(const channels::MethodChannel& channel,
                                            std::string method,
                                            channels::EncodableValue arguments) {
  auto done = Completer<channels::MethodResponse>::create();
  channel.invokeMethod(method, arguments, [done](channels::MethodResponse response) {
    done->complete(std::move(response));
  });
  channels::MethodResponse response = co_await *done;
  channels::throwIfFailed(response, channel.name(), method);
  co_return std::move(response.result);
}

}  // namespace tolvan::async
