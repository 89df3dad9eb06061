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
