#include "core/cmd/reply.h"

#include <cstdlib>
#include <cstring>

#include "common/json/json_text.h"

namespace orvix::cmd {
namespace {

// Writable because the C signature hands out char*; nobody writes them.
char internalError[] = "ERR orvix: internal error";
char statusFailed[] = R"({"running":false,"error":"orvix: status marshal failed"})";
char noQuality[] = R"({"live":false})";
char emptyText[] = "";
char noEvents[] = "[]";
char routesOff[] = "off";
char noBlockNotice[] =
    R"({"schema_version":1,"supported":false,"events":[],"native_notice_producer":false})";

char* const fixedTexts[] = {internalError, statusFailed, noQuality,    emptyText,
                            noEvents,      routesOff,    noBlockNotice};

}  // namespace

char* FixedReply(Fixed which) noexcept {
  return fixedTexts[static_cast<std::size_t>(which)];
}

bool IsFixedReply(const char* text) noexcept {
  for (const char* fixed : fixedTexts) {
    if (text == fixed) {
      return true;
    }
  }
  return false;
}

char* CopyReply(std::string_view text, Fixed fallback) noexcept {
  const std::size_t size = json::PutValidUtf8(text, nullptr);
  char* out = static_cast<char*>(std::malloc(size + 1));
  if (out == nullptr) {
    return FixedReply(fallback);
  }
  json::PutValidUtf8(text, out);
  out[size] = '\0';
  return out;
}

char* InternalError(const char* what) noexcept {
  static constexpr std::string_view prefix = "ERR orvix: internal error: ";
  const std::string_view detail = what != nullptr ? what : "";
  const std::size_t size = prefix.size() + json::PutValidUtf8(detail, nullptr);
  char* out = static_cast<char*>(std::malloc(size + 1));
  if (out == nullptr) {
    return FixedReply(Fixed::InternalError);
  }
  std::memcpy(out, prefix.data(), prefix.size());
  json::PutValidUtf8(detail, out + prefix.size());
  out[size] = '\0';
  return out;
}

}  // namespace orvix::cmd
