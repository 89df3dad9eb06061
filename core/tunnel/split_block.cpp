/*
 * Decides which destinations a routing plan blocks or may never block, keeps a short log of
 * blocks, and answers plain-HTTP requests to blocked names with a redirect. The index is built
 * once from a plan and then only read, while the log guards its events and sequence number with a
 * mutex. A redirect runs on its own detached thread at the far end of an in-memory pipe: it reads
 * one request head, vets the Host value, escapes it into the page address, replies and closes.
 * Host names are compared in one normal form, and IPv4-mapped IPv6 addresses as plain IPv4.
 */
#include "core/tunnel/split_block.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text/utf8.h"
#include "core/tunnel/dns_wire.h"
#include "core/tunnel/local_router.h"
#include "core/tunnel/mem_pipe.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

namespace {

constexpr std::string_view kBlockPage = "https://tolvanvpn.com/blocked";
constexpr auto kRedirectDeadline = std::chrono::seconds(15);
// Limits a single line and not the whole head, since the reader drops each line once it is
// returned.
constexpr std::size_t kRequestBuffer = 4096;
constexpr int kMaxHeaderLines = 100;

std::string hostForm(std::string_view host) {
  std::string h;
  for (char c : host) h += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

ns::Address unmapped(const ns::Address& a) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.isV6() && std::equal(std::begin(mapped), std::end(mapped), a.data())) {
    return ns::Address(a.bytes().subspan(12));
  }
  return a;
}

// RFC 3339 in local time with the zone's offset ("Z" for UTC) and
// nanoseconds without trailing zeros.
std::string localRFC3339(std::chrono::system_clock::time_point t) {
  const auto ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ns_).count());
  // Floor keeps the fraction non-negative even before 1970: -0.5 s becomes second -1 plus
  // 500000000 ns.
  long frac = static_cast<long>((ns_ - std::chrono::floor<std::chrono::seconds>(ns_)).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09ld", frac);
    // The fraction is not zero here, so stripping stops at a digit: ".500000000" ends as ".5".
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char zone[32];
    // Works on the magnitude, so the sign appears once: an offset of -12600 s gives 3 and 30,
    // printed as "-03:30".
    const int a = static_cast<int>((off < 0 ? -off : off) % 86400);
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += zone;
  }
  return out;
}

// Escapes byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a b:é" gives
// "a+b%3A%C3%A9".
std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One line up to a line feed, through `buffer`; none past the buffer or on
// a read error.
class lineReader {
 public:
  // Holds only a reference, so the connection must outlive the reader.
  explicit lineReader(Conn& conn) : conn_(conn) {}
  std::optional<std::string> line() {
    for (;;) {
      auto lf = std::find(pending_.begin(), pending_.end(), '\n');
      if (lf != pending_.end()) {
        std::string out(pending_.begin(), lf);
        // Bytes after the line feed stay pending for the next call, as one read may bring several
        // lines.
        pending_.erase(pending_.begin(), lf + 1);
        return out;
      }
      if (pending_.size() >= kRequestBuffer) return std::nullopt;
      std::uint8_t buf[kRequestBuffer];
      // Asks only for the room that is left, so the pending text never exceeds the limit: with
      // 4000 bytes held, at most 96 more are read.
      auto n = conn_.Read(std::span(buf, kRequestBuffer - pending_.size()));
      if (!n || n.value() == 0) return std::nullopt;
      pending_.insert(pending_.end(), buf, buf + n.value());
    }
  }

