#pragma once

// The node's side of one v1 session: it answers the client's opens with real
// outbound TCP and UDP sockets and relays their bytes under the session's
// windows. One reader thread handles the client's frames; one pump thread
// moves bytes between the sockets and the carrier.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/protocol/frame.h"
#include "core/protocol/limits.h"
#include "testbed/node/node_config.h"
#include "testbed/node/node_stream.h"

namespace tolvan::node {

using orvix::protocol::Frame;
using orvix::protocol::Limits;

// Everything the node knows about the running sessions of one process, so a
// resume handshake can find the session it names.
class Hub {
 public:
  struct Entry {
    Limits limits;
    std::shared_ptr<ResumeEnd> stream;
  };
  void add(const std::string& id, Entry entry);
  void remove(const std::string& id);
  std::optional<Entry> find(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, Entry> sessions_;
};

// Runs one carrier: the handshake, then the session (or, for a resume, hands
// the carrier to the session it names and returns).
void serveCarrier(const Config& config, std::shared_ptr<FdStream> carrier, Hub& hub);

}  // namespace tolvan::node
