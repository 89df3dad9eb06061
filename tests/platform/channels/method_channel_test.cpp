#include "platform/channels/method_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <thread>

#include "platform/channels/event_loop_messenger.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::channels {
namespace {

using Kind = MethodResponse::Kind;

// Runs the event loop until `done` holds or five seconds pass.
template <typename Pred>
bool spinUntil(Pred done) {
  return tolvan::test::runEventsUntil(done, std::chrono::seconds(5));
}

class MethodChannelTest : public ::testing::Test {
 protected:
  MethodResponse call(const MethodChannel& channel, const std::string& method,
                      const EncodableValue& args = {}) {
    std::optional<MethodResponse> response;
    channel.invokeMethod(method, args, [&](MethodResponse r) { response = std::move(r); });
    EXPECT_FALSE(response.has_value()) << "a reply must never arrive inside invokeMethod";
    EXPECT_TRUE(spinUntil([&] { return response.has_value(); }));
    return response.value_or(MethodResponse{});
  }

  EventLoopMessenger messenger;
};

TEST_F(MethodChannelTest, AnswersSuccessErrorAndNotImplemented) {
  MethodChannel server(messenger, "app.tolvanvpn/test");
  server.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "echo") return result->success(call.arguments);
    if (call.method == "fail") {
      return result->error("OPERATION_BUSY", "another operation runs", EncodableMap{{"id", 7}});
    }
    if (call.method == "bare") return result->error("CONNECT_CANCELLED");
    result->notImplemented();
  });
  MethodChannel client(messenger, "app.tolvanvpn/test");

  const EncodableValue args = EncodableMap{{"envelope", "e"}, {"seed", ByteList{1, 2, 3}}};
  auto echo = call(client, "echo", args);
  EXPECT_EQ(echo.kind, Kind::success);
  EXPECT_EQ(echo.result, args);

  auto fail = call(client, "fail");
  EXPECT_EQ(fail.kind, Kind::error);
  EXPECT_EQ(fail.code, "OPERATION_BUSY");
  EXPECT_EQ(fail.message, std::optional<std::string>("another operation runs"));
  EXPECT_EQ(fail.details, EncodableValue(EncodableMap{{"id", 7}}));

  auto bare = call(client, "bare");
  EXPECT_EQ(bare.kind, Kind::error);
  EXPECT_FALSE(bare.message.has_value());

  EXPECT_EQ(call(client, "pause").kind, Kind::notImplemented);
}

TEST_F(MethodChannelTest, ChannelWithoutHandlerIsMissingPlugin) {
  MethodChannel client(messenger, "com.tolvanvpn.nobody");
  EXPECT_EQ(call(client, "anything").kind, Kind::missingPlugin);

  MethodChannel server(messenger, "com.tolvanvpn.nobody");
  server.setMethodCallHandler(
      [](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(); });
  EXPECT_EQ(call(client, "anything").kind, Kind::success);
  server.setMethodCallHandler({});
  EXPECT_EQ(call(client, "anything").kind, Kind::missingPlugin);
}

TEST_F(MethodChannelTest, WorkerThreadRepliesArriveOnTheCallersThread) {
  MethodChannel server(messenger, "app.tolvanvpn/worker");
  Qt::HANDLE handlerThread = nullptr;
  server.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
    handlerThread = QThread::currentThreadId();
    std::thread([result = std::move(result)] { result->success("from worker"); }).detach();
  });
  MethodChannel client(messenger, "app.tolvanvpn/worker");
  Qt::HANDLE replyThread = nullptr;
  std::optional<MethodResponse> response;
  client.invokeMethod("slow", {}, [&](MethodResponse r) {
    replyThread = QThread::currentThreadId();
    response = std::move(r);
  });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->result, EncodableValue("from worker"));
  EXPECT_EQ(handlerThread, QThread::currentThreadId()) << "handlers run on the platform thread";
  EXPECT_EQ(replyThread, QThread::currentThreadId());
}

TEST_F(MethodChannelTest, EveryCallIsAnsweredExactlyOnce) {
  MethodChannel server(messenger, "app.tolvanvpn/once");
  server.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "twice") {
      result->success(1);
      result->success(2);
    } else if (call.method == "throws") {
      throw std::runtime_error("boom");
    }
    // "drops": the result goes out of scope unanswered.
  });
  MethodChannel client(messenger, "app.tolvanvpn/once");

  int replies = 0;
  client.invokeMethod("twice", {}, [&](MethodResponse r) {
    ++replies;
    EXPECT_EQ(r.result, EncodableValue(1));
  });
  auto thrown = call(client, "throws");
  EXPECT_EQ(thrown.kind, Kind::error);
  EXPECT_EQ(thrown.code, "HANDLER_FAILED");
  EXPECT_EQ(thrown.message, std::optional<std::string>("boom"));

  auto dropped = call(client, "drops");
  EXPECT_EQ(dropped.kind, Kind::error);
  EXPECT_EQ(dropped.code, "REPLY_DROPPED");
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(replies, 1);
}

TEST_F(MethodChannelTest, MalformedMessagesGiveDecodeErrors) {
  messenger.setMessageHandler("raw", [](ByteList, BinaryReply reply) {
    reply(ByteList{0x09, 0x01});
  });
  MethodChannel rawClient(messenger, "raw");
  auto badReply = call(rawClient, "x");
  EXPECT_EQ(badReply.kind, Kind::decodeError);
  EXPECT_TRUE(badReply.message.has_value());

  MethodChannel server(messenger, "app.tolvanvpn/strict");
  bool handlerRan = false;
  server.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
    handlerRan = true;
    r->success();
  });
  std::optional<ByteList> reply;
  messenger.send("app.tolvanvpn/strict", ByteList{0x06, 0x09, 'x'},
                 [&](std::optional<ByteList> r) { reply = r; });
  ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
  EXPECT_FALSE(handlerRan);
  auto response = MethodChannel::responseFromReply(reply);
  EXPECT_EQ(response.kind, Kind::error);
  EXPECT_EQ(response.code, "DECODE_ERROR");
}

TEST_F(MethodChannelTest, RepliesInTheOrderTheyAreSent) {
  MethodChannel server(messenger, "app.tolvanvpn/order");
  server.setMethodCallHandler(
      [](const MethodCall& call, std::unique_ptr<MethodResult> r) { r->success(call.arguments); });
  MethodChannel client(messenger, "app.tolvanvpn/order");
  std::vector<int> seen;
  for (int i = 0; i < 50; ++i) {
    client.invokeMethod("n", i,
                        [&](MethodResponse r) { seen.push_back(std::get<int32_t>(r.result)); });
  }
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(EventLoopMessenger, ReplyAfterTheMessengerIsGoneIsDropped) {
  std::unique_ptr<MethodResult> kept;
  bool replied = false;
  {
    EventLoopMessenger messenger;
    MethodChannel server(messenger, "late");
    server.setMethodCallHandler(
        [&](const MethodCall&, std::unique_ptr<MethodResult> r) { kept = std::move(r); });
    MethodChannel(messenger, "late").invokeMethod("x", {}, [&](MethodResponse) { replied = true; });
    ASSERT_TRUE(spinUntil([&] { return kept != nullptr; }));
  }
  kept->success("too late");
  kept.reset();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(replied);
}

}  // namespace
}  // namespace tolvan::channels
