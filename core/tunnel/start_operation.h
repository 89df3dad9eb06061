#pragma once

// One start attempt of the tunnel, shared by the host and the start task.
// Its context derives from no other context: cancelling the operation stops
// a start in progress and ends the tunnel the start made.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/tunnel/blocked_history.h"
#include "core/tunnel/tunnel.h"

namespace orvix::tunnel {

struct startDeps;
class StackTunnel;

class StartOperation : public std::enable_shared_from_this<StartOperation> {
 public:
  StartOperation();

  const Context& context() const { return ctx_; }
  // Cancels the operation; later calls do nothing.
  void Cancel() { cancel_(); }

  // The feature grant for the next Start; a Start under way keeps its copy.
  void SetFeatures(const std::string& grant);
  std::string Features() const;
  // Stores a ticket of exactly 32 characters of 0-9 and a-f, once, while the
  // operation is unused; false (and nothing stored) otherwise.
  bool SetBlockedHistoryTicket(const std::string& ticket);
  // The blocked history of the tunnel this operation started, for the one
  // who set `ticket` and started the profile whose payload hashes to
  // `payloadSHA`: {"schema_version":1,"supported":true,...} while that
  // tunnel runs and its lease is live, else the unsupported reply.
  std::string BlockedHistorySnapshot(const std::string& ticket,
                                     const std::string& payloadSHA) const;

  // Starts the tunnel once; a second call fails with "ORVIX start operation
  // already used". A failed start cancels the operation.
  Result<std::shared_ptr<Tunnel>> Start(const std::string& envelope,
                                        const std::vector<std::uint8_t>& seed,
                                        const std::string& roots, PacketWriter& writer,
                                        SocketProtector* protector);
  // The same with the given carrier parts.
  Result<std::shared_ptr<Tunnel>> Start(const std::string& envelope,
                                        const std::vector<std::uint8_t>& seed,
                                        const std::string& roots, PacketWriter& writer,
                                        SocketProtector* protector, const startDeps& deps);

 private:
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  bool used_ = false;
  std::string features_;
  std::string historyTicket_;
  std::weak_ptr<StackTunnel> blockedTunnel_;
  blockedHistoryLeasePtr blockedLease_;
};

// {"schema_version":1,"supported":false,"events":[]}
extern const char* const kBlockedHistoryUnsupported;

std::shared_ptr<StartOperation> NewStartOperation();

// The process-wide switch that forces protocol v1 on the next starts.
void SetForceOrvix1(bool on);
bool ForceOrvix1();

}  // namespace orvix::tunnel
