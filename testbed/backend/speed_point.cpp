/*
 * Runs an HTTPS server on a thread of its own and answers GET requests through serve, which can
 * send a faulty or slow download on demand. The constructor makes the certificate, binds, and only
 * then starts the thread, so a failed bind leaves an object whose listening() is false. serve
 * copies the switches under mutex_ when a request starts, and that copy shapes the whole answer
 * even if setSwitches runs meanwhile. The same mutex guards the log. stopping_ lets the destructor
 * end a download that is waiting.
 */
#include "testbed/backend/speed_point.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "testbed/backend/test_pki.h"

namespace tolvan::testbed {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// One shared block that each write starts from again, so no single write may ask for more than
// kChunk bytes. The fixed seed gives the same bytes on every run, and pseudo-random bytes hardly
// shrink under compression.
const std::string& filler() {
  static const std::string bytes = [] {
    std::string out(kChunk, '\0');
    std::mt19937 gen(19443);
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
  }();
  return bytes;
}

}  // namespace

// A missing key gets the same default as the struct, and anything but an object gives all
// defaults. A key that is present with an unconvertible type makes the JSON library throw.
PointSwitches PointSwitches::fromJson(const Json& j) {
  PointSwitches s;
  if (!j.is_object()) return s;
  s.rateMbps = j.value("rate_mbps", 0.0);
  s.stallAfter = j.value("stall_after", std::int64_t{-1});
  s.stallMs = j.value("stall_ms", 20'000);
  s.lengthDelta = j.value("length_delta", std::int64_t{0});
  s.contentEncoding = j.value("content_encoding", "");
  s.extraBytes = j.value("extra_bytes", std::int64_t{0});
  s.redirect = j.value("redirect", "");
  s.keepAliveSeconds = j.value("keep_alive_s", -1);
  return s;
}

MeasurementPoint::MeasurementPoint(const std::string& host, int port, const std::string& stateDir,
                                   Authorize authorize, const std::string& netns)
    : host_(host), port_(port), authorize_(std::move(authorize)) {
  const SelfSignedKeys keys = makeSelfSigned(stateDir, "point-" + host, host);
  certPem_ = keys.certPem;
  server_ = std::make_unique<httplib::SSLServer>(keys.certPath.c_str(), keys.keyPath.c_str());
  if (!server_->is_valid()) return;
  server_->set_keep_alive_max_count(100);
  server_->set_write_timeout(30, 0);
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  if (netns.empty()) {
    if (!server_->bind_to_port(host_, port_)) return;
  } else {
    // A socket stays in the namespace it was made in: a thread that entered
    // the other one makes it, and the address may come up later.
    server_->set_socket_options([](socket_t sock) {
      // These options replace the library's own socket setup, so address reuse is asked for again
      // here. IP_FREEBIND is what lets the bind succeed while no interface has the address.
      const int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(sock, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    });
    // The name has to stay a single path component below /run/netns; one that would lead elsewhere
    // leaves the point unbound.
    if (netns.find('/') != std::string::npos || netns == "." || netns == "..") return;
    bool ok = false;
    // setns moves only the calling thread, so the caller stays in its own namespace. The join
    // below comes before ok is read, which also keeps the captured references valid.
    std::thread binder([&] {
      const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (::setns(fd, CLONE_NEWNET) == 0) ok = server_->bind_to_port(host_, port_);
      ::close(fd);
    });
    binder.join();
    if (!ok) return;
  }
  bound_ = true;
  // Bound already: connections wait in the backlog until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

MeasurementPoint::~MeasurementPoint() {
  // Set before the join: a provider in a stall or a paced wait looks at the flag every 20 to 50 ms
  // and would otherwise hold up the server's shutdown for the full wait.
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Tries up to 50 random addresses and returns null if none binds. The second octet runs from 2 to
// 251 (a draw of 499 gives 499 % 250 + 2 = 251), which keeps clear of 127.0.0.1. Each try makes a
// new certificate, because the certificate names the address.
std::unique_ptr<MeasurementPoint> MeasurementPoint::onLoopback(int port,
                                                               const std::string& stateDir,
                                                               Authorize authorize) {
  std::random_device seed;
  std::mt19937 gen(seed());
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string host = "127." + std::to_string(gen() % 250 + 2) + "." +
                             std::to_string(gen() % 256) + "." + std::to_string(gen() % 250 + 2);
    auto point = std::make_unique<MeasurementPoint>(host, port, stateDir, authorize);
    if (point->listening()) return point;
  }
  return nullptr;
}

void MeasurementPoint::setSwitches(PointSwitches switches) {
  std::lock_guard lock(mutex_);
  if (server_)
    server_->set_keep_alive_timeout(switches.keepAliveSeconds >= 0
                                        ? switches.keepAliveSeconds
                                        : CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND);
  switches_ = std::move(switches);
}

// Returns a copy, so the caller can read it while requests go on adding entries.
Json MeasurementPoint::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

void MeasurementPoint::serve(const httplib::Request& req, httplib::Response& res) {
  PointSwitches s;
  {
    std::lock_guard lock(mutex_);
    s = switches_;
  }
  // Takes the mutex itself, so it must not be called with the lock held. The copy of the switches
  // above is scoped for that reason.
  const auto record = [this, &req](int status, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    log_.push_back(
        {{"target", req.target}, {"bytes", bytes}, {"status", status}, {"peer", req.remote_addr}});
  };
  // The ping target: one short answer to a bearer the backend vouches for.
  if (req.path == "/health") {
    const std::string auth = req.get_header_value("Authorization");
    const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    res.status = token.empty() ? 401 : authorize_(token, 0);
    if (res.status == 200) res.set_content("ok", "text/plain");
    record(res.status, 0);
    return;
  }
  std::int64_t bytes = -1;
  if (req.path == "/download" && req.has_param("bytes")) {
    const std::string text = req.get_param_value("bytes");
    // At most 11 digits pass, so the largest value is 99999999999 and stoll cannot overflow. A
    // sign, a space or a twelfth digit leaves bytes at -1 and ends in a 404, while 0 is a valid
    // size.
    if (!text.empty() && text.size() < 12 &&
        text.find_first_not_of("0123456789") == std::string::npos)
      bytes = std::stoll(text);
  }
  if (bytes < 0) {
    res.status = 404;
    record(404, 0);
    return;
  }
  const std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  const std::string token = auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : "";
  // Called without the lock and from the server's worker threads, so the callback may run for
  // several requests at once. A missing or empty token never reaches it.
  const int status = token.empty() ? 401 : authorize_(token, bytes);
  if (status != 200) {
    res.status = status;
    record(status, bytes);
    return;
  }
  if (!s.redirect.empty()) {
    res.status = 302;
    res.set_header("Location", s.redirect);
    record(302, bytes);
    return;
  }
  // Logged before the body is sent: the entry holds the size asked for, not what arrived, and a
  // download cut short still shows 200.
  record(200, bytes);
  if (!s.contentEncoding.empty()) res.set_header("Content-Encoding", s.contentEncoding);
  // The provider fills exactly this length. With 1000 bytes asked, a delta of -200 gives 800, and
  // a delta of -5000 is held at 0.
  const auto length = static_cast<std::size_t>(std::max<std::int64_t>(0, bytes + s.lengthDelta));
  const auto start = Clock::now();
  // On the heap because the provider below is a const lambda and has to remember between calls
  // that its one stall is over.
  auto stalled = std::make_shared<bool>(false);
  res.set_content_provider(
      length, "application/octet-stream",
      [this, s, length, start, stalled](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (stopping_) return false;
        if (s.stallAfter >= 0 && !*stalled && offset >= static_cast<std::size_t>(s.stallAfter)) {
          *stalled = true;
          const auto until = Clock::now() + std::chrono::milliseconds(s.stallMs);
          while (Clock::now() < until && !stopping_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::size_t n = std::min(kChunk, length - offset);
        // Ends the chunk exactly at the stall point. With stallAfter 100000 the first chunk is
        // 65536 bytes and the second 34464, so the next call comes in at offset 100000 and stalls.
        if (s.stallAfter >= 0 && !*stalled)
          n = std::min(n, static_cast<std::size_t>(s.stallAfter) - offset);
        // Bits divided by megabits per second give microseconds: offset 65536 at 100 Mbit/s is due
        // 5242 µs after start. Due times count from start, not from the last chunk, so small
        // delays do not add up, and after a stall chunks go out unpaced until the rate is caught
        // up.
        if (s.rateMbps > 0) {
          // Paced: the first byte of this chunk leaves when the rate allows it.
          const auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(
                                       static_cast<double>(offset) * 8.0 / s.rateMbps));
          while (Clock::now() < due && !stopping_)
            std::this_thread::sleep_until(
                std::min(due, Clock::now() + std::chrono::milliseconds(50)));
        }
        if (!sink.write(filler().data(), n)) return false;
        // The library stops calling once the length is reached, so the surplus has to go out
        // within this last call. It is not paced.
        if (offset + n == length && s.extraBytes > 0) {
          std::int64_t left = s.extraBytes;
          while (left > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk));
            if (!sink.write(filler().data(), k)) return false;
            left -= static_cast<std::int64_t>(k);
          }
        }
        return true;
      });
}

}  // namespace tolvan::testbed
