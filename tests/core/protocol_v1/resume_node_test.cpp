// Resume against the test node's hub: carriers are Unix socket connections,
// a cut carrier is redialled and the byte stream goes on from the
// acknowledged offset.

#include <gtest/gtest.h>

#include <random>

#include "core/protocol/flow.h"
#include "core/protocol/session.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::protocol {
namespace {

using namespace testing;

// Makes one attempt at a new carrier: connect to the hub, then run the resume handshake on it. The
// caller gets a carrier only when both steps succeed, otherwise an error. The count goes up before
// connecting, so failed attempts are included.
asio::awaitable<Result<CarrierPtr>> redialHub(const NodeProcess* node,
                                              asio::any_io_executor executor, Limits limits,
                                              int* dials) {
  ++*dials;
  CarrierPtr carrier = node->connect(executor);
  if (!carrier) co_return Error::New("hub unreachable");
  if (Error err = co_await resumeHandshake(*carrier, limits)) {
    // Only the error goes back to the caller, so the connection has to be ended here.
    carrier->Abort();
    co_return err;
  }
  co_return carrier;
}

// The text is held by pointer and must outlive this detached coroutine; the flow is shared and
// kept alive by its own handle. For 2,097,152 bytes the loop makes 21 writes, the last of 97,152
// bytes.
asio::awaitable<void> writeAllThenHalfClose(FlowPtr flow, const std::string* text) {
  // Pieces, so the cut lands in the middle of the upload.
  for (size_t off = 0; off < text->size(); off += 100000) {
    auto piece = bytesOf(*text).subspan(off, std::min<size_t>(100000, text->size() - off));
    auto n = co_await flow->Write(piece);
    EXPECT_TRUE(n) << n.error().message();
    if (!n) co_return;
  }
  // Ends only the sending direction; the reader still needs the rest of the echo and its end of
  // stream.
  EXPECT_FALSE(co_await flow->CloseWrite());
}

asio::awaitable<void> cutAndResume(asio::io_context& io) {
  TcpEcho tcp(io);
  const std::string tcpAddress = tcp.address();
  NodeProcess node(NodeSettings{{"drop_after_bytes", "300000"}}, /*hub=*/true);
  int dials = 0;
  Options o;
  o.Resume = true;
  const NodeProcess* nodePtr = &node;
  auto executor = io.get_executor();
  // The captures are passed on as arguments, which the coroutine keeps in its own frame, so a
  // suspended dial does not depend on this lambda object. The counter is captured by reference and
  // must outlive the dials.
  o.resumeDial = [nodePtr, executor, &dials](Context, Limits limits) {
    return redialHub(nodePtr, executor, std::move(limits), &dials);
  };
  CarrierPtr first = node.connect(io.get_executor());
  EXPECT_TRUE(first);
  if (!first) co_return;
  auto s = co_await newSession(Context::Background(), first, o);
  EXPECT_TRUE(s) << s.error().message();
  if (!s) co_return;
  auto session = s.value();
  EXPECT_TRUE(session->limits().hasFeature(feature::CarrierResume));
  EXPECT_TRUE(session->CarrierAttached());

  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(11);
  std::string text(2 * 1024 * 1024, '\0');
  for (auto& c : text) c = static_cast<char>(rng());
  auto flow = co_await session->DialContext(Context::Background(), "tcp", tcpAddress);
  EXPECT_TRUE(flow) << flow.error().message();
  if (!flow) co_return;
  asio::co_spawn(io, writeAllThenHalfClose(flow.value(), &text), asio::detached);
  std::string got;
  for (;;) {
    auto chunk = co_await flow.value()->ReadChunk();
    if (!chunk) {
      EXPECT_EQ(chunk.error(), ErrEOF) << chunk.error().message();
      break;
    }
    got.append(chunk.value().begin(), chunk.value().end());
  }
  // Not a byte lost or repeated in either direction across the cut.
  EXPECT_EQ(got.size(), text.size());
  // A plain comparison keeps a mismatch from printing both 2 MiB strings.
  EXPECT_TRUE(got == text);
  // The echo server's end count may lag behind the client's end of stream, so allow it about a
  // second.
  for (int i = 0; i < 100 && tcp.ended == 0; ++i) co_await sleep(10ms);
  EXPECT_EQ(tcp.lastBytes, text.size());
  EXPECT_EQ(tcp.lastHash,
            fnv1a(kFnvOffset, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Without a redial the byte checks above would also pass on a carrier that was never cut.
  EXPECT_GE(dials, 1);
  EXPECT_NE(node.log().find("resumed " + session->limits().session_id), std::string::npos)
      << node.log();
  EXPECT_FALSE(session->Err());
  EXPECT_TRUE(session->CarrierAttached());
  session->Close();
  // The stream closes with the session's scope.
  for (int i = 0; i < 100 && session->CarrierAttached(); ++i) co_await sleep(10ms);
  EXPECT_FALSE(session->CarrierAttached());
}

TEST(ResumeNode, CutCarrierIsRedialledAndTheStreamResumesExactly) {
  runCoro(cutAndResume);
}

// With default options, a request to recover the carrier returns false and leaves the session
// attached and without error.
asio::awaitable<void> recoverWithoutResume(asio::io_context& io) {
  NodeProcess node(NodeSettings{});
  const Options plain;
  auto s = co_await newSession(Context::Background(), node.carrier(io.get_executor()), plain);
  EXPECT_TRUE(s);
  if (!s) co_return;
  EXPECT_FALSE(s.value()->RecoverCarrier());
  EXPECT_TRUE(s.value()->CarrierAttached());
  EXPECT_FALSE(s.value()->Err());
  s.value()->Close();
}

TEST(ResumeNode, RecoverCarrierLeavesAPlainSessionAlone) {
  runCoro(recoverWithoutResume);
}

// The feature is put into the proposed limits by hand while resumeDial stays unset, and creating
// the session must fail with FeatureUnsupported.
asio::awaitable<void> resumeWithoutDialler(asio::io_context& io) {
  NodeProcess node(NodeSettings{}, /*hub=*/true);
  Options o;
  o.Limits = defaultLimits();
  o.Limits.features.emplace_back(feature::CarrierResume);
  auto s = co_await newSession(Context::Background(), node.connect(io.get_executor()), o);
  EXPECT_FALSE(s);
  if (!s) {
    EXPECT_EQ(s.error().code(), Code::FeatureUnsupported);
  }
}

TEST(ResumeNode, SelectedResumeWithoutADiallerFails) {
  runCoro(resumeWithoutDialler);
}

}  // namespace
}  // namespace orvix::protocol
