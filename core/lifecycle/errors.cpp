/*
 * Supplies the fixed errors that the start and stop bookkeeping returns, each one object built on
 * first use and shared by its callers, plus the format check on owned ids.
 */
#include "core/lifecycle/controller.h"
#include "core/lifecycle/owned_start.h"

namespace orvix::lifecycle {

const Error& ErrBusy() {
  // Never deleted, so the reference stays valid for threads still running at process exit.
  static const Error& error = *new Error(Error::New("orvix: already running or stopping"));
  return error;
}

const Error& ErrOwnedStartID() {
  static const Error& error = *new Error(Error::New("orvix: original operation id required"));
  return error;
}

const Error& ErrOwnedStartUnknown() {
  static const Error& error = *new Error(Error::New("orvix: unknown original operation"));
  return error;
}

const Error& ErrOwnedStartCanceled() {
  static const Error& error = *new Error(Error::New("orvix: original owned operation canceled"));
  return error;
}

bool validOwnedID(std::string_view id) {
  // Internal ids such as "legacy-1" never pass, because "l" is no hex digit.
  if (id.size() != 32) {
    return false;
  }
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace orvix::lifecycle
