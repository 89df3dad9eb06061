#include "core/cmd/orvix_exports.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/cmd/reply.h"
#include "core/engine/profile_settings.h"
#include "core/lifecycle/core_host.h"
#include "core/tunnel/inspect_profile.h"

namespace {

using orvix::cmd::Fixed;
using orvix::cmd::QueryExport;
using orvix::cmd::QuietExport;
using orvix::cmd::TextExport;
using orvix::lifecycle::CoreHost;

std::string arg(const char* text) {
  return text ? std::string(text) : std::string();
}

// Arguments are measured before they are copied: a text is copied only up
// to one byte past its limit, which every later check still refuses as too
// long, so a huge argument costs no memory. Ids, seeds and adapter names are
// a few dozen bytes; grants have a limit of their own.
constexpr std::size_t kShortTextLimit = 4096;
constexpr std::size_t kFeatureTextLimit = 16384;

std::size_t boundedLength(const char* text, std::size_t limit) {
  return text ? ::strnlen(text, limit + 1) : 0;
}

std::string boundedArg(const char* text, std::size_t limit) {
  return text ? std::string(text, boundedLength(text, limit)) : std::string();
}

std::string shortArg(const char* text) {
  return boundedArg(text, kShortTextLimit);
}

// The refusal of a profile over its limits, or empty when both texts fit.
std::string profileRefusal(const char* envelope, const char* roots) {
  if (!orvix::engine::overProfileLimits(boundedLength(envelope, orvix::tunnel::kMaxEnvelopeSize),
                                        boundedLength(roots, orvix::tunnel::kMaxRootsSize)))
    return {};
  // The reply names the whole lengths: reading them copies nothing.
  return "ERR " + orvix::engine::profileTooLarge(envelope ? std::strlen(envelope) : 0,
                                                 roots ? std::strlen(roots) : 0)
                      .message();
}

CoreHost& host() {
  return CoreHost::Process();
}

// The tunnel's threads use the library's statics. A process that exits with
// a tunnel up has it stopped before those statics go: the handler is
// registered once a start has returned, so it runs before the destruction of
// every static that start (and anything before it) made.
std::string stoppedAtExit(std::string reply) {
  static std::once_flag once;
  if (reply.rfind("OK", 0) == 0) {
    std::call_once(once, [] { std::atexit([] { host().StopForExit(); }); });
  }
  return reply;
}

orvix::lifecycle::ownedPayload payload(const char* envelope, const char* seed, const char* roots,
                                       const char* adapter) {
  return {arg(envelope), shortArg(seed), arg(roots), shortArg(adapter)};
}

}  // namespace

extern "C" {

char* OrvixPrepareStart(const char* id, const char* features, int forceV1) {
  return TextExport([&] {
    return host().PrepareStart(shortArg(id), boundedArg(features, kFeatureTextLimit), forceV1 != 0);
  });
}

char* OrvixPrepareStartWithBlockNotice(const char* id, const char* features, int forceV1,
                                       const char* configuration) {
  return TextExport([&] {
    return host().PrepareStartWithBlockNotice(shortArg(id), boundedArg(features, kFeatureTextLimit),
                                              forceV1 != 0, arg(configuration));
  });
}

char* OrvixStartPrepared(const char* id, const char* envelope, const char* seed, const char* roots,
                         const char* adapter) {
  return TextExport([&] {
    if (std::string refused = profileRefusal(envelope, roots); !refused.empty()) return refused;
    return stoppedAtExit(
        host().StartPrepared(shortArg(id), payload(envelope, seed, roots, adapter)));
  });
}

char* OrvixStopOwned(const char* id) {
  return TextExport([&] { return host().StopOwned(shortArg(id)); });
}

char* OrvixBlockNotice(const char* id, const char* request) {
  // This export never replies "ERR ".
  return QueryExport(Fixed::NoBlockNotice,
                     [&] { return host().BlockNotice(shortArg(id), arg(request)); });
}

char* OrvixRenewOwned(const char* id, const char* envelope, const char* roots, const char* features,
                      int forceV1) {
  return TextExport([&] {
    if (std::string refused = profileRefusal(envelope, roots); !refused.empty()) return refused;
    return host().RenewOwned(shortArg(id), arg(envelope), arg(roots),
                             boundedArg(features, kFeatureTextLimit), forceV1 != 0);
  });
}

void OrvixSetFeatures(const char* features, int forceV1) {
  QuietExport([&] { host().SetFeatures(boundedArg(features, kFeatureTextLimit), forceV1 != 0); });
}

char* OrvixStart(const char* envelope, const char* seed, const char* roots, const char* adapter) {
  return TextExport([&] {
    if (std::string refused = profileRefusal(envelope, roots); !refused.empty()) return refused;
    return stoppedAtExit(host().Start(payload(envelope, seed, roots, adapter)));
  });
}

void OrvixStop(void) {
  QuietExport([] { host().Stop(); });
}

char* OrvixRenew(const char* envelope, const char* roots) {
  return TextExport([&] {
    if (std::string refused = profileRefusal(envelope, roots); !refused.empty()) return refused;
    return host().Renew(arg(envelope), arg(roots));
  });
}

int OrvixIsRunning(void) {
  return QuietExport([] { return host().IsRunning(); });
}

int OrvixState(void) {
  return QuietExport([] { return host().State(); });
}

char* OrvixStatus(void) {
  return QueryExport(Fixed::StatusFailed, [] { return host().Status(); });
}

char* OrvixDiagnostics(void) {
  return QueryExport(Fixed::EmptyText, [] { return host().Diagnostics(); });
}

char* OrvixQualityMetrics(void) {
  return QueryExport(Fixed::NoQuality, [] { return host().QualityMetrics(); });
}

void OrvixClearDiagnostics(void) {
  QuietExport([] { host().ClearDiagnostics(); });
}

char* OrvixBlockedEvents(void) {
  return QueryExport(Fixed::NoEvents, [] { return host().BlockedEvents(); });
}

void OrvixClearBlockedEvents(void) {
  QuietExport([] { host().ClearBlockedEvents(); });
}

char* OrvixSetAppRoutes(const char* routes) {
  return TextExport([&] { return host().SetAppRoutes(arg(routes)); });
}

char* OrvixAppRoutesStatus(void) {
  return QueryExport(Fixed::RoutesOff, [] { return host().AppRoutesStatus(); });
}

void OrvixFreeString(char* text) {
  // The fixed replies of a failed export are static.
  if (!orvix::cmd::IsFixedReply(text)) {
    std::free(text);
  }
}

}  // extern "C"
