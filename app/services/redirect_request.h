#pragma once

// The loopback sign-in redirect's reader of what a browser sent: only GET
// "/" carrying the sign-in's `state` decides anything, by its "error" or
// "code". Qt Core only, so that the fuzz build links it as it is.

#include <QByteArray>
#include <QString>

namespace tolvan::services {

struct RedirectRequest {
  enum class Kind {
    incomplete,  // the header has not ended yet
    tooLarge,    // more than kMaxRedirectRequestBytes without deciding
    other,       // any other request: 404, and the wait goes on
    denied,
    code,
  };
  Kind kind = Kind::incomplete;
  QString code;  // with Kind::code, decoded
};

inline constexpr qsizetype kMaxRedirectRequestBytes = 16 * 1024;

// `received` is everything read on one connection so far.
RedirectRequest readRedirectRequest(const QByteArray& received, const QString& state);

}  // namespace tolvan::services
