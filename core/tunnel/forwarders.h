#pragma once

// Helpers of the flow forwarders: a flow's destination as text and the
// datagram pump of UDP associations.

#include <atomic>
#include <chrono>
#include <string>

#include "core/tunnel/conn.h"
#include "platform/netstack/stack/address.h"

namespace orvix::tunnel {

// "host:port", with brackets around an IPv6 host.
std::string destination(const tolvan::netstack::TransportEndpointId& id);

// The last time either direction of an association carried a datagram.
class DatagramActivity {
 public:
  DatagramActivity() { touch(); }
  void touch() { last_.store(ConnClock::now().time_since_epoch().count()); }
  ConnClock::time_point last() const {
    return ConnClock::time_point(ConnClock::duration(last_.load()));
  }

 private:
  std::atomic<ConnClock::rep> last_{0};
};

// Copies datagrams from `src` to `dst` until a read or write fails, a write
// is cut short, or the association (both directions together) has been idle
// for `idle`: a flow that only receives stays up while datagrams arrive.
void pumpDatagrams(Conn& dst, Conn& src, DatagramActivity& activity, std::chrono::milliseconds idle,
                   std::chrono::milliseconds writeLimit);

}  // namespace orvix::tunnel
