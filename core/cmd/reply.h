#pragma once

// How the C exports hand their replies over: every reply is UTF-8 (the one
// rule of common/json/json_text.h applied to the whole text), allocated with
// malloc, and no exception ever crosses the C boundary. When an export cannot
// build its reply it answers a fixed text that needs no memory: an ERR reply,
// or the empty form that its caller can read (empty journal, no events, ...).
// Those fixed texts live in static storage, and OrvixFreeString leaves them
// alone.

#include <exception>
#include <new>
#include <string_view>

namespace orvix::cmd {

enum class Fixed {
  InternalError,  // "ERR orvix: internal error"
  StatusFailed,   // the status reply's own fallback
  NoQuality,      // {"live":false}
  EmptyText,      // ""
  NoEvents,       // []
  RoutesOff,      // "off"
  NoBlockNotice,  // the unsupported block-notice document
};

char* FixedReply(Fixed which) noexcept;
bool IsFixedReply(const char* text) noexcept;

// A malloc'd copy of `text` with invalid UTF-8 replaced; `fallback` when
// memory ran out.
char* CopyReply(std::string_view text, Fixed fallback) noexcept;
// "ERR orvix: internal error: " and `what`, allocating only with malloc.
char* InternalError(const char* what) noexcept;

// An export whose failures are ERR replies.
template <class F>
char* TextExport(F&& body) noexcept {
  try {
    return CopyReply(body(), Fixed::InternalError);
  } catch (const std::bad_alloc&) {
    return FixedReply(Fixed::InternalError);
  } catch (const std::exception& e) {
    return InternalError(e.what());
  } catch (...) {
    return FixedReply(Fixed::InternalError);
  }
}

// An export whose caller reads JSON or plain text: any failure answers
// `emptyForm`.
template <class F>
char* QueryExport(Fixed emptyForm, F&& body) noexcept {
  try {
    return CopyReply(body(), emptyForm);
  } catch (...) {
    return FixedReply(emptyForm);
  }
}

// An export without a text reply: any failure answers R's default.
template <class F>
auto QuietExport(F&& body) noexcept {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    return R();
  }
}

}  // namespace orvix::cmd
