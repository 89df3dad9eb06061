#pragma once

// The two directions of a TCP flow, copied on a few shared threads instead
// of two threads a flow: each side says when a try may get further
// (Conn::Await), and a notice schedules one run of the flow, which copies
// in both directions until every try would wait. A run reads into its
// thread's buffer; only bytes the destination cannot take yet are kept,
// in a pooled buffer held until they are written, so an idle flow holds no
// buffer and a flow whose destination does not read holds one, reading
// nothing more meanwhile.
//
//   auto threads = relayThreads::start(4, "flow relay");
//   streamRelay::start(local, tunnel, threads, [](const streamRelay::End&) {...});
//
// Ends: the end of a source's stream half-closes its destination; an
// error on either side resets the computer's side and closes the tunnel's,
// and ends both directions.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/tunnel/conn.h"

namespace orvix::tunnel {

// A fixed set of named threads running the relays' work, each with a queue
// of its own: a flow is given the thread with the fewest flows and stays on
// it, so a notice wakes only that thread. Threads taking jobs from one
// shared queue woke one another for every job taken.
class relayThreads : public std::enable_shared_from_this<relayThreads> {
 public:
  static std::shared_ptr<relayThreads> start(std::size_t threads, const std::string& name);
  ~relayThreads();
  // A thread for a new flow, the one with the fewest; `leave` gives it back.
  std::size_t join();
  void leave(std::size_t lane);
  void post(std::size_t lane, std::function<void()> job);
  // Ends the threads; joins all but the calling one. Queued work is dropped.
  void stop();
  std::size_t size() const { return lanes_.size(); }
  // Flows on each thread now.
  std::vector<std::size_t> flows() const;

 private:
  struct lane {
    lane() : io(1), work(asio::make_work_guard(io)) {}
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    std::atomic<std::size_t> flows{0};
  };
  relayThreads() = default;
  std::vector<std::unique_ptr<lane>> lanes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

class streamRelay : public std::enable_shared_from_this<streamRelay> {
 public:
  enum class Side { none, tunnel, local };
  struct End {
    Side first = Side::none;  // whose failure ended the flow, if one did
    Error error;              // the tunnel side's, when it was first
    std::uint64_t up = 0, down = 0;
  };
  using Ended = std::function<void(const End&)>;

  // Both connections must say CanAwait. `ended` runs once, on a relay
  // thread, after both directions ended; the connections are left open for
  // it to close.
  static void start(std::shared_ptr<Conn> local, std::shared_ptr<Conn> tunnel,
                    std::shared_ptr<relayThreads> threads, Ended ended,
                    std::function<void()> abortLocal);

  // Bytes one direction copies in a run before the other flows go first.
  static constexpr std::size_t kRunBytes = 1 << 20;
  // Read sizes: towards the tunnel a frame's most; towards the computer
  // what the session has queued, one packet to cut instead of four.
  static constexpr std::size_t kUpRead = 16384, kDownRead = 65536;

 private:
  // 0: from the computer into the tunnel, 1: back.
  struct direction {
    Conn* src = nullptr;
    Conn* dst = nullptr;
    std::size_t readSize = 0;
    std::vector<std::uint8_t> held;  // read, not yet written
    std::size_t heldFrom = 0;
    bool done = false;
    // An Await is outstanding on the source (reading) or destination.
    std::atomic<bool> awaitingSrc{false}, awaitingDst{false};
    std::uint64_t bytes = 0;
  };

  streamRelay(std::shared_ptr<Conn> local, std::shared_ptr<Conn> tunnel,
              std::shared_ptr<relayThreads> threads, Ended ended,
              std::function<void()> abortLocal);
  void notice_();
  void run_();
  // Copies in one direction; false when it stopped at its byte limit.
  bool pump_(int d);
  // One read of direction d's source straight into its destination's own
  // buffers; false when the direction waits, ended or failed.
  bool fill_(int d, std::size_t& copied);
  // The source of direction d ended: its end goes on to the other side.
  void sourceEnded_(int d);
  void await_(int d, bool write, std::size_t want);
  void fail_(Side side, const Error& error);
  void finishIfDone_();

  // Let go at the end in this order: the connections, then `ended_`, which
  // may hold their owner, whose end must come last and on a relay thread.
  std::shared_ptr<Conn> local_, tunnel_;
  const std::shared_ptr<relayThreads> threads_;
  const std::size_t lane_;
  Ended ended_;
  std::function<void()> abortLocal_;
  std::array<direction, 2> dirs_;
  // Notices not yet seen by a run; a run is queued or running while above 0.
  std::atomic<int> notices_{0};
  Side first_ = Side::none;
  Error tunnelError_;
  bool finished_ = false;
  // Held while the flow lives: the notices hold it only weakly.
  std::shared_ptr<streamRelay> self_;
};

}  // namespace orvix::tunnel
