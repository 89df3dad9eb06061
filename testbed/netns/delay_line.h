#pragma once

// A delay line between two namespaces, where the kernel has no netem: a TUN
// device in each, joined by a thread that copies every packet across after
// a set one-way delay, losing and reordering some on the way (seeded, so a
// run can be repeated). Each direction holds a bounded queue; a packet that
// finds it full is dropped, as a router's would be.
//
//   NetNamespace a("client"), b("node");
//   DelayLine line(a, b, {.delay = std::chrono::milliseconds(20)});
//   // a holds 10.78.0.1/24, b 10.78.0.2/24; a ping between them takes 40 ms.
//
// One thread reads both devices and a thread per direction writes what is
// due: a reader that also wrote the other device (into its namespace's
// stack, the costly half) fell behind the devices' queues at tens of
// thousands of packets a second, and the kernel dropped what did not fit,
// a loss beyond the one configured.
//
// The program `tolvan_delay_line` runs one from the command line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun/tun.h"
#include "testbed/netns/netns.h"

namespace tolvan::testbed {

struct DelayLineOptions {
  std::chrono::microseconds delay{0};  // one way, each direction
  double loss = 0;                     // probability a packet is lost
  double reorder = 0;                  // probability a packet skips the delay
  size_t queueLimit = 4096;            // packets in flight per direction
  uint64_t seed = 1;
  std::string addressA = "10.78.0.1/24";
  std::string addressB = "10.78.0.2/24";
  uint32_t mtu = 1500;
  // The TUN devices' names; several lines that share a namespace need their own there.
  std::string deviceA = "tvdelay0";
  std::string deviceB = "tvdelay0";
  // Keep a record of every packet that enters the line (packets()).
  bool record = false;
};

// One packet as it entered the line, with what tests look at: IPv4 TCP
// segments are taken apart; anything else has protocol and sizes only.
struct PacketRecord {
  std::chrono::steady_clock::time_point at;
  bool fromA = false;
  uint8_t protocol = 0;
  uint32_t destination = 0;  // IPv4, host order
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint8_t tcpFlags = 0;
  size_t payload = 0;  // TCP payload bytes
};
PacketRecord describePacket(const std::vector<uint8_t>& packet);

// One direction's packets in flight, in the order they leave.
class DelayQueue {
 public:
  using Clock = std::chrono::steady_clock;
  DelayQueue(const DelayLineOptions& options, uint64_t seed);

  // Takes a packet that arrived at `now`; false when it was lost or dropped.
  bool push(Clock::time_point now, std::vector<uint8_t> packet);
  // Moves every packet due at `now` into `out`.
  void popDue(Clock::time_point now, std::vector<std::vector<uint8_t>>& out);
  // When the next packet is due; max() when none waits.
  Clock::time_point nextDue() const;
  size_t size() const { return queue_.size(); }
  uint64_t lost() const { return lost_; }
  uint64_t overflowed() const { return overflowed_; }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<uint8_t> packet;
  };
  const DelayLineOptions options_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::deque<Held> queue_;  // sorted by due time
  uint64_t lost_ = 0;
  uint64_t overflowed_ = 0;
};

class DelayLine {
 public:
  // Device names are derived from the namespaces' own, so lines in several
  // tests never collide.
  DelayLine(const NetNamespace& a, const NetNamespace& b, DelayLineOptions options);
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& deviceA() const { return deviceA_; }
  const std::string& deviceB() const { return deviceB_; }
  // Packets copied across, and lost on purpose, both directions together.
  uint64_t forwarded() const { return forwarded_.load(); }
  uint64_t lost() const { return lost_.load(); }
  // What entered the line so far, in order (with options.record).
  std::vector<PacketRecord> packets() const;

 private:
  // One direction's queue and the writer that drains it.
  struct Direction {
    Direction(const DelayLineOptions& options, uint64_t seed) : queue(options, seed) {}
    std::mutex mu;
    std::condition_variable due;
    DelayQueue queue;
    std::thread writer;
  };
  void read_();
  void write_(Direction& d, tun::Session& to);

  DelayLineOptions options_;
  bool ok_ = false;
  std::string error_;
  std::string deviceA_, deviceB_;
  std::unique_ptr<tun::LinuxAdapter> adapterA_, adapterB_;
  std::unique_ptr<tun::Session> sessionA_, sessionB_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> forwarded_{0}, lost_{0};
  mutable std::mutex recordMu_;
  std::vector<PacketRecord> records_;
  std::unique_ptr<Direction> toA_, toB_;
  std::thread reader_;
};

}  // namespace tolvan::testbed
