// A local user's window on the service's socket, for tests that run it as
// another uid (setpriv): one connection, kept open until its input ends, and
// one call for each line it reads,
//
//   <channel> <method> [<key>=<text> | <key>=@<file> | <key>=#<number>]...
//
// (no pairs: no arguments; else a map of texts, a file's contents for @, a
// 64-bit integer for #), each answered by one line: "<method> ok
// [<result>]" or "<method> error <code>", where a text, a number, a list
// of them (joined by " | ") or a map of them (as "<key>=<value>" pairs) is
// shown, a text's line breaks as spaces. A user the service refuses at the
// door is told once, on the refusal channel, and the connection ends: the
// call waiting then is answered with that refusal's code, and no further
// line is read.
//
//   service_call <socket>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "platform/channels/method_channel.h"
#include "platform/channels/socket_frames.h"
#include "platform/channels/standard_codec.h"

using namespace tolvan::channels;

namespace {

EncodableValue argumentsOf(std::istringstream& words) {
  EncodableMap args;
  std::string pair;
  while (words >> pair) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string value = pair.substr(eq + 1);
    if (!value.empty() && value[0] == '#') {
      args[EncodableValue(pair.substr(0, eq))] =
          EncodableValue(int64_t{std::stoll(value.substr(1))});
      continue;
    }
    if (!value.empty() && value[0] == '@') {
      std::ifstream in(value.substr(1), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      value = text.str();
    }
    args[EncodableValue(pair.substr(0, eq))] = EncodableValue(value);
  }
  return args.empty() ? EncodableValue() : EncodableValue(args);
}

// A text, a number, or a list or map of them, on one line; else nothing.
std::string shown(const EncodableValue& value) {
  if (const auto* text = value.getIf<std::string>()) {
    std::string line = *text;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    return line;
  }
  if (const auto* number = value.getIf<int32_t>()) return std::to_string(*number);
  if (const auto* number = value.getIf<int64_t>()) return std::to_string(*number);
  if (const auto* flag = value.getIf<bool>()) return *flag ? "true" : "false";
  if (const auto* list = value.getIf<EncodableList>()) {
    std::string line;
    for (const auto& item : *list) line += (line.empty() ? "" : " | ") + shown(item);
    return line;
  }
  if (const auto* map = value.getIf<EncodableMap>()) {
    std::string line;
    for (const auto& [key, item] : *map)
      line += (line.empty() ? "" : " ") + shown(key) + "=" + shown(item);
    return line;
  }
  return {};
}

// The code of the service's refusal, when `frame` is one.
std::optional<std::string> refusalOf(const Frame& frame) {
  const auto* event = std::get_if<EventFrame>(&frame);
  if (!event || event->channel != kRefusalChannel) return std::nullopt;
  const auto envelope = StandardMethodCodec::decodeEnvelope(event->message);
  const auto* error = envelope ? std::get_if<ErrorEnvelope>(&envelope.value()) : nullptr;
  return error ? error->code : std::string("REFUSED");
}

// Whatever the service sent before it closed: its refusal's code, if any.
std::optional<std::string> refusalLeft(int fd, FrameReader& reader) {
  uint8_t buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    reader.append(buffer, static_cast<size_t>(n));
  while (auto next = reader.next())
    if (auto code = refusalOf(*next)) return code;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket>\n", argv[0]);
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  FrameReader reader;
  std::string line;
  for (int64_t id = 1; std::getline(std::cin, line); ++id) {
    std::istringstream words(line);
    std::string channel, method;
    if (!(words >> channel >> method)) continue;
    ByteList frame;
    appendFrame(
        CallFrame{id, channel, StandardMethodCodec::encodeMethodCall({method, argumentsOf(words)})},
        frame);
    const auto refused = [&](const std::string& code) {
      std::cout << method << " error " << code << std::endl;
      ::close(fd);
      return 0;
    };
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      if (auto code = refusalLeft(fd, reader)) return refused(*code);
      return 1;
    }
    // Events and pings may come between: only this call's reply answers it.
    std::optional<ReplyFrame> reply;
    while (!reply) {
      while (auto next = reader.next()) {
        if (auto code = refusalOf(*next)) return refused(*code);
        if (auto* r = std::get_if<ReplyFrame>(&*next); r && r->id == id) reply = std::move(*r);
      }
      if (reply) break;
      uint8_t buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return 1;
      reader.append(buffer, static_cast<size_t>(n));
    }
    const MethodResponse response = MethodChannel::responseFromReply(reply->reply);
    if (response.kind == MethodResponse::Kind::success) {
      // A bare true is what most methods answer: shown as nothing, as before.
      const auto* flag = response.result.getIf<bool>();
      const std::string result = flag && *flag ? "" : shown(response.result);
      std::cout << method << " ok" << (result.empty() ? "" : " " + result) << std::endl;
    } else {
      std::cout << method << " error " << response.code << std::endl;
    }
  }
  ::close(fd);
  return 0;
}
