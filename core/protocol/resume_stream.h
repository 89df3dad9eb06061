#pragma once

// A resume stream: the session's carrier when "carrier-resume-v1" was
// selected. It numbers every byte written, keeps it until the peer
// acknowledges it, and frames it with its offset; when the carrier fails or
// stalls it takes a new one from the redial function and sends again from
// the last acknowledged byte. The session sees one unbroken byte stream.
//
// Frame: offset u64, ack u64, length u32 (at most 32768), data; big-endian.
// Both ends use the same stream: the node passes no redial and attaches the
// carriers its resume handshakes bring.

#include <deque>
#include <functional>

#include "core/protocol/carrier.h"
#include "core/protocol/resend_blocks.h"

namespace orvix::protocol {

using Redial = std::function<asio::awaitable<Result<CarrierPtr>>(Context)>;

class ResumeStream final : public Carrier, public std::enable_shared_from_this<ResumeStream> {
 public:
  static constexpr size_t kChunk = 32768;
  static constexpr size_t kHeader = 20;
  static constexpr auto kAckDelay = std::chrono::milliseconds(10);

  static std::shared_ptr<ResumeStream> make(Context parent, CarrierPtr carrier, size_t limit,
                                            Redial redial);
  ~ResumeStream() override;

  const asio::any_io_executor& executor() const override { return executor_; }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  asio::awaitable<Error> Write(std::span<const uint8_t> bytes) override;
  Error Close() override;
  Error Abort() override { return Close(); }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  int Raw() const override;

  void attach(CarrierPtr carrier);
  void lose(const CarrierPtr& carrier);
  void recoverCarrier();
  bool attached() const;
  size_t limit() const { return limit_; }

  // Read-outs for tests and diagnostics.
  uint64_t sentOffset() const;
  uint64_t ackedOffset() const;
  uint64_t receivedOffset() const;

 private:
  ResumeStream(asio::any_io_executor executor, size_t limit, Redial redial);
  void releaseLocked();
  static asio::awaitable<void> writer(std::shared_ptr<ResumeStream> self);
  static asio::awaitable<void> watchStall(std::shared_ptr<ResumeStream> self);
  static asio::awaitable<void> reconnect(std::shared_ptr<ResumeStream> self);
  static asio::awaitable<void> closer(std::shared_ptr<ResumeStream> self);

  asio::any_io_executor executor_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Signal> ctxDone_;
  Redial redial_;
  size_t limit_;

  mutable std::mutex mu_;
  std::shared_ptr<Signal> changed_;
  Clock::time_point lastInput_{}, lastWrite_{};
  CarrierPtr c_;
  uint64_t epoch_ = 0;
  bool closed_ = false;
  uint64_t sent_ = 0, acked_ = 0, received_ = 0;
  ResendBlocks pending_;
  Clock::time_point ackSent_{};
  bool reconnecting_ = false;
  Clock::time_point detached_{};

  // The single reader's own buffers.
  std::vector<uint8_t> frameBuf_;
  std::span<const uint8_t> readBuf_;
};

}  // namespace orvix::protocol
