#include "core/tunnel/conn.h"

#include <cstring>
#include <map>
#include <mutex>

#include "core/protocol/error.h"

namespace orvix::tunnel {

Result<ConnPtr> Dialer::DialICMP(const Context&, std::string_view) {
  static const Error& error = *new Error(Error::New("ORVIX ICMP dial unsupported"));
  return error;
}

Error SysError(int errnum) {
  static std::mutex mu;
  static auto& errors = *new std::map<int, Error>;
  std::lock_guard lock(mu);
  auto it = errors.find(errnum);
  if (it == errors.end()) {
    it = errors.emplace(errnum, Error::New(std::strerror(errnum))).first;
  }
  return it->second;
}

bool IsTimeout(const Error& error) {
  return error.Is(protocol::ErrTimeout);
}

}  // namespace orvix::tunnel
