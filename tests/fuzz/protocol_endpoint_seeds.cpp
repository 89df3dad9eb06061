/*
 * Gives the endpoint target binary endpoint forms and host:port texts as starting inputs. They
 * carry no marker byte, because the target tries both decoders on every input.
 */
#include <string>
#include <vector>

#include "core/protocol/endpoint.h"

using namespace orvix::protocol;

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // In the last entry the routing domain is 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the
  // longest a DNS name can be in text.
  const Endpoint endpoints[] = {
      {.Host = "192.0.2.1", .Port = 443},
      {.Host = "2001:db8::1", .Port = 80},
      {.Host = "example.com", .Port = 22},
      {.Port = 53, .DNSService = true},
      {.Host = "10.0.0.1", .Port = 1, .ICMPEcho = true},
      {.RoutingDomain = "a.io", .Host = "2001:db8::2", .Port = 1, .ICMPEcho = true},
      {.RoutingDomain = "a.io", .Host = "10.0.0.1", .Port = 443},
      {.RoutingDomain = "mail.a.io", .Host = "2001:db8::2", .Port = 443, .ExitHint = "123"},
      {.Host = "10.0.0.1", .Port = 443, .ExitHint = "9"},
      // The longest form: more than a v1 open frame carries.
      {.RoutingDomain = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(61, 'd'),
       .Host = "2001:db8::3",
       .Port = 8443,
       .ExitHint = "123456789012345678"},
  };
  std::vector<std::vector<uint8_t>> seeds;
  // An endpoint listed above must be one that MarshalBinary accepts, since its result is used
  // unchecked.
  for (const auto& ep : endpoints) seeds.push_back(ep.MarshalBinary().value());
  for (std::string text :
       {"[2001:db8::1]:443", "example.com:80", "192.0.2.1:65535", "[::ffff:1.2.3.4]:1"}) {
    seeds.emplace_back(text.begin(), text.end());
  }
  return seeds;
}
