#include "core/cmd/orvix_exports.h"

#include <cstdlib>
#include <string>

#include "core/cmd/reply.h"
#include "core/lifecycle/core_host.h"

namespace {

using orvix::cmd::Fixed;
using orvix::cmd::QueryExport;
using orvix::cmd::QuietExport;
using orvix::cmd::TextExport;
using orvix::lifecycle::CoreHost;

std::string arg(const char* text) {
  return text ? std::string(text) : std::string();
}

CoreHost& host() {
  return CoreHost::Process();
}

orvix::lifecycle::ownedPayload payload(const char* envelope, const char* seed, const char* roots,
                                       const char* adapter) {
  return {arg(envelope), arg(seed), arg(roots), arg(adapter)};
}

}  // namespace

extern "C" {

char* OrvixPrepareStart(const char* id, const char* features, int forceV1) {
  return TextExport([&] { return host().PrepareStart(arg(id), arg(features), forceV1 != 0); });
}

char* OrvixPrepareStartWithBlockNotice(const char* id, const char* features, int forceV1,
                                       const char* configuration) {
  return TextExport([&] {
    return host().PrepareStartWithBlockNotice(arg(id), arg(features), forceV1 != 0,
                                              arg(configuration));
  });
}

char* OrvixStartPrepared(const char* id, const char* envelope, const char* seed, const char* roots,
                         const char* adapter) {
  return TextExport(
      [&] { return host().StartPrepared(arg(id), payload(envelope, seed, roots, adapter)); });
}

char* OrvixStopOwned(const char* id) {
  return TextExport([&] { return host().StopOwned(arg(id)); });
}

char* OrvixBlockNotice(const char* id, const char* request) {
  // This export never replies "ERR ".
  return QueryExport(Fixed::NoBlockNotice,
                     [&] { return host().BlockNotice(arg(id), arg(request)); });
}

char* OrvixRenewOwned(const char* id, const char* envelope, const char* roots, const char* features,
                      int forceV1) {
  return TextExport([&] {
    return host().RenewOwned(arg(id), arg(envelope), arg(roots), arg(features), forceV1 != 0);
  });
}

void OrvixSetFeatures(const char* features, int forceV1) {
  QuietExport([&] { host().SetFeatures(arg(features), forceV1 != 0); });
}

char* OrvixStart(const char* envelope, const char* seed, const char* roots, const char* adapter) {
  return TextExport([&] { return host().Start(payload(envelope, seed, roots, adapter)); });
}

void OrvixStop(void) {
  QuietExport([] { host().Stop(); });
}

char* OrvixRenew(const char* envelope, const char* roots) {
  return TextExport([&] { return host().Renew(arg(envelope), arg(roots)); });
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
