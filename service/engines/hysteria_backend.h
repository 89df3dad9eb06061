#pragma once

// The hysteria2 backend: a client library loaded from the vpn folder does
// the handshake with the server and serves a local SOCKS5 proxy inside the
// service; tun2socks carries the adapter's traffic into it, as for Xray.
//
// The library is looked up by name and bound by its four entry points:
//   char* HysteriaStart(const char* yaml, const char* listen);  "OK host:port" | "ERR why"
//   void  HysteriaStop(void);
//   int   HysteriaIsRunning(void);                              0 once stopped
//   void  HysteriaFreeString(char* text);
// It is never unloaded once bound. Its calls run under bridgeMutex, so never
// two at a time.

#include <memory>
#include <string>

#include "platform/channels/method_channel.h"

namespace tolvan::service {

class VpnBridge;

inline constexpr const char* kHysteriaLibrary = "libhysteria_core.so";

class HysteriaLibrary {
 public:
  using StartFn = char* (*)(const char*, const char*);
  using StopFn = void (*)();
  using IsRunningFn = int (*)();
  using FreeStringFn = void (*)(char*);

  // Loads `path` and binds the four entry points; none with the reason.
  static std::unique_ptr<HysteriaLibrary> Load(const std::string& path, std::string& error);

  // The answer of a handshake, copied and freed; empty when there was none.
  std::string Start(const std::string& config, const std::string& listen);
  void Stop() { stop_(); }
  bool IsRunning() { return isRunning_() != 0; }

 private:
  HysteriaLibrary() = default;
  StartFn start_ = nullptr;
  StopFn stop_ = nullptr;
  IsRunningFn isRunning_ = nullptr;
  FreeStringFn freeString_ = nullptr;
};

// The host of the top-level "server:" key of the client YAML (the text
// before its last colon), never of a comment or a nested key; empty when
// there is none.
std::string ParseServerHost(const std::string& yaml);

// "hysteriaConnect", "hysteriaDisconnect" and "hysteriaStatus", under
// bridgeMutex.
void HysteriaConnect(VpnBridge& bridge, const std::string& config, channels::MethodResult& reply);
void HysteriaDisconnect(VpnBridge& bridge, channels::MethodResult& reply);
void HysteriaGetStatus(VpnBridge& bridge, channels::MethodResult& reply);

}  // namespace tolvan::service
