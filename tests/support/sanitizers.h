#pragma once

// TOLVAN_ASAN and TOLVAN_TSAN are 1 in a build under AddressSanitizer or
// ThreadSanitizer, for tests that size their work to it or read the
// allocator's books. g++ says so by macro; clang 14 only through
// __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define TOLVAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVAN_ASAN 1
#endif
#endif
#ifndef TOLVAN_ASAN
#define TOLVAN_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define TOLVAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVAN_TSAN 1
#endif
#endif
#ifndef TOLVAN_TSAN
#define TOLVAN_TSAN 0
#endif

#include <sstream>
#include <string>
#include <string_view>

namespace tolvan::test {

// The faults in the text a sanitized child wrote to its report file. The
// leak check at a child's exit stops every thread with ptrace; a thread
// that is ending meanwhile (on a loaded machine, often) cannot be read and
// gives "==<pid>==Unable to get registers from thread <tid>.", after which
// the check goes on and reports any leak as usual: that line alone is no
// fault of the child.
inline std::string sanitizerFaults(std::string_view report) {
  std::istringstream lines{std::string(report)};
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("==Unable to get registers from thread ");
    if (line.starts_with("==") && at != std::string::npos && at > 2 &&
        line.find_first_not_of("0123456789", 2) == at)
      continue;
    out += line + "\n";
  }
  return out.find_first_not_of(" \n") == std::string::npos ? std::string() : out;
}

}  // namespace tolvan::test
