#include "core/tunnel/carrier_ports.h"

#include <algorithm>
#include <cctype>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "common/json/json_decode.h"
#include "core/protocol/endpoint.h"

namespace orvix::tunnel {
namespace {

std::shared_mutex customMu;
std::vector<std::string> customCarrierPorts;  // under customMu; replaced whole

std::mutex statesMu;
std::map<std::string, std::shared_ptr<hostPortState>> carrierHostStates;
std::map<std::string, std::string> learnedCarrierPorts;  // under statesMu

std::string trim(const std::string& text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), space);
  auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), space).base();
  return std::string(begin, end);
}

// 1…65535 written without sign or leading zeros.
bool canonicalPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(text) <= 65535;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void setCustom(std::vector<std::string> ports) {
  std::unique_lock lock(customMu);
  customCarrierPorts = std::move(ports);
}

// Left rotation by `seq` modulo the size.
void rotate(std::vector<std::string>::iterator begin, std::vector<std::string>::iterator end,
            std::uint64_t seq) {
  const auto n = static_cast<std::uint64_t>(end - begin);
  std::rotate(begin, begin + static_cast<std::ptrdiff_t>(seq % n), end);
}

// Keeps the first port in place and moves verified ports ahead of the rest.
void verifiedFirst(std::vector<std::string>::iterator begin, std::vector<std::string>::iterator end,
                   const std::set<std::string>& verified) {
  if (verified.empty() || end - begin < 3) return;
  std::stable_partition(begin + 1, end,
                        [&](const std::string& port) { return verified.contains(port); });
}

}  // namespace

const std::vector<std::string>& carrierFallbackPorts() {
  // Never destroyed: carriers still dial while a process exits with its
  // tunnel up.
  static const std::vector<std::string>& ports = *new std::vector<std::string>{
      "2083", "2087", "2096", "8443", "8880", "24443", "44443", "22"};
  return ports;
}

void SetCarrierFallbackPorts(const std::string& text) {
  const std::string whole = trim(text);
  if (whole.empty() || whole == "auto" || whole == "multi") {
    setCustom({});
    return;
  }
  std::vector<std::string> kept;
  std::size_t at = 0;
  while (at <= whole.size()) {
    std::size_t comma = whole.find(',', at);
    if (comma == std::string::npos) comma = whole.size();
    std::string piece = trim(whole.substr(at, comma - at));
    if (piece == "only22") piece = "22";
    if (canonicalPort(piece) && !contains(kept, piece)) kept.push_back(piece);
    at = comma + 1;
  }
  if (!kept.empty() && !contains(kept, "22")) kept.push_back("22");
  setCustom(std::move(kept));
}

ActivePorts activeCarrierPorts() {
  std::shared_lock lock(customMu);
  if (!customCarrierPorts.empty()) {
    return {customCarrierPorts,
            customCarrierPorts.size() == 1 && customCarrierPorts.front() == "22"};
  }
  return {carrierFallbackPorts(), false};
}

void applyGrantCarrierPorts(const std::string& features) {
  std::vector<std::string> ports;
  bool given = false;
  try {
    const auto doc = ::orvix::json::DecodeOrThrow<nlohmann::json>(features);
    const auto it = doc.is_object() ? doc.find("carrier_ports") : doc.end();
    if (it != doc.end() && it->is_array() &&
        std::all_of(it->begin(), it->end(), [](const auto& v) { return v.is_string(); })) {
      ports = it->get<std::vector<std::string>>();
      given = true;
    }
  } catch (const nlohmann::json::exception&) {
  }
  if (!given || ports.empty()) {
    setCustom({});
    return;
  }
  std::string joined;
  for (const auto& port : ports) {
    if (!joined.empty()) joined.push_back(',');
    joined += port;
  }
  SetCarrierFallbackPorts(joined);
}

void hostPortState::markRefused(const std::string& port, PortClock::time_point at) {
  if (port.empty()) return;
  std::lock_guard lock(mu_);
  refusedAt_[port] = at;
  verified_.erase(port);
}

void hostPortState::markNotSsh(const std::string& port, PortClock::time_point at) {
  markRefused(port, at);
  forgetLearnedCarrierPort(host_, port);
}

void hostPortState::markStalled(const std::string& port, PortClock::time_point at) {
  if (port.empty()) return;
  {
    std::lock_guard lock(mu_);
    stalledAt_[port] = at;
    verified_.erase(port);
  }
  forgetLearnedCarrierPort(host_, port);
}

void hostPortState::markTCPConnected(const std::string& port) {
  if (port.empty()) return;
  std::lock_guard lock(mu_);
  refusedAt_.erase(port);
  // A port that ever stalled on this host is not trusted again.
  if (!stalledAt_.contains(port)) verified_.insert(port);
}

