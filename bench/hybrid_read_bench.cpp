// What a classified hybrid flow's read costs: the classifier, the path rate
// meter, the slow-path detector, the queue guard and the engine's rate on
// every read of a bulk download, against
// a read of the same connection unwrapped. Also counts the allocations per
// wrapped read, which must be none.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/tunnel/hybrid_classifier.h"
#include "core/tunnel/hybrid_conn.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

// Fills the whole buffer at once, as a busy download does: its bytes are
// copied from what the connection received, a cost both reads pay.
class busyConn : public orvix::tunnel::Conn {
 public:
  orvix::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), received_.size());
    std::memcpy(buffer.data(), received_.data(), n);
    return n;
  }
  orvix::Result<std::size_t> Write(std::span<const std::uint8_t> b) override { return b.size(); }
  void SetReadDeadline(orvix::tunnel::ConnClock::time_point) override {}
  void SetWriteDeadline(orvix::tunnel::ConnClock::time_point) override {}
  void Close() override {}

 private:
  std::vector<std::uint8_t> received_ = std::vector<std::uint8_t>(65536, 0x5a);
};

// Keeps the compiler from seeing through a read: without it the unwrapped
// read folds away and the baseline measures nothing.
template <typename T>
void keep(T* p) {
  asm volatile("" : : "r"(p) : "memory");
}

template <typename F>
double nsPerRead(int reads, F&& read) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i) read();
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / reads);
  }
  return best;
}

}  // namespace

// Kept out of line: inlined into a caller, GCC pairs the caller's operator
// new with this free() and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

int main(int argc, char** argv) {
  using namespace orvix::tunnel;
  const int reads = argc > 1 ? std::atoi(argv[1]) : 200'000;
  std::vector<std::uint8_t> buffer(16384);

  auto plain = std::make_shared<busyConn>();
  orvix::tunnel::Conn* conn = plain.get();
  const double unwrapped = nsPerRead(reads, [&] {
    keep(conn);
    (void)conn->Read(buffer);
    keep(buffer.data());
  });

  auto guard = std::make_shared<orvix::protocol::QueueGuard>();
  auto classify = hybridClassifierWith(guard);
  auto path = std::make_shared<hybridSlowPath>([](const std::string&) {});
  auto counters = std::make_shared<hybridCounters>();
  const auto opened = classify->Open("198.51.100.9:443", "cdn.example", HybridClock::now());
  // A bulk download, as the pool opens one: its reads also measure its
  // engine's rate.
  ++counters->bulk[0];
  hybridConn wrapped(plain, classify, opened.id, path, HybridClock::now(), counters, /*engine=*/0,
                     /*bulk=*/true);
  (void)wrapped.Read(buffer);
  const std::uint64_t before = allocations.load();
  const double hybrid = nsPerRead(reads, [&] {
    (void)wrapped.Read(buffer);
    keep(buffer.data());
  });
  const double perRead = double(allocations.load() - before) / (5.0 * reads);

  std::printf(
      "hybrid flow read (16 KiB): wrapped %.1f ns, unwrapped %.1f ns, ratio %.2f, "
      "allocations per wrapped read %.3f\n",
      hybrid, unwrapped, hybrid / unwrapped, perRead);
  return perRead > 0 ? 1 : 0;
}
