#include "core/cmd/orvix_exports.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "core/lifecycle/core_host.h"

namespace {

using orvix::lifecycle::CoreHost;

std::string arg(const char* text) {
  return text ? std::string(text) : std::string();
}

char* reply(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) {
    std::memcpy(out, text.c_str(), text.size() + 1);
  }
  return out;
}

// No exception may cross the C boundary: a text export replies with an
// error instead, the others do nothing.
template <class F>
char* textExport(F&& body) {
  try {
    return reply(body(CoreHost::Process()));
  } catch (const std::exception& e) {
    return reply(std::string("ERR orvix: internal error: ") + e.what());
  } catch (...) {
    return reply("ERR orvix: internal error");
  }
}

template <class F>
auto quietExport(F&& body) noexcept {
  using R = decltype(body(CoreHost::Process()));
  try {
    return body(CoreHost::Process());
  } catch (...) {
    return R();
  }
}

orvix::lifecycle::ownedPayload payload(const char* envelope, const char* seed, const char* roots,
                                       const char* adapter) {
  return {arg(envelope), arg(seed), arg(roots), arg(adapter)};
}

}  // namespace

extern "C" {

char* OrvixPrepareStart(const char* id, const char* features, int forceV1) {
  return textExport(
      [&](CoreHost& host) { return host.PrepareStart(arg(id), arg(features), forceV1 != 0); });
}

char* OrvixPrepareStartWithBlockNotice(const char* id, const char* features, int forceV1,
                                       const char* configuration) {
  return textExport([&](CoreHost& host) {
    return host.PrepareStartWithBlockNotice(arg(id), arg(features), forceV1 != 0,
                                            arg(configuration));
  });
}

char* OrvixStartPrepared(const char* id, const char* envelope, const char* seed, const char* roots,
                         const char* adapter) {
  return textExport([&](CoreHost& host) {
    return host.StartPrepared(arg(id), payload(envelope, seed, roots, adapter));
  });
}

char* OrvixStopOwned(const char* id) {
  return textExport([&](CoreHost& host) { return host.StopOwned(arg(id)); });
}

char* OrvixBlockNotice(const char* id, const char* request) {
  try {
    return reply(CoreHost::Process().BlockNotice(arg(id), arg(request)));
  } catch (...) {
    // This export never replies "ERR ".
    return reply(orvix::lifecycle::kBlockNoticeDefaultReply);
  }
}

char* OrvixRenewOwned(const char* id, const char* envelope, const char* roots, const char* features,
                      int forceV1) {
  return textExport([&](CoreHost& host) {
    return host.RenewOwned(arg(id), arg(envelope), arg(roots), arg(features), forceV1 != 0);
  });
}

void OrvixSetFeatures(const char* features, int forceV1) {
  quietExport([&](CoreHost& host) { host.SetFeatures(arg(features), forceV1 != 0); });
}

char* OrvixStart(const char* envelope, const char* seed, const char* roots, const char* adapter) {
  return textExport(
      [&](CoreHost& host) { return host.Start(payload(envelope, seed, roots, adapter)); });
}

void OrvixStop(void) {
  quietExport([](CoreHost& host) { host.Stop(); });
}

char* OrvixRenew(const char* envelope, const char* roots) {
  return textExport([&](CoreHost& host) { return host.Renew(arg(envelope), arg(roots)); });
}

int OrvixIsRunning(void) {
  return quietExport([](CoreHost& host) { return host.IsRunning(); });
}

int OrvixState(void) {
  return quietExport([](CoreHost& host) { return host.State(); });
}

char* OrvixStatus(void) {
  try {
    return reply(CoreHost::Process().Status());
  } catch (...) {
    return reply(R"({"running":false,"error":"orvix: status marshal failed"})");
  }
}

char* OrvixDiagnostics(void) {
  return textExport([](CoreHost& host) { return host.Diagnostics(); });
}

char* OrvixQualityMetrics(void) {
  try {
    return reply(CoreHost::Process().QualityMetrics());
  } catch (...) {
    return reply(R"({"live":false})");
  }
}

void OrvixClearDiagnostics(void) {
  quietExport([](CoreHost& host) { host.ClearDiagnostics(); });
}

char* OrvixBlockedEvents(void) {
  return textExport([](CoreHost& host) { return host.BlockedEvents(); });
}

void OrvixClearBlockedEvents(void) {
  quietExport([](CoreHost& host) { host.ClearBlockedEvents(); });
}

char* OrvixSetAppRoutes(const char* routes) {
  return textExport([&](CoreHost& host) { return host.SetAppRoutes(arg(routes)); });
}

char* OrvixAppRoutesStatus(void) {
  return textExport([](CoreHost& host) { return host.AppRoutesStatus(); });
}

void OrvixFreeString(char* text) {
  std::free(text);
}

}  // extern "C"
