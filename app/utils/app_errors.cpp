/*
 * Sorts a captured exception by rethrowing it and letting the catch clauses pick a name or
 * message. errorText falls back to errorTypeName for an empty message or an object outside
 * std::exception.
 */
#include "app/utils/app_errors.h"

#include "platform/async/timeout.h"

namespace tolvan::app {

std::string errorTypeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NamedError& e) {
    // This clause stands before std::exception, which would also catch a NamedError and lose its
    // own name.
    return e.typeName();
  } catch (const async::TimeoutError&) {
    return "TimeoutException";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "Error";
  }
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what()[0] != '\0' ? std::string(e.what()) : errorTypeName(error);
  } catch (...) {
    return errorTypeName(error);
  }
}

}  // namespace tolvan::app
