#pragma once

// What a tunnel dialer may offer beyond DialContext: flows that carry the
// domain name they were meant for (the node routes them by the plan's domain
// rules), and flows to a named exit. The split dialer asks at run time which
// a carrier has.

#include <string_view>

#include "core/tunnel/conn.h"

namespace orvix::tunnel {

class RoutedDialer {
 public:
  virtual ~RoutedDialer() = default;
  virtual Result<ConnPtr> DialRoutedIP(const Context& ctx, std::string_view network,
                                       std::string_view address, std::string_view domain) = 0;
  virtual Result<ConnPtr> DialRoutedICMP(const Context& ctx, std::string_view address,
                                         std::string_view domain) = 0;
};

class HintedDialer {
 public:
  virtual ~HintedDialer() = default;
  // `hint` names the exit service; a carrier whose node takes no exit hints
  // fails with ErrExitHintUnsupported().
  virtual Result<ConnPtr> DialHinted(const Context& ctx, std::string_view network,
                                     std::string_view address, std::string_view domain,
                                     std::string_view hint) = 0;
};

// "ORVIX exit hint unsupported by this entry".
const Error& ErrExitHintUnsupported();

}  // namespace orvix::tunnel
