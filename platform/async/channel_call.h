#pragma once

// Calling a method channel from a coroutine:
//
//   EncodableValue reply = co_await async::invokeMethod(channel, "status");
//
// An error answer throws channels::PlatformException (code, message,
// details); a channel nobody serves or a method its handler does not serve
// throws channels::MissingPluginException; malformed reply bytes throw
// channels::ChannelDecodeException.

#include "platform/async/completer.h"
#include "platform/async/task.h"
#include "platform/channels/channel_errors.h"
#include "platform/channels/method_channel.h"

namespace tolvan::async {

Task<channels::EncodableValue> invokeMethod(const channels::MethodChannel& channel,
                                            std::string method,
                                            channels::EncodableValue arguments = {});

}  // namespace tolvan::async
