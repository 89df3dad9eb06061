#pragma once

// The battery saver: after a minute with next to no traffic through the
// tunnel it parks every carrier but one; sustained traffic, many flows on
// the kept carriers, or the loss of the kept carrier wake them again. It
// only tells its target to park or unpark; what parking means is the
// carrier set's own business.
//
//   auto saver = batterySaver::New(currentSaverConfig(), carrier);
//   std::thread([saver, ctx] { saver->run(ctx); }).detach();
//   saver->note(packet.size());  // on the packet path

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context/context.h"

namespace orvix::tunnel {

class batterySaver;

// A carrier set the saver can park.
class parkable {
 public:
  virtual ~parkable() = default;
  virtual void SetParked(bool on) = 0;
  virtual void attachSaver(std::shared_ptr<batterySaver> saver) = 0;
};

// A carrier set that can park all of its carriers.
class dormantParker {
 public:
  virtual ~dormantParker() = default;
  virtual void SetDormant(bool on) = 0;
};

struct saverConfig {
  std::chrono::nanoseconds ParkAfter = std::chrono::seconds(60);
  std::uint64_t IdleBytes = 16384;
  std::uint64_t WakeBytes = 524288;
  std::chrono::nanoseconds WakeWindow = std::chrono::milliseconds(1500);
  int WakeFlows = 24;
  // A quarter of ParkAfter, at most 15 s, at least 1 ms.
  std::chrono::nanoseconds Check() const;
};
saverConfig currentSaverConfig();

class batterySaver : public std::enable_shared_from_this<batterySaver> {
 public:
  // Unix time in nanoseconds.
  using Now = std::function<std::int64_t()>;
  static std::int64_t wallNow();

  // Attaches itself to `target` at once.
  static std::shared_ptr<batterySaver> New(saverConfig cfg, std::shared_ptr<parkable> target,
                                           Now now = wallNow);

  // The check task: every Check until `ctx` ends.
  void run(const Context& ctx);
  void check(std::int64_t now);
  void park(std::int64_t now);
  void unpark(const std::string& reason);
  void sync();

  // Packet bytes through the tunnel, either way.
  void note(std::int64_t bytes);
  void noteFlows(int flows);
  // The carrier set ended parking on its own.
  void lifted();

  bool parked() const { return parked_.load(); }
  const saverConfig& config() const { return cfg_; }
  // The metrics record, as JSON.
  std::string snapshot() const;
  // " saver=on parked=… parks=… unparks=… lifts=…".
  std::string status() const;
  std::uint64_t parks() const { return parks_.load(); }
  std::uint64_t unparks() const { return unparks_.load(); }
  std::string reason() const;

 private:
  batterySaver(saverConfig cfg, std::weak_ptr<parkable> target, Now now);

  const saverConfig cfg_;
  const std::weak_ptr<parkable> target_;
  const Now now_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<bool> parked_{false};
  std::atomic<std::int64_t> winStart_{0};
  std::atomic<std::uint64_t> winCur_{0}, winPrev_{0};
  std::atomic<std::uint64_t> parks_{0}, unparks_{0}, lifts_{0};
  std::atomic<std::int64_t> lastUnpark_{0};
  mutable std::mutex reasonMu_;
  std::string reason_;  // under reasonMu_
  std::mutex applyMu_;
  // Touched only by the check task.
  std::vector<std::pair<std::int64_t, std::uint64_t>> samples_;
};
using batterySaverPtr = std::shared_ptr<batterySaver>;

// Whether a features text asks for the saver: a JSON object with
// "battery_saver": true.
bool batterySaverOn(const std::string& features);

}  // namespace orvix::tunnel