bool hostPortState::isVerified(const std::string& port) const {
  std::lock_guard lock(mu_);
  return verified_.contains(port);
}

Candidates hostPortState::candidatesSeq(const std::string& requestedPort,
                                        PortClock::time_point now) {
  const ActivePorts active = activeCarrierPorts();
  if (active.only22) {
    std::lock_guard lock(mu_);
    return {{"22"}, dialSeq_++};
  }
  std::vector<std::string> allowed = active.ports;
  allowed.push_back("22");
  if (!requestedPort.empty()) allowed.push_back(requestedPort);

  std::vector<std::string> raw;
  const auto add = [&](const std::string& port) {
    if (!port.empty() && !contains(raw, port)) raw.push_back(port);
  };
  add("22");
  add(requestedPort);
  if (const std::string learned = learnedCarrierPort(host_); contains(allowed, learned)) {
    add(learned);
  }
  for (const auto& port : active.ports) add(port);

  std::vector<std::string> healthy, stalled;
  std::vector<std::pair<PortClock::time_point, std::string>> refused;
  std::set<std::string> verified;
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = dialSeq_++;
    verified = verified_;
    for (const auto& port : raw) {
      const auto r = refusedAt_.find(port);
      const auto s = stalledAt_.find(port);
      if (r != refusedAt_.end() && now - r->second < carrierPortRefusedCooldown) {
        refused.emplace_back(r->second, port);
      } else if (s != stalledAt_.end() && now - s->second < carrierPortStalledCooldown) {
        stalled.push_back(port);
      } else {
        healthy.push_back(port);
      }
    }
  }

  if (seq != 0 && !healthy.empty()) {
    if (healthy.front() == "22" && healthy.size() > 2) {
      rotate(healthy.begin() + 1, healthy.end(), seq);
      verifiedFirst(healthy.begin() + 1, healthy.end(), verified);
    } else if (healthy.front() != "22" && healthy.size() > 1) {
      rotate(healthy.begin(), healthy.end(), seq);
      verifiedFirst(healthy.begin(), healthy.end(), verified);
    }
  }
  healthy.insert(healthy.end(), stalled.begin(), stalled.end());
  std::stable_sort(refused.begin(), refused.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [at, port] : refused) healthy.push_back(std::move(port));
  return {std::move(healthy), seq};
}

std::shared_ptr<hostPortState> getHostPortState(const std::string& host) {
  std::lock_guard lock(statesMu);
  auto& state = carrierHostStates[host];
  if (!state) state = std::make_shared<hostPortState>(host);
  return state;
}

std::string learnedCarrierPort(const std::string& host) {
  std::lock_guard lock(statesMu);
  const auto it = learnedCarrierPorts.find(host);
  return it == learnedCarrierPorts.end() ? std::string() : it->second;
}

void setLearnedCarrierPort(const std::string& host, const std::string& port) {
  std::lock_guard lock(statesMu);
  learnedCarrierPorts[host] = port;
}

void forgetLearnedCarrierPort(const std::string& host, const std::string& port) {
  std::lock_guard lock(statesMu);
  const auto it = learnedCarrierPorts.find(host);
  if (it != learnedCarrierPorts.end() && it->second == port) learnedCarrierPorts.erase(it);
}

bool carrierPortAllowed(const std::string& address) {
  std::string host, port;
  if (protocol::SplitHostPort(address, host, port)) return false;
  return canonicalPort(port);
}

bool sameCarrierPortPair(const std::string& primary, const std::string& alternate) {
  if (alternate.empty()) return true;
  std::string h1, p1, h2, p2;
  if (protocol::SplitHostPort(primary, h1, p1) || protocol::SplitHostPort(alternate, h2, p2)) {
    return false;
  }
  return p1 == p2;
}

Error verifyCarrierPorts(const std::function<protocol::SSHConfig(int slot)>& slotConfig,
                         int slots) {
  for (int slot = 0; slot < slots; ++slot) {
    const protocol::SSHConfig cfg = slotConfig(slot);
    const bool alternateOk =
        cfg.AlternateAddress.empty() || carrierPortAllowed(cfg.AlternateAddress);
    if (!carrierPortAllowed(cfg.Address) || !alternateOk ||
        !sameCarrierPortPair(cfg.Address, cfg.AlternateAddress)) {
      const Error denied = Error::FromCode(Code::PolicyDenied);
      return Error::Wrap(denied.message() + ": ORVIX carrier port is invalid", denied);
    }
  }
  return {};
}

namespace testing {
void resetCarrierPorts() {
  setCustom({});
  std::lock_guard lock(statesMu);
  carrierHostStates.clear();
  learnedCarrierPorts.clear();
}
}  // namespace testing

}  // namespace orvix::tunnel
