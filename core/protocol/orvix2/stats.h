#pragma once

// A v2 session's state as a record (its JSON is read by the application
// through the tunnel's metrics) and as the one-line summary of status texts.
//
//   Stats st = sessionStatsOf(*s);
//   std::string line = st.Summary(8);

#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol/orvix2/session.h"

namespace orvix::orvix2 {

struct CarrierStats {
  uint32_t ID = 0;
  std::string Name, State;
  int64_t SRTTMS = 0, MinRTTMS = 0, RTTVarMS = 0;
  int64_t Cwnd = 0, Inflight = 0, Queued = 0;
  int64_t RateKbps = 0;
  uint64_t Sent = 0, Received = 0, Timeouts = 0, Stalls = 0;
  int64_t StalledMS = 0, StalledFor = 0;
  uint64_t Expired = 0, Drops = 0;
  int64_t AgeS = 0;
  bool Draining = false;
  std::string Role;  // "", "standby" or "standby-active"
};

struct Stats {
  std::string Protocol = "ORVIX/2";
  std::string Session;
  std::vector<CarrierStats> Carriers;
  int64_t Streams = 0, Assocs = 0;
  int64_t SendHeld = 0, RecvHeld = 0, Budget = 0;
  uint64_t Retransmits = 0, Spurious = 0, DupChunks = 0, LostChunks = 0, RecoveryCopies = 0;
  uint64_t CreditProbes = 0, CreditViolations = 0;
  // Takes of the session lock that had to wait, and their waits together.
  uint64_t LockWaits = 0, LockWaitUS = 0;
  bool Credit = false;
  uint64_t Resumes = 0, DupDatagrams = 0, DupDropped = 0, DupSkipped = 0, HedgedChunks = 0;
  double HedgedPct = 0;
  uint64_t Joins = 0, Losses = 0, Opens = 0, OpenErrors = 0;
  uint64_t Blackouts = 0, StandbyFires = 0, StandbyOn = 0;
  int64_t MaxFlows = 0;
  uint64_t Evicted = 0, EvictedDone = 0, EvictedHalfClosed = 0, EvictedUDPIdle = 0,
           EvictedOpenIdle = 0;
  uint64_t Retired = 0, LimitRefused = 0;
  bool Parked = false;
  uint64_t Parks = 0, ParkedSilences = 0;

  // The JSON object, keys in their fixed order; counts that are 0 and flags
  // that are false are left out where the format says so.
  std::string toJSON() const;
  // "ORVIX/2 2/2 c1=healthy/38ms/5.2M ... flows=12/3 rtx=0 resumes=0 dup=0.0%/0".
  std::string Summary(int target) const;
};

// "999k", "1.0M".
std::string rateText(int64_t kbps);

Stats sessionStatsOf(Session& s);

// How recently the node answered the session: the age of the last frame any
// carrier read (-1 before any), the smoothed round trip of the carrier that
// read most recently (0 unmeasured), and how often an idle carrier asks.
struct NodeHeard {
  nanos age = -1;
  nanos srtt = 0;
  nanos idleProbe = 0;
};
NodeHeard nodeHeardOf(Session& s);

}  // namespace orvix::orvix2