 private:
  Conn& conn_;
  std::string pending_;
};

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Code points of UTF-8 text; invalid bytes count as U+FFFD.
template <class F>
bool everyCodePoint(std::string_view s, F&& ok) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0xfffd;
    std::size_t len = tolvan::text::utf8SequenceLength(s.substr(i), &cp);
    // An invalid byte is stepped over singly, which keeps the loop moving and resumes decoding at
    // the next byte.
    if (len == 0) {
      cp = 0xfffd;
      len = 1;
    }
    if (!ok(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace

const std::array<std::string_view, 3>& splitProtectedDomains() {
  static const std::array<std::string_view, 3> domains = {"tolvanvpn.com", "tolvanapi.net",
                                                          "tolvanvpn.net"};
  return domains;
}

const std::array<ns::Subnet, 9>& splitProtectedNetworks() {
  // The deployment's control-plane addresses ("control_plane_ipv4").
  static const std::array<ns::Subnet, 9> networks = {
      ns::Subnet{ns::Address::v4(203, 0, 113, 10), 32},
      ns::Subnet{ns::Address::v4(203, 0, 113, 11), 32},
      ns::Subnet{ns::Address::v4(203, 0, 113, 12), 32},
      ns::Subnet{ns::Address::v4(198, 51, 100, 20), 32},
      ns::Subnet{ns::Address::v4(198, 51, 100, 21), 32},
      ns::Subnet{ns::Address::v4(198, 51, 100, 22), 32},
      ns::Subnet{ns::Address::v4(192, 0, 2, 30), 32},
      ns::Subnet{ns::Address::v4(192, 0, 2, 31), 32},
      ns::Subnet{ns::Address::v4(192, 0, 2, 32), 32}};
  return networks;
}

bool splitProtected(std::string_view host, const std::optional<ns::Address>& address) {
  const std::string h = hostForm(host);
  for (std::string_view d : splitProtectedDomains()) {
    // The character before the suffix must be a dot, so subdomains match but a longer name that
    // merely ends in the same letters does not.
    if (h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  if (address) {
    const ns::Address a = unmapped(*address);
    for (const auto& n : splitProtectedNetworks()) {
      if (n.contains(a)) return true;
    }
  }
  return false;
}

// Collects the domains and networks of the "block" rules. A network that cannot be parsed is
// skipped without failing the rest of the plan.
splitBlockIndex::splitBlockIndex(const protocol::split::Plan& plan) {
  for (const auto& rule : plan.rules) {
    if (rule.destination != "block") continue;
    for (const auto& d : rule.domains) domains_.insert(d);
    for (const auto& text : rule.networks) {
      const auto slash = text.find('/');
      if (slash == std::string::npos) continue;
      auto addr = ns::Address::parse(std::string_view(text).substr(0, slash));
      int bits = -1;
      try {
        std::size_t used = 0;
        bits = std::stoi(text.substr(slash + 1), &used);
        // stoi stops at the first non-digit, so "24x" uses 2 of 3 characters and is refused. An
        // empty or huge number throws and is refused as well.
        if (used != text.size() - slash - 1) bits = -1;
      } catch (...) {
        bits = -1;
      }
      // The longest prefix follows from the address size: 32 bits for IPv4, 128 for IPv6.
      if (!addr || bits < 0 || bits > static_cast<int>(addr->bytes().size() * 8)) continue;
      // Reduced to its network address.
      std::array<std::uint8_t, 16> raw{};
      std::copy(addr->bytes().begin(), addr->bytes().end(), raw.begin());
      for (std::size_t i = 0; i < addr->bytes().size(); ++i) {
        const int keep = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
        raw[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
      }
      prefixes_.push_back(
          ns::Subnet{ns::Address(std::span(raw.data(), addr->bytes().size())), bits});
    }
  }
}

std::string splitBlockIndex::pattern(std::string_view host,
                                     const std::optional<ns::Address>& address) const {
  // Tries the name and then each parent, so the most specific blocked domain wins:
  // "a.ads.example", "ads.example", "example". A domain match takes precedence over any network.
  const std::string h = hostForm(host);
  std::string_view rest = h;
  while (!rest.empty()) {
    if (domains_.contains(std::string(rest))) return std::string(rest);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Without a match the host comes back as it was passed in, not in its normal form.
  if (!address) return std::string(host);
  const ns::Address a = unmapped(*address);
  const ns::Subnet* best = nullptr;
  for (const auto& p : prefixes_) {
    // Strictly longer, so among equal prefixes the first in plan order stays.
    if (p.contains(a) && (best == nullptr || p.prefixLength > best->prefixLength)) best = &p;
  }
  if (best == nullptr) return std::string(host);
  return best->address.toString() + "/" + std::to_string(best->prefixLength);
}

Error blockedError(std::string_view host) {
  return Error::Wrap("blocked by split rule: " + std::string(host),
                     Error::FromCode(Code::ConnectionRefused));
}

blockedLog::blockedLog(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

void blockedLog::addSourced(const std::string& host, const std::string& rule,
                            const std::string& network, int port, bool page,
                            const std::string& source) {
  std::lock_guard lock(mu_);
  // The clock runs under the lock, so it must not call back into this log.
  const auto now = now_();
  // Rises for merged blocks too and is not reset by clear, so a number is not handed out twice.
  ++seq_;
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    // The window runs from the latest block, not the first: blocks every 50 s keep merging into
    // one event for as long as they go on.
    if (it->host == host && it->rule == rule && now - it->at < kMergeWindow) {
      BlockedEvent merged = *it;
      merged.count += 1;
      merged.at = now;
      merged.seq = seq_;
      merged.page = merged.page || page;
      if (!source.empty()) merged.source = source;
      // Only a web port replaces the stored one, so a later block on port 53 leaves 443 in place.
      if (port == 80 || port == 443) merged.port = port;
      // For a reverse iterator, this base is the forward position of the same element. The merged
      // event then goes to the back, which keeps the newest last.
      events_.erase(std::next(it).base());
      events_.push_back(std::move(merged));
      return;
    }
  }
  events_.push_back(BlockedEvent{seq_, now, now, host, rule, port, network, page, 1, source});
  if (events_.size() > kMaxEvents) {
    events_.erase(events_.begin(),
                  events_.begin() + static_cast<std::ptrdiff_t>(events_.size() - kMaxEvents));
  }
}

std::string blockedLog::json() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    nlohmann::ordered_json e;
    e["seq"] = it->seq;
    e["at"] = localRFC3339(it->at);
    e["first"] = localRFC3339(it->first);
    e["host"] = it->host;
    e["rule"] = it->rule;
    e["port"] = it->port;
    e["network"] = it->network;
    e["page"] = it->page;
    e["count"] = it->count;
    if (!it->source.empty()) e["source"] = it->source;
    out.push_back(std::move(e));
  }
  // Hosts may hold invalid UTF-8, on which dump would throw by default; this handler writes U+FFFD
  // instead.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void blockedLog::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<BlockedEvent> blockedLog::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string splitBlockLocationFor(std::string_view host, bool company) {
  std::string url(kBlockPage);
  std::vector<std::pair<std::string, std::string>> members;
  if (!host.empty()) members.emplace_back("host", std::string(host));
  if (company) members.emplace_back("source", "company");
  std::sort(members.begin(), members.end());
  for (std::size_t i = 0; i < members.size(); ++i) {
    url += i == 0 ? "?" : "&";
    url += queryEscape(members[i].first) + "=" + queryEscape(members[i].second);
  }
  return url;
}

// Reduces "Example.COM:80" to "example.com". The port is cut only when it is all digits; otherwise
// the whole value goes through the checks below.
std::string splitBlockHostHeader(std::string_view value) {
  std::string host(value);
  if (auto split = splitHostPort(value); split && !split->port.empty() &&
                                         std::all_of(split->port.begin(), split->port.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; })) {
    host = split->host;
  }
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string out = hostForm(h);
  // 253 characters is the longest DNS name in text form.
  if (out.empty() || out.size() > 253) return "";
  // Refuses spaces, control characters and the listed URL and markup characters. Code points from
  // 0x80 pass, as queryEscape later percent-encodes their bytes.
  const bool clean = everyCodePoint(out, [](std::uint32_t cp) {
    static constexpr std::string_view kRefused = "<>\"'/\\?#&%@";
    if (cp < 0x21 || cp == 0x7f) return false;
    return cp >= 0x80 || kRefused.find(static_cast<char>(cp)) == std::string_view::npos;
  });
  return clean ? out : "";
}

splitBlockRequest readSplitBlockRequest(Conn& conn) {
  lineReader reader(conn);
  auto first = reader.line();
  if (!first) return {};
  std::vector<std::string_view> fields;
  std::string_view rest = *first;
  while (!rest.empty()) {
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Exactly method, target and an HTTP/1.x version; anything else yields an incomplete request.
  if (fields.size() != 3 || !fields[2].starts_with("HTTP/1.")) return {};
  splitBlockRequest request;
  // The blank line that ends the head counts towards the limit, so at most 99 header lines can
  // come before it.
  for (int i = 0; i < kMaxHeaderLines; ++i) {
    auto line = reader.line();
    if (!line) return {};
    std::string_view l = *line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) {
      request.complete = true;
      return request;
    }
    const auto colon = l.find(':');
    // The first Host wins, even an empty one, because the optional is then set. Lines without a
    // colon are passed over.
    if (colon == std::string_view::npos || request.host) continue;
    std::string name(trimSpaces(l.substr(0, colon)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host") request.host = std::string(trimSpaces(l.substr(colon + 1)));
  }
  return {};
}

// Returns at once; the detached thread holds its own end of the pipe and its own copy of the host,
// so it does not depend on the caller's lifetime.
ConnPtr newSplitBlockRedirectFor(std::string host, bool company) {
  auto [flow, served] = newMemPipe();
  std::thread([served = served, host = std::move(host), company] {
    served->SetReadDeadline(ConnClock::now() + kRedirectDeadline);
    served->SetWriteDeadline(ConnClock::now() + kRedirectDeadline);
    const auto request = readSplitBlockRequest(*served);
    std::string pageHost;
    if (request.complete) {
      // The flow's own host stands in only when a complete request has no Host header. An unfit
      // Host value or an incomplete request leaves the name out of the page address, but the
      // redirect is still sent.
      pageHost = request.host ? splitBlockHostHeader(*request.host) : host;
    }
    const std::string response =
        "HTTP/1.1 302 Found\r\nLocation: " + splitBlockLocationFor(pageHost, company) +
        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)served->Write(
        std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()));
    served->CloseWrite();
    served->Close();
  }).detach();
  return flow;
}

}  // namespace orvix::tunnel
