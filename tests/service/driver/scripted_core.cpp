// A stand-in tunnel core with every export under its real name (only the
// required ones with SCRIPTED_CORE_REQUIRED_ONLY), whose
// replies a test sets and whose arguments it records. The test reaches the
// script through ScriptedCoreSet / ScriptedCoreGet of the same loaded copy.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mu;
std::condition_variable stopped;
std::map<std::string, std::string> script;
bool running = false;
bool stopRequested = false;
int tunFd = -1;

// With SCRIPTED_CORE_TUN set (a core loaded by the real program), the start
// makes a TUN device as the adapter, up, and names it in its reply; the stop
// or the end of the process removes it.
std::string startTun(const char* adapter) {
  std::string name(adapter);
  for (char& c : name)
    if (c == ' ') c = '-';
  name.resize(std::min<size_t>(name.size(), IFNAMSIZ - 1));
  tunFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (tunFd < 0 || ::ioctl(tunFd, TUNSETIFF, &request) != 0) return "ERR orvix: no adapter";
  const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::ioctl(control, SIOCGIFFLAGS, &request);
  request.ifr_flags |= IFF_UP;
  ::ioctl(control, SIOCSIFFLAGS, &request);
  ::close(control);
  const char* carriers = std::getenv("SCRIPTED_CORE_CARRIERS");
  return std::string("OK carriers=") + (carriers ? carriers : "198.51.100.7") +
         " luid=" + std::to_string(if_nametoindex(request.ifr_name));
}

void stopTun() {
  if (tunFd >= 0) ::close(tunFd);
  tunFd = -1;
}

std::string get(const std::string& key, const std::string& fallback = "") {
  auto it = script.find(key);
  return it == script.end() ? fallback : it->second;
}
void count(const std::string& key) {
  script[key] = std::to_string(std::atoi(get(key, "0").c_str()) + 1);
}

char* reply(const std::string& text) {
  if (text == "<null>") return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

EXPORT void ScriptedCoreSet(const char* key, const char* value) {
  std::lock_guard lock(mu);
  if (key == nullptr) {
    script.clear();
    running = stopRequested = false;
    return;
  }
  script[key] = value;
}
// The returned text stays valid until the next call.
EXPORT const char* ScriptedCoreGet(const char* key) {
  static std::string copy;
  std::lock_guard lock(mu);
  copy = get(key);
  return copy.c_str();
}

EXPORT char* OrvixStart(const char*, const char*, const char*, const char*) {
  return reply("OK");
}
EXPORT void OrvixStop() {}
EXPORT int OrvixIsRunning() {
  std::lock_guard lock(mu);
  return running ? 1 : 0;
}
EXPORT char* OrvixStatus() {
  return reply("{}");
}
EXPORT void OrvixFreeString(char* text) {
  if (text == nullptr) return;
  std::lock_guard lock(mu);
  count("frees");
  std::free(text);
}
EXPORT char* OrvixPrepareStart(const char* id, const char* features, int forceV1) {
  std::lock_guard lock(mu);
  script["prepared"] = id;
  script["prepare_features"] = features;
  script["prepare_force"] = std::to_string(forceV1);
  script["prepare_notice"] = "";
  stopRequested = false;
  return reply(get("prepare_reply", "OK"));
}
EXPORT char* OrvixStartPrepared(const char* id, const char*, const char* seed, const char*,
                                const char* adapter) {
  std::unique_lock lock(mu);
  script["started"] = id;
  script["start_seed"] = seed;
  script["start_adapter"] = adapter;
  if (get("start_blocks") == "1") {
    // Held until the service stops the operation.
    stopped.wait_for(lock, std::chrono::seconds(10), [] { return stopRequested; });
    return reply("ERR OPERATION_CANCELLED: orvix: start canceled");
  }
  const std::string text =
      std::getenv("SCRIPTED_CORE_TUN")
          ? startTun(adapter)
          : get("start_reply", "OK carriers=198.51.100.7,2001:db8::1 mtu=70000 luid=123");
  running = text.rfind("OK", 0) == 0;
  return reply(text);
}
EXPORT char* OrvixRenewOwned(const char* id, const char*, const char*, const char* features, int) {
  std::lock_guard lock(mu);
  script["renewed"] = id;
  script["renew_features"] = features;
  return reply(get("renew_reply", "OK"));
}
EXPORT char* OrvixStopOwned(const char* id) {
  std::lock_guard lock(mu);
  count("stops");
  script["stopped"] = id;
  stopRequested = true;
  stopped.notify_all();
  const std::string text = get("stop_reply", "OK");
  if (text == "OK") {
    running = false;
    stopTun();
  }
  return reply(text);
}
#ifndef SCRIPTED_CORE_REQUIRED_ONLY
EXPORT char* OrvixPrepareStartWithBlockNotice(const char* id, const char* features, int forceV1,
                                              const char* notice) {
  char* out = OrvixPrepareStart(id, features, forceV1);
  std::lock_guard lock(mu);
  script["prepare_notice"] = notice;
  return out;
}
EXPORT char* OrvixRenew(const char*, const char*) {
  return reply("OK");
}
EXPORT int OrvixState() {
  std::lock_guard lock(mu);
  const std::string state = get("state");
  if (!state.empty()) return std::atoi(state.c_str());
  return running ? 2 : 0;
}
EXPORT void OrvixSetFeatures(const char*, int) {}
EXPORT char* OrvixDiagnostics() {
  std::lock_guard lock(mu);
  return reply(get("diagnostics", ""));
}
EXPORT void OrvixClearDiagnostics() {
  std::lock_guard lock(mu);
  script["diagnostics"] = "";
}
EXPORT char* OrvixBlockedEvents() {
  return reply("[{\"host\":\"a\"}]");
}
EXPORT char* OrvixBlockNotice(const char* id, const char* request) {
  std::lock_guard lock(mu);
  script["notice_id"] = id;
  script["notice_request"] = request;
  return reply(R"({"schema_version":1,"supported":true})");
}
EXPORT void OrvixClearBlockedEvents() {}
EXPORT char* OrvixSetAppRoutes(const char* routes) {
  std::lock_guard lock(mu);
  script["app_routes"] = routes;
  return reply(get("app_routes_reply", "OK stored (no tunnel yet)"));
}
EXPORT char* OrvixAppRoutesStatus() {
  return reply("apps=1 lookups=0 hinted=0 direct=0 fallback=0");
}
EXPORT char* OrvixQualityMetrics() {
  return reply("{\"live\":false}");
}
#endif
