#include "core/engine/adapter_writer.h"

#include "core/tunnel/packet_batch.h"

namespace orvix::engine {
namespace {

const Error& errClosed() {
  static const Error& error = *new Error(Error::New("orvix: adapter is closed"));
  return error;
}

Error sendFailure(const tolvan::tun::TunResult& sent) {
  return Error::Wrap("orvix: allocate send packet: " + sent.message, Error::New(sent.message));
}

}  // namespace

const Error& ErrMalformedBatch() {
  static const Error& error = *new Error(Error::New("orvix: malformed packet batch"));
  return error;
}

Error adapterWriter::sendLocked(std::size_t count) {
  if (count == 0) {
    return Error();
  }
  if (closed_ || !session_) {
    return errClosed();
  }
  auto sent = session_->sendPackets(std::span(scratch_.data(), count));
  if (!sent.ok()) {
    return sendFailure(sent);
  }
  return Error();
}

Error adapterWriter::WritePacket(std::span<const std::uint8_t> packet) {
  if (packet.empty()) {
    return Error();
  }
  std::shared_lock lock(mu_);
  if (closed_ || !session_) {
    return errClosed();
  }
  // Each writing thread copies into its own buffer.
  thread_local std::vector<std::vector<std::uint8_t>> one(1);
  one[0].assign(packet.begin(), packet.end());
  auto sent = session_->sendPackets(std::span(one.data(), 1));
  if (!sent.ok()) {
    return sendFailure(sent);
  }
  return Error();
}

Error adapterWriter::WritePackets(std::span<const std::uint8_t> batch) {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  const bool wellFormed = tunnel::forEachBatchRecord(batch, [&](auto packet) {
    if (count == scratch_.size()) {
      scratch_.emplace_back();
    }
    scratch_[count++].assign(packet.begin(), packet.end());
  });
  if (Error error = sendLocked(count)) {
    return error;
  }
  return wellFormed ? Error() : ErrMalformedBatch();
}

bool adapterWriter::SegmentsTCP() const {
  std::shared_lock lock(mu_);
  return session_ && session_->sendsSegmented();
}

Error adapterWriter::WriteTCPSegments(std::span<const std::uint8_t> packet, std::uint16_t segment) {
  std::shared_lock lock(mu_);
  if (closed_ || !session_) {
    return errClosed();
  }
  // Straight from the packet: nothing is copied.
  auto sent = session_->sendSegmented(packet, segment);
  if (!sent.ok()) {
    return sendFailure(sent);
  }
  return Error();
}

void adapterWriter::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void adapterWriter::setSession(tolvan::tun::Session* session) {
  std::lock_guard lock(mu_);
  session_ = session;
}

}  // namespace orvix::engine
