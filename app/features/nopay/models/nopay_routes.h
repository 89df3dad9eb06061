#pragma once

// The trial's route records: candidates a start offers, the route nodes a
// connect set up, the carryover a test hands to checkout, the IPv6 state and
// the doors (extra API hosts with an optional key pin).

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/features/nopay/models/nopay_json.h"

namespace tolvan::nopay {

struct Candidate {
  QString cid;
  QString label;
  QString host;
  std::int64_t port = 22;
  QString country, countryName, cityName, region;
  std::optional<std::int64_t> rttHintMs;
  std::optional<bool> ruOpen;
  std::optional<QString> probeUrl;
  static Candidate fromJson(const Json& j);
  Json toJson() const;
};

struct ExitOption {
  QString xid;
  std::int64_t rank = 0;
  QString country, countryName;
  std::optional<std::int64_t> pingMs;
  std::optional<bool> ruOpen;
  static ExitOption fromJson(const Json& j);
  Json toJson() const;
};

struct EntryCandidate {
  QString cid;
  QString label;
  QString host;
  std::int64_t port = 22;
  QString country, countryName, cityName, region;
  std::optional<std::int64_t> rttHintMs;
  std::vector<ExitOption> exits;  // by rank, smallest first
  static EntryCandidate fromJson(const Json& j);
  Json toJson() const;
  std::optional<ExitOption> exitByRank(std::int64_t rank) const;
};

struct NopayRouteNode {
  std::optional<QString> cid;
  QString label, country, countryName, cityName;
  std::optional<std::int64_t> rank;
  static NopayRouteNode fromJson(const Json& j);
  Json toJson() const;
};

struct NopayRoute {
  std::optional<NopayRouteNode> entry;
  std::optional<NopayRouteNode> exit;
  // An absent or non-object value gives the empty route.
  static NopayRoute fromJson(const Json& j);
};

struct CarryoverLocation {
  QString role = QStringLiteral("exit");
  QString groupId, cityId;
  std::optional<std::int64_t> packageId;
  QString country, countryName, cityName;
  static CarryoverLocation fromJson(const Json& j);
  Json toJson() const;
};

struct CarryoverExitOnly {
  QString groupId, cityId;
  std::optional<std::int64_t> packageId;
  static CarryoverExitOnly fromJson(const Json& j);
  Json toJson() const;
};

struct CarryoverDirect {
  QString country;
  bool on = false;
  static CarryoverDirect fromJson(const Json& j);
  Json toJson() const;
};

struct Carryover {
  QString mode = QStringLiteral("single");
  std::int64_t quantity = 1;
  std::vector<CarryoverLocation> locations;
  std::optional<CarryoverExitOnly> exitOnly;
  std::optional<CarryoverDirect> direct;
  static Carryover fromJson(const Json& j);
  Json toJson() const;
  std::optional<CarryoverLocation> entry() const;
  std::optional<CarryoverLocation> exit() const;
};

// A text id as it is, a number's decimal text (truncated), else "".
QString idText(const Json& value);

struct NopayIpv6State {
  bool available = false;
  bool enabled = true;
  // None when the value is no object.
  static std::optional<NopayIpv6State> fromJson(const Json& j);
  bool operator==(const NopayIpv6State&) const = default;
};

struct Door {
  std::int64_t id = 0;
  QString host;
  QString ip;
  std::int64_t port = 443;
  QString base;
  std::optional<QString> spkiSha256;
  static Door fromJson(const Json& j);
  // Door of a bare host name: id 0, port 443, no pin, base https://<host>/__api/api.
  static Door fromHost(const QString& host);
  Json toJson() const;
  QString toString() const;
  bool operator==(const Door&) const = default;
};
size_t qHash(const Door& door, size_t seed = 0);

}  // namespace tolvan::nopay
