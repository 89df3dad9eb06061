#pragma once

// Every UDP datagram that arrives on one interface of a namespace, by
// destination port and payload, read by a packet socket on its own thread:
// what actually left the other end of the veth, whatever the sender believed.
//
//   UdpCapture capture(phys, "veth1");
//   ... send ...
//   capture.stop();
//   EXPECT_TRUE(capture.arrived(41000, "hello"));

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "testbed/netns/netns.h"

namespace tolvan::testbed {

class UdpCapture {
 public:
  using Datagrams = std::multiset<std::pair<uint16_t, std::string>>;

  UdpCapture(const NetNamespace& ns, const std::string& interface);
  ~UdpCapture();
  UdpCapture(const UdpCapture&) = delete;
  UdpCapture& operator=(const UdpCapture&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Ends the reading; what arrived stays readable.
  void stop();
  Datagrams seen() const;
  bool arrived(uint16_t port, const std::string& payload) const;

 private:
  void loop();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Datagrams seen_;
  std::thread reader_;
};

// An IPv4 datagram to `address`; a send the filters refuse just fails.
void sendUdp(int fd, const char* address, uint16_t port, const std::string& payload);

}  // namespace tolvan::testbed
