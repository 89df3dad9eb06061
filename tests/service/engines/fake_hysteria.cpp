// A stand-in for the hysteria2 client library: HysteriaStart answers what
// the configuration's first line "#answer <text>" says ("#answer" alone:
// no answer at all), and the test reads back how often it was stopped.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::atomic<int> running{0};
std::atomic<int> stops{0};
}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* HysteriaStart(const char* yaml, const char*) {
  const std::string config(yaml);
  if (!config.starts_with("#answer")) return nullptr;
  std::string answer = config.substr(0, config.find('\n'));
  if (answer.size() <= 8) return nullptr;
  answer = answer.substr(8);
  running = answer.starts_with("OK ") ? 1 : 0;
  return ::strdup(answer.c_str());
}

__attribute__((visibility("default"))) void HysteriaStop() {
  running = 0;
  ++stops;
}

#ifndef FAKE_HYSTERIA_PARTIAL
__attribute__((visibility("default"))) int HysteriaIsRunning() {
  return running.load();
}
#endif

__attribute__((visibility("default"))) void HysteriaFreeString(char* text) {
  std::free(text);
}

__attribute__((visibility("default"))) int FakeHysteriaStops() {
  return stops.load();
}

__attribute__((visibility("default"))) void FakeHysteriaSetRunning(int value) {
  running = value;
}
}
