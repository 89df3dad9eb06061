/*
 * Prepares the path of the engine's management socket, asks the engine over it for state and
 * counters, and finds the pushed ping interval in log text. ReadOpenVpnManagement sends both
 * commands at once, gathers the text until two END lines have come, then lets both parsers run
 * over the whole of it. The parsers keep no state and skip lines they do not recognise, so neither
 * needs the answers separated.
 */
#include "service/engines/openvpn_management.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

namespace tolvan::service {

namespace {

constexpr size_t kMaxAnswer = 64 << 10;
// The limit for the whole answer, not for each read.
constexpr auto kAnswerWait = std::chrono::milliseconds(2000);

// The views point into `text`, which must outlive them. CR LF and LF both end a line, empty lines
// are kept, and a last line without a line break counts too.
std::vector<std::string_view> linesOf(const std::string& text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The whole text must be the number: "12x", an empty text and a value too large for the type all
// give nothing.
template <typename Number>
std::optional<Number> numberOf(std::string_view text) {
  Number value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Counts over all text received so far, so an END split between two reads is still found.
size_t countEnds(const std::string& answer) {
  size_t ends = 0;
  for (const std::string_view line : linesOf(answer))
    if (line == "END") ++ends;
  return ends;
}

}  // namespace

std::filesystem::path OpenVpnManagementSocket(const std::filesystem::path& runtimeDir,
                                              std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(runtimeDir, ec);
  struct stat info {};
  // lstat does not follow a link, so a link in the folder's place is refused, as is a folder of
  // another user. The error from creating the folder is not looked at, because this test judges
  // the result.
  if (::lstat(runtimeDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid() || ::chmod(runtimeDir.c_str(), 0700) != 0) {
    error = "the folder " + runtimeDir.string() + " is not the service's own";
    return {};
  }
  const std::filesystem::path socket =
      runtimeDir / ("openvpn-" + std::to_string(::getpid()) + ".sock");
  // The path needs room for its closing zero: Linux gives sun_path 108 bytes, so 107 characters is
  // the longest that fits.
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
    error = "the management socket's path is too long";
    return {};
  }
  // A socket an earlier engine of this process left.
  std::filesystem::remove(socket, ec);
  return socket;
}

bool ReadOpenVpnManagement(const std::filesystem::path& socket, OpenVpnFigures& out,
                           std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) {
    error = "the management socket's path is too long";
    return false;
  }
  // The terminator is not copied; it is there because the address was zeroed and the length check
  // left room.
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot open a socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "the engine's management socket does not answer: " + std::string(std::strerror(errno));
    ::close(fd);
    return false;
  }
  const std::string request = "state\nstatus\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // service. A partial send counts as a failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    error = "cannot ask the engine: " + std::string(std::strerror(errno));
    ::close(fd);
    return false;
  }
  // Each command's answer ends in a line "END".
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  char buffer[4096];
  while (countEnds(answer) < 2 && answer.size() < kMaxAnswer) {
    // Recomputed each round, so slow pieces cannot stretch the wait: after 1500 ms the next poll
    // gets at most 500.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Timeout, closed socket, read error and size limit all leave the loop the same way; the count
  // alone decides whether the answer is complete.
  if (countEnds(answer) < 2) {
    error = "the engine did not answer its state and counters";
    return false;
  }
  // Cleared only now, so a failed read leaves the caller's figures as they were.
  out = {};
  ParseOpenVpnState(answer, out);
  ParseOpenVpnStatus(answer, out);
  return true;
}

void ParseOpenVpnState(const std::string& answer, OpenVpnFigures& out) {
  // "1704067200,CONNECTED,SUCCESS,10.8.0.2,198.51.100.1,1194,,": the newest line wins.
  for (const std::string_view line : linesOf(answer)) {
    const auto comma = line.find(',');
    // The comma test also guards front(), since an empty line has no comma. Lines starting with
    // '>' are notices the engine sends unasked.
    if (comma == std::string_view::npos || line.front() == '>') continue;
    const auto since = numberOf<std::int64_t>(line.substr(0, comma));
    // This drops the status lines, whose text before the first comma is a name and not a time.
    if (!since) continue;
    const std::string_view rest = line.substr(comma + 1);
    // A carriage return inside the line ends the word too: a state is one field.
    const std::string_view state = rest.substr(0, rest.find_first_of(",\r"));
    if (state.empty()) continue;
    out.state = std::string(state);
    out.stateSince = *since;
  }
}

void ParseOpenVpnStatus(const std::string& answer, OpenVpnFigures& out) {
  for (const std::string_view line : linesOf(answer)) {
    // Split at the last comma: "Auth read bytes,5120" gives the name and 5120. A state line ending
    // in a comma has no number there and is skipped.
    const auto comma = line.rfind(',');
    if (comma == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, comma);
    const auto value = numberOf<std::uint64_t>(line.substr(comma + 1));
    if (!value) continue;
    if (name == "Auth read bytes") {
      // Stays unset when the line is missing, which the caller can tell from a count of zero.
      out.authReadBytes = *value;
    } else if (name == "TCP/UDP read bytes") {
      out.readBytes = *value;
    } else if (name == "TCP/UDP write bytes") {
      out.writeBytes = *value;
    }
  }
}

int PushedPingSeconds(const std::string& logText) {
  const auto at = logText.rfind("PUSH_REPLY,");
  if (at == std::string::npos) return 0;
  // The log prints the reply in single quotes, so it ends at the closing quote, or at the line's
  // end if that comes first.
  const auto end = logText.find_first_of("'\r\n", at);
  const std::string_view reply =
      std::string_view(logText).substr(at, end == std::string::npos ? std::string::npos : end - at);
  size_t start = 0;
  while (start <= reply.size()) {
    const auto comma = reply.find(',', start);
    const std::string_view option = reply.substr(start, comma - start);
    // The space keeps "ping-restart" out: "PUSH_REPLY,topology subnet,ping 10,ping-restart 60"
    // gives 10.
    if (option.starts_with("ping ")) {
      const auto seconds = numberOf<int>(option.substr(5));
      // A value outside 1 to 3600 is passed over and the search goes on with the next option.
      if (seconds && *seconds > 0 && *seconds <= 3600) return *seconds;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return 0;
}

}  // namespace tolvan::service
