#pragma once

// The node's side of protocol v2 on one carrier: it answers the client's
// hello with the settings it grants (a subset of what was asked), creates
// the session on a "new" carrier and joins later carriers to it by id, and
// checks the client's ready. After that the carrier serves its session.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testbed/node/node_config.h"
#include "testbed/node/node_stream.h"
#include "testbed/node/orvix2_session.h"

namespace tolvan::node::orvix2 {

// The v2 sessions of one node process, by session id.
class Sessions {
 public:
  struct Entry {
    uint32_t generation = 0;
    uint32_t carriers = 0;  // joined so far, the first included
    uint32_t live = 0;
    std::shared_ptr<NodeSession> session;
  };
  // False when a session of that id exists already.
  bool create(const std::string& id, uint32_t generation, std::shared_ptr<NodeSession> session);
  // The node's number of the joining carrier and its session, or none for an
  // unknown session.
  std::optional<std::pair<uint32_t, std::shared_ptr<NodeSession>>> join(const std::string& id,
                                                                        uint32_t generation);
  // The session is forgotten with its last carrier.
  void leave(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, Entry> sessions_;
};

void serveCarrier(const Config& config, std::shared_ptr<FdStream> carrier, Sessions& sessions);

}  // namespace tolvan::node::orvix2
