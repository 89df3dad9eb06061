#pragma once

// The block-notice configuration a caller hands the core with a start
// reservation: the texts of the notice it may show for blocked sites and
// the selectors that bind it to its owner and to the profile started. The
// core only checks and keeps them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::lifecycle {

struct noticeConfiguration {
  std::int64_t Schema = 0;
  std::string Owner, Auth, Payload, Command;
  std::string Service;  // decimal, as given
  std::string Title, Body, Action;
  bool Enabled = false;
  std::string Permission;
};

// Exactly the eleven members, each in its type and rule; none otherwise.
std::optional<noticeConfiguration> decodeNoticeConfiguration(std::string_view raw);
// 1 to `maximum` bytes without control or format characters (a line feed
// only in a body); invalid UTF-8 bytes count as U+FFFD.
bool noticeText(std::string_view value, std::size_t maximum, bool body);
// Exactly `size` characters of 0-9 and a-f.
bool noticeHex(std::string_view value, std::size_t size);

struct noticeEnvelopeFacts {
  std::string payloadSha256;  // lower-case hex of the decoded payload
  std::string routing;        // the "routing" member as raw JSON, or empty
};
// The started envelope's payload hash and routing; none when its payload is
// missing, not base64 or empty.
std::optional<noticeEnvelopeFacts> noticeEnvelope(std::string_view envelope);

}  // namespace orvix::lifecycle

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/error/error.h"
#include "core/engine/engine.h"
#include "core/tunnel/start_operation.h"

namespace orvix::lifecycle {

// The notice of one reservation. Every field is guarded by the state's lock.
struct ownedBlockNotice {
  std::string id;
  std::shared_ptr<tunnel::StartOperation> op;
  std::optional<noticeConfiguration> config;  // used only when eligible
  std::uint64_t generation = 0;
  bool retired = false;
  bool eligible = false;
  std::string applied, routing;
  std::string startScope, startHistory;
  std::shared_ptr<tunnel::StartOperation> pendingOp;
  std::string pendingApplied;
};
using blockNoticePtr = std::shared_ptr<ownedBlockNotice>;

// A notice eligible when `raw` is a valid configuration and `operation`
// takes its command nonce as its blocked-history ticket.
blockNoticePtr prepareBlockedNotice(const std::string& id,
                                    std::shared_ptr<tunnel::StartOperation> operation,
                                    std::string_view raw);

// The request's method and selectors; none when it is malformed.
struct blockNoticeRequest {
  std::string method, owner, command, auth;
  std::optional<std::string> configuration;  // compact; none when absent
  bool configurationRepeats = false;         // a member name came twice
};
std::optional<blockNoticeRequest> readBlockNoticeRequest(std::string_view raw);

// The published notice and the generations it is given. The requests of
// the caller are answered while the notice is current, eligible, not
// retired and its owned operation connected; every other request gets the
// default reply. Lock order: this state, then a start operation, then the
// blocked history.
class blockNoticeState {
 public:
  // Makes the notice current with the next generation; a retired one stays
  // unpublished.
  void publish(const blockNoticePtr& notice);
  void retire(const blockNoticePtr& notice);
  // Retires the current notice when it has this id.
  void retire(const std::string& id);
  // The binder that carries the notice across the engine's restarts, when
  // the started envelope is the configured one.
  std::shared_ptr<engine::RestartBinder> bindRestarts(const blockNoticePtr& notice,
                                                      std::string_view envelope);
  // The reply to a request for the notice of owned operation `id`; the
  // error is never shown to the caller.
  Result<std::string> answer(const std::string& id, const blockNoticeRequest& request);

  blockNoticePtr current() const;

 private:
  friend class noticeRestarts;
  // Under mu_.
  void retireLocked(const blockNoticePtr& notice);

  mutable std::mutex mu_;
  blockNoticePtr current_;
  std::uint64_t sequence_ = 0;
};

}  // namespace orvix::lifecycle
