#include "core/engine/packet_pump.h"

namespace orvix::engine {

PacketPump::PacketPump(Run run, std::function<void()> wake, std::function<void()> dispose)
    : run_(std::move(run)), wake_(std::move(wake)), dispose_(std::move(dispose)) {}

PacketPump::~PacketPump() {
  Close();
}

bool PacketPump::Start() {
  std::lock_guard lock(mu_);
  if (closed_ || started_) {
    return false;
  }
  started_ = true;
  task_ = std::thread([this] { run_(stop_); });
  return true;
}

void PacketPump::Close() {
  std::call_once(once_, [this] {
    bool started;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      started = started_;
      stop_.store(true);
    }
    if (started) {
      if (wake_) {
        wake_();
      }
      if (task_.get_id() == std::this_thread::get_id()) {
        task_.detach();  // closed from inside its own run: it returns next
      } else if (task_.joinable()) {
        task_.join();
      }
    }
    if (dispose_) {
      dispose_();
    }
  });
}

std::shared_ptr<PacketPump> NewPacketPump(PacketPump::Run run, std::function<void()> wake,
                                          std::function<void()> dispose) {
  return std::make_shared<PacketPump>(std::move(run), std::move(wake), std::move(dispose));
}

}  // namespace orvix::engine
