#pragma once

// Signed test profiles, an in-memory adapter whose sessions can be made to
// fail, and a tunnel that records the batches it is given.

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "core/engine/adapter_engine.h"
#include "core/protocol/ssh_key.h"
#include "core/tunnel/tunnel.h"
#include "tests/core/protocol/profile_test_support.h"

namespace orvix::engine::testing {

using protocol::Json;

inline std::string rfc3339(std::chrono::system_clock::time_point t) {
  return protocol::FormatRFC3339(
      protocol::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
}

// Trust roots and profiles signed by them, valid for a day from now.
class TestProfiles {
 public:
  static constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";

  std::string roots() const {
    return Json{{"root-1", protocol::EncodeBase64(root.publicKey())}}.dump();
  }
  Json profile() const {
    const std::string device = kDeviceId;
    return Json{
        {"protocol", "tolvan-orvix"},
        {"profile_schema_version", 1},
        {"wire_major", 1},
        {"device_id", device},
        {"expires_at", rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24))},
        {"endpoint",
         {{"host", "192.0.2.7"},
          {"ipv6", "2001:db8::1"},
          {"port", 22},
          {"username", "vq_" + device.substr(0, 24)},
          {"host_key", protocol::AuthorizedKey(hostKey.sshKey()) + " node"}}},
        {"credential",
         {{"key_id", "device-key-1"}, {"public_key", protocol::AuthorizedKey(deviceKey.sshKey())}}},
        {"subsystem", "tolvan-orvix"},
        {"dns", {"10.203.0.1"}},
        {"mtu", 1280},
        {"tunnel_ipv6", "2001:db8:203::2"},
        {"required_features", {"tcp", "udp", "ipv6"}},
    };
  }
  std::string envelope(const Json& p) const {
    return protocol::testing::signEnvelope(root, "root-1", p.dump());
  }
  std::string envelope() const { return envelope(profile()); }
  // An envelope signed by a key the roots do not hold.
  std::string foreignEnvelope(const Json& p) const {
    return protocol::testing::signEnvelope(other, "root-1", p.dump());
  }

  protocol::testing::TestKey root, other, deviceKey, hostKey;
};

inline const std::string kSeed = protocol::EncodeBase64(std::vector<uint8_t>(32, 7));

// What the fake adapter's sessions share: the packets the computer sent and
// those written back to it. `ready` is the sessions' read-wait event, kept
// readable while a receive has something to do (settle(), under `mu`); a
// test that sets a failure or a throw calls poke().
struct FakeWire {
  FakeWire() : ready(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakeWire() { ::close(ready); }
  FakeWire(const FakeWire&) = delete;
  FakeWire& operator=(const FakeWire&) = delete;

  void settle() {
    const bool want = !fromComputer.empty() || failReceives > 0 || throwReceives > 0;
    if (want == signalled) return;
    uint64_t n = 1;
    signalled =
        want ? ::write(ready, &n, sizeof n) == sizeof n : ::read(ready, &n, sizeof n) != sizeof n;
  }
  void poke() {
    {
      std::lock_guard lock(mu);
      settle();
    }
    changed.notify_all();
  }

  int ready = -1;
  bool signalled = false;  // under mu
  int receives = 0;        // receive calls of every session, under mu
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::vector<uint8_t>> fromComputer;
  std::vector<std::vector<uint8_t>> toComputer;
  int sessions = 0;
  int failReceives = 0;          // receive calls that fail from now on
  int throwReceives = 0;         // receive calls that throw from now on
  int throwSessions = 0;         // session starts that throw from now on
  bool slowSessions = false;     // session starts take a while, inside the adapter
  bool sessionStarting = false;  // a slow session start has begun
  bool closed = false;

  void send(std::vector<uint8_t> packet) {
    {
      std::lock_guard lock(mu);
      fromComputer.push_back(std::move(packet));
      settle();
    }
    changed.notify_all();
  }
};

class FakeSession : public tolvan::tun::Session {
 public:
  explicit FakeSession(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)) {}
  size_t receivePackets(std::vector<std::vector<uint8_t>>& out, size_t max) override {
    std::lock_guard lock(wire_->mu);
    ++wire_->receives;
    error_ = {};
    if (wire_->throwReceives > 0) {
      --wire_->throwReceives;
      wire_->settle();
      throw std::runtime_error("receive exploded");
    }
    if (wire_->failReceives > 0) {
      --wire_->failReceives;
      wire_->settle();
      error_ = {5, "read: Input/output error"};
      return 0;
    }
    size_t n = 0;
    while (n < max && !wire_->fromComputer.empty() && !ended_) {
      out.push_back(std::move(wire_->fromComputer.front()));
      wire_->fromComputer.pop_front();
      ++n;
    }
    wire_->settle();
    return n;
  }
  tolvan::tun::TunResult sendPackets(std::span<const std::vector<uint8_t>> packets) override {
    {
      std::lock_guard lock(wire_->mu);
      if (ended_) return {9, "session ended"};
      for (const auto& p : packets) wire_->toComputer.push_back(p);
    }
    wire_->changed.notify_all();
    return {};
  }
  tolvan::tun::TunResult receiveError() const override { return error_; }
  int readWaitEvent() const override { return wire_->ready; }
  bool waitReadable(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(wire_->mu);
    return wire_->changed.wait_for(lock, timeout, [&] {
      return !wire_->fromComputer.empty() || ended_ || wire_->failReceives > 0 ||
             wire_->throwReceives > 0;
    });
  }
  void end() override {
    std::lock_guard lock(wire_->mu);
    ended_ = true;
    wire_->changed.notify_all();
  }

