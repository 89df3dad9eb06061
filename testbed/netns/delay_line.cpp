#include "testbed/netns/delay_line.h"

#include <poll.h>

#include <algorithm>

namespace tolvan::testbed {

DelayQueue::DelayQueue(const DelayLineOptions& options, uint64_t seed)
    : options_(options), random_(seed) {}

bool DelayQueue::push(Clock::time_point now, std::vector<uint8_t> packet) {
  // Both draws are taken for every packet, so that one option does not
  // change which packets the other picks.
  const bool lose = unit_(random_) < options_.loss;
  const bool skip = unit_(random_) < options_.reorder;
  if (lose) {
    ++lost_;
    return false;
  }
  if (queue_.size() >= options_.queueLimit) {
    ++overflowed_;
    return false;
  }
  const Clock::time_point due = skip ? now : now + options_.delay;
  // Sorted by due time; equal times keep their arrival order.
  auto at = std::upper_bound(queue_.begin(), queue_.end(), due,
                             [](Clock::time_point t, const Held& h) { return t < h.due; });
  queue_.insert(at, Held{due, std::move(packet)});
  return true;
}

void DelayQueue::popDue(Clock::time_point now, std::vector<std::vector<uint8_t>>& out) {
  while (!queue_.empty() && queue_.front().due <= now) {
    out.push_back(std::move(queue_.front().packet));
    queue_.pop_front();
  }
}

DelayQueue::Clock::time_point DelayQueue::nextDue() const {
  return queue_.empty() ? Clock::time_point::max() : queue_.front().due;
}

PacketRecord describePacket(const std::vector<uint8_t>& p) {
  PacketRecord r;
  if (p.size() < 20 || p[0] >> 4 != 4) return r;
  const size_t ihl = size_t(p[0] & 0x0f) * 4;
  const size_t total = size_t(p[2]) << 8 | p[3];
  r.protocol = p[9];
  r.destination = uint32_t(p[16]) << 24 | uint32_t(p[17]) << 16 | uint32_t(p[18]) << 8 | p[19];
  if (r.protocol != 6 || p.size() < ihl + 20 || total > p.size()) return r;
  const uint8_t* tcp = p.data() + ihl;
  r.sourcePort = uint16_t(tcp[0] << 8 | tcp[1]);
  r.destinationPort = uint16_t(tcp[2] << 8 | tcp[3]);
  r.tcpFlags = tcp[13];
  const size_t offset = size_t(tcp[12] >> 4) * 4;
  if (ihl + offset <= total) r.payload = total - ihl - offset;
  return r;
}

std::vector<PacketRecord> DelayLine::packets() const {
  std::lock_guard lock(recordMu_);
  return records_;
}

namespace {

// Makes the TUN device inside `ns` and gives it its address. Its queue
// holds as many packets as the line's own: packets the reader has not
// taken yet (it was not scheduled, or a burst came) wait there instead of
// being dropped at the kernel's default of 500.
std::unique_ptr<tun::LinuxAdapter> makeEnd(const NetNamespace& ns, const std::string& device,
                                           const std::string& address, uint32_t mtu,
                                           size_t queue, std::string& error) {
  std::unique_ptr<tun::LinuxAdapter> adapter;
  tun::TunResult r;
  ns.enter([&] { adapter = tun::LinuxAdapter::create(device, &r); });
  if (!adapter) {
    error = "TUN device in " + ns.name() + ": " + r.message;
    return nullptr;
  }
  const std::string dev = adapter->name();
  if (ns.run({"ip", "addr", "add", address, "dev", dev}) != 0 ||
      ns.run({"ip", "link", "set", dev, "mtu", std::to_string(mtu), "txqueuelen",
              std::to_string(std::max<size_t>(queue, 500)), "up"}) != 0) {
    error = "configuring " + dev + " in " + ns.name();
    return nullptr;
  }
  return adapter;
}

}  // namespace

DelayLine::DelayLine(const NetNamespace& a, const NetNamespace& b, DelayLineOptions options)
    : options_(std::move(options)) {
  adapterA_ =
      makeEnd(a, options_.deviceA, options_.addressA, options_.mtu, options_.queueLimit, error_);
  if (adapterA_)
    adapterB_ =
        makeEnd(b, options_.deviceB, options_.addressB, options_.mtu, options_.queueLimit, error_);
  if (!adapterA_ || !adapterB_) return;
  deviceA_ = adapterA_->name();
  deviceB_ = adapterB_->name();
  sessionA_ = adapterA_->startSession();
  sessionB_ = adapterB_->startSession();
  ok_ = true;
  // Separate streams per direction, both from the one seed.
  toB_ = std::make_unique<Direction>(options_, options_.seed);
  toA_ = std::make_unique<Direction>(options_, options_.seed ^ 0x9e3779b97f4a7c15ull);
  toB_->writer = std::thread([this] { write_(*toB_, *sessionB_); });
  toA_->writer = std::thread([this] { write_(*toA_, *sessionA_); });
  reader_ = std::thread([this] { read_(); });
}

DelayLine::~DelayLine() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  for (Direction* d : {toA_.get(), toB_.get()}) {
    if (!d) continue;
    {
      std::lock_guard lock(d->mu);
      d->due.notify_all();
    }
    if (d->writer.joinable()) d->writer.join();
  }
  if (sessionA_) sessionA_->end();
  if (sessionB_) sessionB_->end();
  if (adapterA_) adapterA_->close();
  if (adapterB_) adapterB_->close();
}

void DelayLine::read_() {
  using Clock = DelayQueue::Clock;
  std::vector<std::vector<uint8_t>> in;
  pollfd fds[2] = {{sessionA_->readWaitEvent(), POLLIN, 0},
                   {sessionB_->readWaitEvent(), POLLIN, 0}};
  while (!stop_) {
    // At most 50 ms, so that stop_ is seen.
    fds[0].revents = fds[1].revents = 0;
    ::poll(fds, 2, 50);
    for (int side = 0; side < 2; ++side) {
      tun::Session& from = side == 0 ? *sessionA_ : *sessionB_;
      Direction& d = side == 0 ? *toB_ : *toA_;
      in.clear();
      while (from.receivePackets(in, 256) > 0) {
        const auto now = Clock::now();
        if (options_.record) {
          std::lock_guard lock(recordMu_);
          for (const auto& p : in) {
            records_.push_back(describePacket(p));
            records_.back().at = now;
            records_.back().fromA = side == 0;
          }
        }
        bool sooner;
        {
          std::lock_guard lock(d.mu);
          const auto before = d.queue.nextDue();
          for (auto& p : in)
            if (!d.queue.push(now, std::move(p))) lost_++;
          sooner = d.queue.nextDue() < before;
        }
        // The writer sleeps until its next packet is due: only a packet due
        // sooner needs to wake it.
        if (sooner) d.due.notify_one();
        in.clear();
      }
    }
  }
}

void DelayLine::write_(Direction& d, tun::Session& to) {
  using Clock = DelayQueue::Clock;
  std::vector<std::vector<uint8_t>> out;
  std::unique_lock lock(d.mu);
  while (!stop_) {
    const auto now = Clock::now();
    const auto next = d.queue.nextDue();
    if (next > now) {
      // To the microsecond, as the delay asks; at most 50 ms, so that stop_ is seen.
      d.due.wait_until(lock, std::min(next, now + std::chrono::milliseconds(50)));
      continue;
    }
    out.clear();
    d.queue.popDue(now, out);
    lock.unlock();
    to.sendPackets(out);
    forwarded_ += out.size();
    lock.lock();
  }
}

}  // namespace tolvan::testbed
