#pragma once

// The text a caught failure shows: its what(), or "unknown error" for one
// that is no std::exception.

#include <QString>
#include <exception>

namespace tolvan::services {

inline QString exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

}  // namespace tolvan::services