 private:
  std::shared_ptr<FakeWire> wire_;
  tolvan::tun::TunResult error_;
  bool ended_ = false;  // under wire_->mu
};

class FakeAdapter : public tolvan::tun::Adapter {
 public:
  FakeAdapter(std::string name, std::shared_ptr<FakeWire> wire)
      : name_(std::move(name)), wire_(std::move(wire)) {}
  const std::string& name() const override { return name_; }
  uint32_t index() const override { return 7; }
  std::unique_ptr<tolvan::tun::Session> startSession() override {
    std::unique_lock lock(wire_->mu);
    if (wire_->throwSessions > 0) {
      --wire_->throwSessions;
      throw std::runtime_error("session exploded");
    }
    if (wire_->slowSessions) {
      wire_->sessionStarting = true;
      wire_->changed.notify_all();
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock.lock();
    }
    if (wire_->closed) return nullptr;
    ++wire_->sessions;
    return std::make_unique<FakeSession>(wire_);
  }
  void close() override {
    std::lock_guard lock(wire_->mu);
    wire_->closed = true;
  }

 private:
  std::string name_;
  std::shared_ptr<FakeWire> wire_;
};

// A tunnel that keeps every inbound batch; `echo` sends each packet back
// through the engine's writer with source and destination swapped.
class TestTunnel : public tunnel::Tunnel {
 public:
  explicit TestTunnel(tunnel::PacketWriter& writer) : writer(writer) {}

  void Stop() override {
    std::lock_guard lock(mu);
    alive = false;
    ++stops;
  }
  bool Alive() const override {
    std::lock_guard lock(mu);
    return alive;
  }
  Error WritePacketBatch(std::span<const uint8_t> batch) override {
    {
      std::lock_guard lock(mu);
      batches.emplace_back(batch.begin(), batch.end());
    }
    changed.notify_all();
    if (echo) {
      return writer.WritePackets(swapped(batch));
    }
    return Error();
  }
  std::string ProtocolName() const override { return "ORVIX/1"; }
  Result<std::string> SetAppRoutes(const std::string& routes) override {
    std::lock_guard lock(mu);
    appRoutes = routes;
    return Result<std::string>::Ok("installed");
  }
  std::string AppRoutesStatus() const override { return "apps=1"; }
  int Carriers() const override {
    std::lock_guard lock(mu);
    return carriers;
  }
  std::string CarrierStatus() const override {
    std::lock_guard lock(mu);
    return carrierStatus;
  }
  std::string Health() const override {
    std::lock_guard lock(mu);
    return health;
  }
  tunnel::CarrierOutages Outages() const override {
    std::lock_guard lock(mu);
    ++ticks;
    return outages;
  }
  // The supervisor reads the outages once a tick of a running tunnel.
  int ticksSeen() const {
    std::lock_guard lock(mu);
    return ticks;
  }
  std::string ConnectStages() const override { return "{}"; }
  std::string LastError() const override {
    std::lock_guard lock(mu);
    return lastError;
  }
  std::int64_t LinkDrops() const override { return 0; }
  std::string Metrics() const override { return "{}"; }

  // Waits until `n` batches have arrived.
  bool waitBatches(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return batches.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> batchesSeen() {
    std::lock_guard lock(mu);
    return batches;
  }

  // The IPv4 UDP records of a batch, each with addresses and ports swapped;
  // other records are left out.
  static std::vector<uint8_t> swapped(std::span<const uint8_t> batch) {
    std::vector<uint8_t> out;
    size_t at = 0;
    while (at + 2 <= batch.size()) {
      const size_t n = (size_t{batch[at]} << 8) | batch[at + 1];
      if (at + 2 + n > batch.size()) break;
      std::vector<uint8_t> p(batch.begin() + at + 2, batch.begin() + at + 2 + n);
      at += 2 + n;
      if (n < 28 || (p[0] >> 4) != 4 || p[9] != 17) continue;
      const size_t ihl = (p[0] & 0x0f) * 4u;
      if (n < ihl + 8) continue;
      std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
      std::swap_ranges(p.begin() + ihl, p.begin() + ihl + 2, p.begin() + ihl + 2);
      // The adapter's checksum offload leaves the sum partial: send none.
      p[ihl + 6] = p[ihl + 7] = 0;
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }

  tunnel::PacketWriter& writer;
  bool echo = false;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> batches;
  bool alive = true;
  int stops = 0;
  int carriers = 1;
  mutable int ticks = 0;
  std::string carrierStatus, lastError, health;
  tunnel::CarrierOutages outages;
  std::string appRoutes;
};

// Parsed records of a batch.
inline std::vector<std::vector<uint8_t>> records(const std::vector<uint8_t>& batch) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (at + 2 <= batch.size()) {
    const size_t n = (size_t{batch[at]} << 8) | batch[at + 1];
    out.emplace_back(batch.begin() + at + 2, batch.begin() + at + 2 + n);
    at += 2 + n;
  }
  return out;
}

// An IPv4 header-only packet of `size` bytes whose last byte is `tag`.
inline std::vector<uint8_t> ipv4Packet(size_t size, uint8_t tag) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p.back() = tag;
  return p;
}

}  // namespace orvix::engine::testing
