// The export wrappers: every reply valid UTF-8, and no exception past the C
// boundary even when memory runs out while a failure is being answered.

#include "core/cmd/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "core/lifecycle/core_host.h"

namespace {

// While set, every operator new on this thread fails, as when the process
// has run out of memory.
thread_local bool failAllocations = false;

}  // namespace

// Replacing the global operator new routes the program's allocations through the flag,
// std::string's included. The flag is thread_local, so other threads keep allocating while a test
// starves its own.
void* operator new(std::size_t size) {
  if (failAllocations) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for exhausted memory; asking for one byte keeps a
  // zero-size request successful.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace orvix::cmd {
namespace {

// The text is copied before the release, since the pointer is dead afterwards. A fixed reply must
// not reach free, so it is asked about first.
std::string take(char* reply) {
  EXPECT_NE(reply, nullptr);
  std::string text = reply != nullptr ? reply : "";
  if (!IsFixedReply(reply)) {
    std::free(reply);
  }
  return text;
}

struct OutOfMemory {
  OutOfMemory() { failAllocations = true; }
  ~OutOfMemory() { failAllocations = false; }
};

TEST(ExportReply, InvalidUtf8IsReplacedInEveryReply) {
  // The two bad bytes side by side, ff fe, come back as a single U+FFFD (ef bf bd), not one each.
  EXPECT_EQ(take(TextExport([] { return std::string("ERR app routes: last read: '\xff\xfe'"); })),
            "ERR app routes: last read: '\xEF\xBF\xBD'");
  EXPECT_EQ(take(QueryExport(Fixed::EmptyText, [] { return std::string("a\xC3"); })),
            "a\xEF\xBF\xBD");
  EXPECT_EQ(take(TextExport([]() -> std::string { throw std::runtime_error("bad \xff"); })),
            "ERR orvix: internal error: bad \xEF\xBF\xBD");
}

TEST(ExportReply, FailuresAnswerTheEmptyFormTheCallerReads) {
  const struct {
    Fixed form;
    std::string text;
  } cases[] = {
      {Fixed::EmptyText, ""},
      {Fixed::NoEvents, "[]"},
      {Fixed::RoutesOff, "off"},
      {Fixed::NoQuality, R"({"live":false})"},
      {Fixed::StatusFailed, R"({"running":false,"error":"orvix: status marshal failed"})"},
      {Fixed::NoBlockNotice, lifecycle::kBlockNoticeDefaultReply},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(QueryExport(c.form, []() -> std::string { throw std::runtime_error("x"); })),
              c.text);
    // An int carries no what(), so a handler for std::exception alone would let it through.
    EXPECT_EQ(take(QueryExport(c.form, []() -> std::string { throw 7; })), c.text);
  }
}

TEST(ExportReply, OutOfMemoryWhileAnsweringAFailureStaysInside) {
  const std::string longWhat(4096, 'x');
  char* reply = nullptr;
  EXPECT_NO_THROW(reply = TextExport([&]() -> std::string {
                    std::runtime_error failure(longWhat);
                    // Unwinding destroys this guard before any handler runs, so the reply is built
                    // with memory available again and can carry the whole 4096-character text.
                    OutOfMemory none;
                    throw failure;
                  }));
  EXPECT_EQ(take(reply), "ERR orvix: internal error: " + longWhat);

  EXPECT_NO_THROW(reply = TextExport([]() -> std::string {
                    OutOfMemory none;
                    // 64 characters do not fit the string's inline buffer, so the constructor has
                    // to call operator new and throws bad_alloc. The expected answer then has no
                    // detail after "internal error".
                    return std::string(64, 'y');  // the body itself cannot allocate
                  }));
  EXPECT_EQ(take(reply), "ERR orvix: internal error");
  EXPECT_NO_THROW(reply = QueryExport(Fixed::NoEvents, []() -> std::string {
                    OutOfMemory none;
                    return std::string(64, 'y');
                  }));
  EXPECT_EQ(take(reply), "[]");
}

}  // namespace
}  // namespace orvix::cmd
