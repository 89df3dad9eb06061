#include "core/protocol/carrier.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <functional>
#include <string>

namespace orvix::protocol {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `body` as a coroutine on a one-thread context until it completes.
void runCarrierCoro(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  io.run_for(10s);
  ASSERT_TRUE(finished) << "the coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

struct Kind {
  const char* name;
  std::function<std::pair<CarrierPtr, CarrierPtr>(asio::any_io_executor)> make;
};

class CarrierTest : public ::testing::TestWithParam<Kind> {};

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

asio::awaitable<std::string> readAll(Carrier& c, Error& end) {
  std::string out;
  std::array<uint8_t, 7> buf{};
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) {
      end = r.error();
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), r.value());
  }
}

asio::awaitable<void> writeCloseRead(asio::io_context& io, Kind kind) {
  auto [a, b] = kind.make(io.get_executor());
  std::string text(300000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  // Larger than the in-memory capacity: the writer must wait for the reader.
  // Both run to their ends before the body does, so the writer's checks run too.
  Error end;
  auto writer = [](CarrierPtr a, std::string text) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await a->Write(bytesOf(text)));
    a->Close();
    EXPECT_EQ(co_await a->Write(bytesOf(text)), ErrClosed);
  }(a, text);
  auto both = std::move(writer) && readAll(*b, end);
  const std::string got = co_await std::move(both);
  EXPECT_EQ(got, text);
  EXPECT_EQ(end, ErrEOF);
}

TEST_P(CarrierTest, BytesArriveInOrderAndCloseEndsWithEOF) {
  runCarrierCoro([&](asio::io_context& io) { return writeCloseRead(io, GetParam()); });
}

// A read that waits on a carrier: its result, and a timer cancelled once it
// has one.
struct waitingRead {
  explicit waitingRead(asio::io_context& io) : ended(io, asio::steady_timer::time_point::max()) {}
  Error result;
  bool done = false;
  asio::steady_timer ended;
};

asio::awaitable<void> pendingRead(CarrierPtr c, std::shared_ptr<waitingRead> read) {
  std::array<uint8_t, 5> buf{};
  auto r = co_await c->Read(buf);
  read->result = r ? Error::New("read returned bytes") : r.error();
  read->done = true;
  read->ended.cancel();
}

asio::awaitable<void> abortFailsBothSides(asio::io_context& io, Kind kind) {
  auto [a, b] = kind.make(io.get_executor());
  EXPECT_FALSE(co_await a->Write(bytesOf("hello")));
  auto read = std::make_shared<waitingRead>(io);
  asio::co_spawn(io, pendingRead(a, read), asio::detached);
  // The read runs up to its wait before the abort.
  co_await asio::post(io, asio::use_awaitable);
  a->Abort();
  if (!read->done) {
    asio::error_code cancelled;
    co_await read->ended.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
  EXPECT_TRUE(read->done);
  EXPECT_EQ(read->result, ErrClosed);
  Error end;
  co_await readAll(*b, end);
  EXPECT_TRUE(end) << "the peer of an aborted carrier must see it end";
  EXPECT_EQ(co_await a->Write(bytesOf("x")), ErrClosed);
}

TEST_P(CarrierTest, AbortEndsPendingOperationsWithClosed) {
  runCarrierCoro([&](asio::io_context& io) { return abortFailsBothSides(io, GetParam()); });
}

asio::awaitable<void> deadlines(asio::io_context& io, Kind kind) {
  auto [a, b] = kind.make(io.get_executor());
  std::array<uint8_t, 4> buf{};
  b->SetReadDeadline(Clock::now() + 30ms);
  auto start = Clock::now();
  auto r = co_await b->Read(buf);
  EXPECT_EQ(r.error(), ErrTimeout);
  EXPECT_GE(Clock::now() - start, 25ms);

  // A deadline moved further while a read waits is honoured: the read gets
  // the bytes written after the first deadline would have passed.
  b->SetReadDeadline(Clock::now() + 20ms);
  auto late = [](CarrierPtr a, CarrierPtr b) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    b->SetReadDeadline(Clock::now() + 5s);
    t.expires_after(40ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(co_await a->Write(bytesOf("late")));
  }(a, b);
  auto lateAndRead = std::move(late) && b->Read(buf);
  r = co_await std::move(lateAndRead);
  EXPECT_TRUE(r) << r.error().message();
  if (r) {
    EXPECT_EQ(r.value(), 4u);
  }
  b->SetReadDeadline({});
}

TEST_P(CarrierTest, ReadDeadlinePassesAndCanMove) {
  runCarrierCoro([&](asio::io_context& io) { return deadlines(io, GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CarrierTest,
    ::testing::Values(
        Kind{"memory", [](asio::any_io_executor e) { return makeMemoryCarrierPair(e); }},
        Kind{"socketpair", [](asio::any_io_executor e) { return makeSocketPairCarriers(e); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvix::protocol
