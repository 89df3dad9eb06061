#include "core/tunnel/connect_stages.h"

#include "common/json/json_text.h"

namespace orvix::tunnel {
namespace {

using protocol::tcp;

void member(std::string& out, const char* key, std::int64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
  out += ',';
}

struct stagedDial {
  connectStagesPtr stages;
  int slot;  // −1: a v2 carrier
  protocol::SSHDialFunc inner;
};

asio::awaitable<Result<tcp::socket>> dialStamped(std::shared_ptr<const stagedDial> d, Context ctx,
                                                 std::string address) {
  Result<tcp::socket> r = co_await d->inner(std::move(ctx), std::move(address));
  if (r) {
    if (d->slot < 0) {
      d->stages->v2Connected();
    } else {
      d->stages->carrierConnected(d->slot);
    }
  }
  co_return r;
}

struct StampedDial {
  std::shared_ptr<const stagedDial> d;
  asio::awaitable<Result<tcp::socket>> operator()(Context ctx, std::string address) const {
    return dialStamped(d, std::move(ctx), std::move(address));
  }
};

}  // namespace

std::string connectStagesSnapshot::JSON() const {
  std::string out = "{";
  member(out, "profile_ms", ProfileMS);
  member(out, "connected_ms", ConnectedMS);
  member(out, "first_dns_ms", FirstDNSMS);
  member(out, "first_flow_ms", FirstFlowMS);
  member(out, "first_flow_open_ms", FirstFlowOpenMS);
  out += "\"carriers\":";
  if (Carriers.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < Carriers.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"tcp_ms\":" + std::to_string(Carriers[i].TCPMS) +
             ",\"ready_ms\":" + std::to_string(Carriers[i].ReadyMS) + '}';
    }
    out += ']';
  }
  out += ',';
  if (!V2TCPMS.empty()) {
    out += "\"v2_tcp_ms\":[";
    for (std::size_t i = 0; i < V2TCPMS.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(V2TCPMS[i]);
    }
    out += "],";
  }
  member(out, "v2_ready_ms", V2ReadyMS);
  member(out, "v1_raced_ms", V1RacedMS);
  if (!ProtocolWon.empty()) {
    out += "\"protocol\":";
    json::AppendString(out, ProtocolWon);
    out += ',';
  }
  out.back() = '}';
  return out;
}

connectStages::connectStages(int slots, Now now) : now_(std::move(now)), start_(now_()) {
  setSlots(slots);
}

void connectStages::setSlots(int n) {
  std::lock_guard lock(mu_);
  if (n > 0 && record_.Carriers.size() < static_cast<std::size_t>(n)) {
    record_.Carriers.resize(static_cast<std::size_t>(n));
  }
}

std::int64_t connectStages::since() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start_).count();
}

void connectStages::once(std::int64_t connectStagesSnapshot::*value) {
  const std::int64_t at = since();
  std::lock_guard lock(mu_);
  if (record_.*value == -1) record_.*value = at;
}

void connectStages::flowOpened(std::chrono::nanoseconds opening) {
  const std::int64_t at = since();
  std::lock_guard lock(mu_);
  if (record_.FirstFlowMS != -1) return;
  record_.FirstFlowMS = at;
  record_.FirstFlowOpenMS = std::chrono::duration_cast<std::chrono::milliseconds>(opening).count();
}

void connectStages::carrierReady(int slot) {
  const std::int64_t at = since();
  std::lock_guard lock(mu_);
  if (slot < 0 || static_cast<std::size_t>(slot) >= record_.Carriers.size()) return;
  auto& ready = record_.Carriers[static_cast<std::size_t>(slot)].ReadyMS;
  if (ready == -1) ready = at;
}

void connectStages::carrierConnected(int slot) {
  const std::int64_t at = since();
  std::lock_guard lock(mu_);
  if (slot < 0 || static_cast<std::size_t>(slot) >= record_.Carriers.size()) return;
  auto& tcp = record_.Carriers[static_cast<std::size_t>(slot)].TCPMS;
  if (tcp == -1) tcp = at;
}

void connectStages::v2Connected() {
  const std::int64_t at = since();
  std::lock_guard lock(mu_);
  if (record_.V2TCPMS.size() < kMaxV2TCPStamps) record_.V2TCPMS.push_back(at);
}

void connectStages::won(const std::string& protocol) {
  std::lock_guard lock(mu_);
  if (record_.ProtocolWon.empty()) record_.ProtocolWon = protocol;
}

connectStagesSnapshot connectStages::snapshot() const {
  std::lock_guard lock(mu_);
  return record_;
}

protocol::SSHDialFunc wrapDial(const connectStagesPtr& stages, int slot,
                               protocol::SSHDialFunc dial) {
  if (!stages || !dial || slot < 0 ||
      static_cast<std::size_t>(slot) >= stages->snapshot().Carriers.size()) {
    return dial;
  }
  return StampedDial{std::make_shared<const stagedDial>(stagedDial{stages, slot, std::move(dial)})};
}

protocol::SSHDialFunc wrapV2Dial(const connectStagesPtr& stages, protocol::SSHDialFunc dial) {
  if (!stages || !dial) return dial;
  return StampedDial{std::make_shared<const stagedDial>(stagedDial{stages, -1, std::move(dial)})};
}

}  // namespace orvix::tunnel
