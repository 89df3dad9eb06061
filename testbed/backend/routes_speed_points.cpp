// Speed-check leases and the measurement points they name. One open lease per
// device; a lease is released by its id and token, or through the recovery id
// and key its reservation named, whose proof the server checks. An answer carries the point's "url", its
// certificate, the byte budget and the end of the lease on this server's
// clock; the alternative lease (with "previous") names the second point.
// Controls: "POST /_testbed/speed-points" with {"point": i, "switches": {...}}
// (PointSwitches), {"grant": {...}} merged into the next lease answer, or
// {"same_url": bool}, or {"receipts": false} for releases that do not say
// "released"; "GET /_testbed/speed-points" lists each point's url and log.

#include <ctime>

#include "platform/ssh/crypto.h"
#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

namespace {

constexpr std::int64_t kLeaseBytes = 64 * 1024 * 1024;
constexpr std::time_t kLeaseSeconds = 300;

std::string leaseHex(size_t bytes) {
  static const char* digits = "0123456789abcdef";
  const auto raw = ssh::crypto::randomBytes(bytes);
  std::string out;
  for (uint8_t b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool lowerHex(const Json& v, size_t length) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() != length) return false;
  for (const char c : v.get_ref<const std::string&>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// The recovery proof binds the device, region, deadline and key of a
// reservation: the SHA-256 of the domain tag and those members, one a line.
bool Backend::recoveryProofHolds(const Json& b) {
  static const std::string tag = "tolvan-speed-recovery-request-v1";
  if (!b.is_object() || !lowerHex(b.value("device_id", Json()), 32) ||
      !b.value("region", Json()).is_string() || !lowerHex(b.value("recovery_key", Json()), 64) ||
      !lowerHex(b.value("recovery_id", Json()), 64) ||
      !b.value("recovery_not_after", Json()).is_number_integer())
    return false;
  const std::string input = tag + "\n" + b["device_id"].get<std::string>() + "\n" +
                            b["region"].get<std::string>() + "\n" +
                            std::to_string(b["recovery_not_after"].get<std::int64_t>()) + "\n" +
                            b["recovery_key"].get<std::string>();
  const auto hash = ssh::crypto::digest(
      ssh::crypto::Hash::kSha256,
      ssh::view(input));
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t x : hash) {
    hex += digits[x >> 4];
    hex += digits[x & 15];
  }
  return hex == b["recovery_id"].get<std::string>();
}

void Backend::startSpeedPoints(const std::vector<std::string>& hosts, const std::string& stateDir,
                               int port) {
  for (const std::string& given : hosts) {
    // "<IPv4>@<namespace>": a point in another network namespace.
    const auto at = given.find('@');
    const std::string host = given.substr(0, at);
    const std::string netns = at == std::string::npos ? std::string() : given.substr(at + 1);
    const auto authorize = [this, index = speedPoints_.size()](const std::string& token,
                                                               std::int64_t bytes) {
      std::string url;
      {
        std::lock_guard lock(mutex_);
        url = speedPoints_[index]->url();
      }
      return speedPointAuthorize(url, token, bytes);
    };
    std::unique_ptr<MeasurementPoint> point =
        host == "auto" ? MeasurementPoint::onLoopback(port, stateDir, authorize)
                       : std::make_unique<MeasurementPoint>(host, port, stateDir, authorize, netns);
    if (!point || !point->listening())
      throw std::runtime_error("measurement point cannot listen on " + given);
    std::lock_guard lock(mutex_);
    speedPoints_.push_back(std::move(point));
  }
}

int Backend::speedPointAuthorize(const std::string& pointUrl, const std::string& token,
                                 std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!account_.contains("speed_leases")) return 403;
  for (Json& lease : account_["speed_leases"]) {
    if (lease.value("token", "") != token) continue;
    if (lease.value("url", "") != pointUrl) return 403;
    if (lease.value("expires", Json(0)).get<std::int64_t>() <= std::time(nullptr)) return 403;
    const std::int64_t used = lease.value("used_bytes", std::int64_t{0});
    if (used + bytes > lease.value("max_bytes", kLeaseBytes)) return 403;
    lease["used_bytes"] = used + bytes;
    return 200;
  }
  return 403;
}

void Backend::addSpeedPointRoutes() {
  auto leases = [this]() -> Json& {
    if (!account_.contains("speed_leases")) account_["speed_leases"] = Json::array();
    return account_["speed_leases"];
  };
  route(
      "POST", "/speed-check/recoverable-lease-v1",
      [this, leases](Call& c, httplib::Response& res) {
        const Json& b = c.body;
        if (!recoveryProofHolds(b))
          return send(res, 400, error("device, region and recovery proof are required",
                                      "invalid_request"));
        Json& all = leases();
        // A reservation that names an earlier lease replaces it; the earlier one may be open
        // still or given back already, but it must be one this server gave.
        const bool alternative = b.contains("id") || b.contains("token");
        if (alternative) {
          const auto issued = speedLeasesIssued_.find(b.value("id", ""));
          if (issued == speedLeasesIssued_.end() || issued->second["token"] != b.value("token", Json()))
            return send(res, 409, error("previous lease unknown", "busy"));
          all.erase(std::remove_if(all.begin(), all.end(),
                                   [&](const Json& l) { return l["id"] == b["id"]; }),
                    all.end());
        }
        for (const auto& l : all)
          if (l["device_id"] == b["device_id"])
            return send(res, 403, error("a lease is still open", "release_pending"));
        std::string url = "https://127.0.0.1:19443";
        std::string pem;
        if (!speedPoints_.empty()) {
          const size_t index = alternative && !speedSameUrl_ && speedPoints_.size() > 1 ? 1 : 0;
          url = speedPoints_[index]->url();
          pem = speedPoints_[index]->certificatePem();
        }
        Json lease{{"id", leaseHex(16)},
                   {"token", leaseHex(32)},
                   {"region", b.value("region", "")},
                   {"host", url.substr(8, url.rfind(':') - 8)},
                   {"url", url},
                   {"max_bytes", kLeaseBytes},
                   {"expires", static_cast<std::int64_t>(std::time(nullptr) + kLeaseSeconds)},
                   {"certificate_pem", pem},
                   {"recovery_supported", true}};
        for (auto& [k, v] : speedGrantPatch_.items()) lease[k] = v;
        speedGrantPatch_ = Json::object();
        Json stored = lease;
        stored["device_id"] = b["device_id"];
        stored["recovery_id"] = b["recovery_id"];
        stored["recovery_key"] = b["recovery_key"];
        all.push_back(stored);
        speedLeasesIssued_[lease["id"].get<std::string>()] = lease;
        send(res, 200, success(lease));
      },
      true);
  // A receipt says "released"; the switch leaves it out, as a server that did
  // not confirm the release would.
  const auto receipt = [this] {
    return speedReceipts_ ? Json{{"released", true}} : Json::object();
  };
  route(
      "DELETE", "/speed-check/recoverable-lease-v1",
      [leases, receipt](Call& c, httplib::Response& res) {
        const Json& b = c.body;
        if (!recoveryProofHolds(b))
          return send(res, 400, error("recovery proof refused", "invalid_request"));
        Json& all = leases();
        for (auto it = all.begin(); it != all.end(); ++it) {
          if ((*it)["recovery_id"] != b["recovery_id"]) continue;
          if ((*it)["recovery_key"] != b["recovery_key"] || (*it)["device_id"] != b["device_id"])
            return send(res, 403, error("recovery key refused", "release_pending"));
          all.erase(it);
          break;
        }
        send(res, 200, success(receipt()));  // an unknown lease is released already
      },
      true);
  route(
      "DELETE", "/speed-check/lease",
      [leases, receipt](Call& c, httplib::Response& res) {
        Json& all = leases();
        const Json& b = c.body.is_object() ? c.body : Json::object();
        for (auto it = all.begin(); it != all.end(); ++it) {
          if ((*it)["id"] != b.value("id", Json()) || (*it)["token"] != b.value("token", Json()))
            continue;
          all.erase(it);
          return send(res, 200, success(receipt()));
        }
        send(res, 404, error("lease not found"));
      },
      true);
  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    if (c.request.path != "/_testbed/speed-points") return false;
    if (c.request.method == "GET") {
      Json out = Json::array();
      for (const auto& p : speedPoints_) out.push_back({{"url", p->url()}, {"log", p->log()}});
      send(res, 200, success(out));
      return true;
    }
    const Json& b = c.body.is_object() ? c.body : Json::object();
    if (b.contains("switches")) {
      const size_t index = b.value("point", 0);
      if (index >= speedPoints_.size()) {
        send(res, 404, error("no such point"));
        return true;
      }
      speedPoints_[index]->setSwitches(PointSwitches::fromJson(b["switches"]));
    }
    if (b.contains("grant")) speedGrantPatch_ = b["grant"];
    if (b.contains("same_url")) speedSameUrl_ = b["same_url"].get<bool>();
    if (b.contains("receipts")) speedReceipts_ = b["receipts"].get<bool>();
    send(res, 200, success(Json::object()));
    return true;
  });
}

}  // namespace tolvan::testbed
