// A stand-in for the tunnel core with the exports the service requires.

#include <cstdlib>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
char* reply(const char* text) {
  char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(out, text);
  return out;
}
}  // namespace

EXPORT char* OrvixStart(const char*, const char*, const char*, const char*) {
  return reply("OK");
}
EXPORT void OrvixStop() {}
EXPORT int OrvixIsRunning() {
  return 0;
}
EXPORT char* OrvixStatus() {
  return reply("stopped");
}
EXPORT void OrvixFreeString(char* text) {
  std::free(text);
}
EXPORT char* OrvixPrepareStart(const char*, const char*, int) {
  return reply("OK");
}
EXPORT char* OrvixStartPrepared(const char*, const char*, const char*, const char*, const char*) {
  return reply("OK");
}
EXPORT char* OrvixRenewOwned(const char*, const char*, const char*, const char*, int) {
  return reply("OK");
}
#ifndef FAKE_CORE_WITHOUT_STOP_OWNED
EXPORT char* OrvixStopOwned(const char*) {
  return reply("OK");
}
#endif
EXPORT int OrvixState() {
  return 0;
}
