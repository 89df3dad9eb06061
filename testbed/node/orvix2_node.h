#pragma once

// The node's side of protocol v2 on one carrier: it answers the client's
// hello with the settings it grants (a subset of what was asked), creates
// the session on a "new" carrier and joins later carriers to it by id, and
// checks the client's ready. After that it reads and checks session frames
// until the carrier ends; it carries no flows yet.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testbed/node/node_config.h"
#include "testbed/node/node_stream.h"

namespace tolvan::node::orvix2 {

// The v2 sessions of one node process, by session id.
class Sessions {
 public:
  struct Entry {
    uint32_t generation = 0;
    uint32_t carriers = 0;  // joined so far, the first included
    uint32_t live = 0;
  };
  // False when a session of that id exists already.
  bool create(const std::string& id, uint32_t generation);
  // The node's number of the joining carrier, or none for an unknown session.
  std::optional<uint32_t> join(const std::string& id, uint32_t generation);
  void leave(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, Entry> sessions_;
};

void serveCarrier(const Config& config, std::shared_ptr<FdStream> carrier, Sessions& sessions);

}  // namespace tolvan::node::orvix2
