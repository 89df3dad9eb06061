/*
 * Picks an address family for a carrier slot, dials it, and learns from reported results which
 * family to avoid. Dial only returns its outcome; marks change when the caller passes that outcome
 * to Report. A family marked out is retried through ProbeDue, a dial by the caller, and ProbeDone,
 * which lengthens the wait after a failure. The lock covers the maps, but the addresses are also
 * read without it, so they must be set before tasks share the object.
 */
#include "core/protocol/orvix2/family_dialer.h"

#include <algorithm>

#include "core/protocol/endpoint.h"
#include "core/protocol/orvix2/errors.h"

namespace orvix::orvix2 {

const Error ErrNoFamilyAddress = Error::New("orvix2: no address in that family");

namespace {

bool isFamily(const std::string& f) {
  return f == "v4" || f == "v6";
}

std::string otherOf(const std::string& f) {
  return f == "v6" ? "v4" : "v6";
}

// Failures that say nothing about the path: the node's answers and the
// caller's own cancellation.
bool pathNeutral(const Error& err) {
  // Marking a family out for these would steer carriers away from an address that did answer.
  if (err.Is(ErrUnsupported) || err.Is(ErrSessionLost) || err.Is(errNoSlot) ||
      sessionErrorCode(err))
    return true;
  if (err.Is(ErrCanceled())) return true;
  const std::optional<Code> code = err.code();
  return code && (*code == Code::PolicyDenied || *code == Code::AuthorizationExpired ||
                  *code == Code::AccessRevoked);
}

}  // namespace

std::pair<std::string, std::string> FamilyAddresses(const protocol::SSHConfig& cfg) {
  std::string v4, v6;
  for (const std::string& a : {cfg.Address, cfg.AlternateAddress}) {
    std::string host, port;
    if (a.empty() || protocol::SplitHostPort(a, host, port)) continue;
    asio::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(host, ec);
    // A host name makes make_address set ec, so it lands under v4 whatever it resolves to.
    const bool six = !ec && ip.is_v6() && !ip.to_v6().is_v4_mapped();
    (six ? v6 : v4) = a;
  }
  return {v4, v6};
}

std::string FamilyDialer::Choose(int slot) {
  std::lock_guard lock(mu_);
  const std::string pref = slot % 2 == 1 ? "v6" : "v4";
  const std::string other = otherOf(pref);
  // With neither address set this still names a family, and DialFamily then answers
  // ErrNoFamilyAddress.
  if (addr(pref).empty()) return other;
  if (addr(other).empty()) return pref;
  // With both families out the slot's preference stands, so dialing goes on.
  if (bad_.count(pref) && !bad_.count(other)) return other;
  return pref;
}

asio::awaitable<familyDial> FamilyDialer::Dial(Context ctx, int slot) {
  co_return co_await DialFamily(std::move(ctx), Choose(slot));
}

asio::awaitable<familyDial> FamilyDialer::DialFamily(Context ctx, std::string family) {
  const std::string a = addr(family);
  if (a.empty()) co_return familyDial{nullptr, family, ErrNoFamilyAddress};
  protocol::SSHConfig cfg = Base;
  cfg.Address = a;
  cfg.AlternateAddress.clear();
  // Not a conditional expression: g++ 12 miscompiles co_await inside one.
  Result<SSHCarrierPtr> r = ErrNoFamilyAddress;
  if (dialSSH) {
    r = co_await dialSSH(std::move(ctx), std::move(cfg));
  } else {
    r = co_await DialSSH(std::move(ctx), std::move(cfg));
  }
  if (!r) co_return familyDial{nullptr, family, r.error()};
  co_return familyDial{std::move(r).value(), family, {}};
}

void FamilyDialer::Report(const std::string& family, const Error& err) {
  if (!isFamily(family)) return;
  if (err && pathNeutral(err)) return;
  record(family, err);
  // Runs after record has released the lock, so the callback may call back into this object.
  if (OnReport) OnReport(family, err);
}

void FamilyDialer::record(const std::string& family, const Error& err) {
  std::lock_guard lock(mu_);
  if (!err) {
    bad_.erase(family);
    backoff_.erase(family);
    return;
  }
  // A further failure while the family is out changes nothing, so several carriers failing
  // together count once. Only ProbeDone lengthens the wait.
  if (addr(otherOf(family)).empty() || bad_.count(family)) return;
  auto it = backoff_.find(family);
  const Clock::duration interval = it == backoff_.end()
                                       ? Clock::duration(familyProbeFirst)
                                       : std::min<Clock::duration>(2 * it->second, familyProbeMax);
  backoff_[family] = interval;
  bad_[family] = now() + interval;
}

void FamilyDialer::MarkOut(const std::string& family, Clock::duration probeIn) {
  if (!isFamily(family) || addr(family).empty() || addr(otherOf(family)).empty()) return;
  std::lock_guard lock(mu_);
  // Also declines while the other family is out, so this call never leaves both marked.
  if (bad_.count(family) || bad_.count(otherOf(family))) return;
  // The backoff starts at 30 s whatever probeIn is, so a first failed probe is followed by a wait
  // of 60 s.
  backoff_[family] = familyProbeFirst;
  bad_[family] = now() + std::max(probeIn, Clock::duration::zero());
}

std::optional<std::string> FamilyDialer::ProbeDue() {
  std::lock_guard lock(mu_);
  const auto t = now();
  for (const auto& [family, due] : bad_) {
    // A due family goes to one caller at a time and is not offered again until ProbeDone, which
    // must therefore follow every probe, failed or not.
    if (probing_[family] || t < due) continue;
    probing_[family] = true;
    return family;
  }
  return std::nullopt;
}

void FamilyDialer::ProbeDone(const std::string& family, const Error& err) {
  {
    std::lock_guard lock(mu_);
    probing_.erase(family);
    // Failed probes wait 60, 120, 240 and then 300 s. If a reported success cleared the mark while
    // the probe ran, there is nothing to double, and Report below treats this as a first failure.
    if (err && bad_.count(family)) {
      const Clock::duration interval =
          std::min<Clock::duration>(2 * backoff_[family], familyProbeMax);
      backoff_[family] = interval;
      bad_[family] = now() + interval;
    }
  }
  // Must stay outside the block above: record locks the same non-recursive mutex. On success it is
  // this call that clears the mark and the backoff.
  Report(family, err);
}

std::vector<std::string> FamilyDialer::Bad() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [family, due] : bad_) out.push_back(family);
  return out;
}

}  // namespace orvix::orvix2
