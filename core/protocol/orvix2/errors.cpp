/*
 * Defines the protocol's distinguished errors and keeps one shared Error per session code in a
 * locked table, filled on demand. SessionError adds to the table, sessionErrorCode searches it for
 * each link of a cause chain, and handshakeError uses that search to turn a code into the error
 * the client acts on. A separate atomic flag remembers a refused pipelined login.
 */
#include "core/protocol/orvix2/errors.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvix::orvix2 {
namespace {
std::atomic<bool> gPipelinedRefused{false};

// One identity per session error code, so that a code is found again by
// identity through any number of wraps. Codes are 16 bits: the table stays
// small.
struct sessionErrors {
  std::mutex mu;
  std::unordered_map<uint16_t, Error> byCode;
};

sessionErrors& table() {
  // Never freed, so lookups still work while other static objects are destroyed at exit.
  static sessionErrors* t = new sessionErrors;
  return *t;
}
}  // namespace

const Error ErrProtocol = Error::New("orvix2: protocol violation");
const Error errWindowOverrun = Error::Wrap(
    "orvix2: protocol violation: out-of-order data past the stream window", ErrProtocol);
const Error errProbeFlood = Error::Wrap("orvix2: protocol violation: probe flood", ErrProtocol);
const Error ErrUnsupported = Error::New("orvix2: node does not offer ORVIX/2");
const Error ErrSessionLost = Error::New("orvix2: session lost on the node");
const Error errNoSlot = Error::New("orvix2: node has no free session slot");

Error SessionError(uint16_t code) {
  sessionErrors& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.byCode.find(code);
  if (it == t.byCode.end())
    it = t.byCode.emplace(code, Error::New("orvix2 session error " + std::to_string(code))).first;
  return it->second;
}

std::optional<uint16_t> sessionErrorCode(const Error& err) {
  sessionErrors& t = table();
  std::lock_guard lock(t.mu);
  // Goes from the outermost error inwards, so the outer code wins if a chain holds two.
  for (Error e = err; e; e = e.cause()) {
    for (const auto& [code, known] : t.byCode)
      if (e == known) return code;
  }
  return std::nullopt;
}

Error handshakeError(const Error& err) {
  const std::optional<uint16_t> code = sessionErrorCode(err);
  if (!code) return err;
  if (*code == CodeSessionUnknown || *code == CodeSessionMismatch) return ErrSessionLost;
  // 64 and 65 are dealt with above: 63 becomes a v1 error, while 66 falls through and keeps its
  // wraps.
  if (*code < CodeSessionUnknown) return Error::FromCode(static_cast<Code>(*code));
  return err;
}

const Error ErrPipelinedRefused = Error::New("orvix2: node refused the pipelined login");

bool pipelinedRefused() {
  return gPipelinedRefused.load();
}

void notePipelinedRefused() {
  gPipelinedRefused.store(true);
}

}  // namespace orvix::orvix2
