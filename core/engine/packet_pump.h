#pragma once

// A task that runs one function until it is closed. Close raises the stop
// flag, wakes the function out of any wait, waits for it to return and then
// releases what it used; it runs once, and a later or concurrent call waits
// for the first one to finish.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orvix::engine {

class PacketPump {
 public:
  using Run = std::function<void(const std::atomic<bool>& stop)>;

  PacketPump(Run run, std::function<void()> wake, std::function<void()> dispose);
  ~PacketPump();
  PacketPump(const PacketPump&) = delete;
  PacketPump& operator=(const PacketPump&) = delete;

  // False once closed or already started.
  bool Start();
  void Close();

 private:
  Run run_;
  std::function<void()> wake_;
  std::function<void()> dispose_;
  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  std::thread task_;
  std::once_flag once_;
};

std::shared_ptr<PacketPump> NewPacketPump(PacketPump::Run run, std::function<void()> wake,
                                          std::function<void()> dispose);

}  // namespace orvix::engine
