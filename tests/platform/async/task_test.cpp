/*
 * Tests the task type together with what it can wait on: completers, other tasks, timers, signals,
 * QCoro tasks, network replies and method channels. A task runs as soon as it is called, up to its
 * first wait; a completer then posts the resumption to the event loop, and waitFor runs that loop
 * until the task ends, giving its value or throwing its exception. Several tests therefore depend
 * on what happens between completing and running the loop.
 */
#include "platform/async/task.h"

#include <gtest/gtest.h>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has an #if of its own because a compiler without __has_feature could not parse
// the call in a combined condition. GCC announces the sanitizer through the macro tested further
// down.
#define TOLVAN_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOLVAN_LEAK_CHECKED 1
#endif
#if defined(TOLVAN_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/async/channel_call.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "tests/platform/async/test_support.h"

namespace tolvan::async {
namespace {

using namespace testing;

TEST(Task, RunsEagerlyUntilItsFirstWaitAndResumesInCompletionOrder) {
  std::vector<std::string> log;
  auto first = Completer<int>::create();
  auto second = Completer<int>::create();
  // The completer is taken by value, so the frame shares ownership of it; the log is reached
  // through the closure, which lives until the end of the test.
  auto worker = [&](const char* name, std::shared_ptr<Completer<int>> c) -> Task<int> {
    log.push_back(std::string(name) + " started");
    int v = co_await *c;
    log.push_back(std::string(name) + " resumed");
    co_return v;
  };
  Task<int> a = worker("a", first);
  Task<int> b = worker("b", second);
  EXPECT_EQ(log, (std::vector<std::string>{"a started", "b started"}));

  // Completed in the reverse of the starting order, to tell the two orders apart in the log.
  second->complete(2);
  first->complete(1);
  EXPECT_EQ(log.size(), 2u) << "completing never resumes inline";
  // Waiting for a runs the loop, which resumes b first because its resumption was posted first.
  EXPECT_EQ(waitFor(std::move(a)), 1);
  EXPECT_EQ(waitFor(std::move(b)), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"a started", "b started", "b resumed", "a resumed"}));
}

TEST(Task, AwaitsOtherTasksAndPropagatesExceptions) {
  auto outer = []() -> Task<std::string> {
    // The second task is not started until the first has ended; the sum is 20 + 22 = 42.
    int a = co_await later(5ms, 20);
    int b = co_await later(1ms, 22);
    try {
      co_await failLater(1ms, "inner failure");
    } catch (const std::runtime_error& e) {
      co_return std::to_string(a + b) + " / " + e.what();
    }
    co_return "not reached";
  };
  EXPECT_EQ(waitFor(outer()), "42 / inner failure");

  auto throwsBeforeAnyWait = []() -> Task<> {
    throw std::logic_error("at once");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of being stored in the task.
    co_return;
  };
  Task<> failed = throwsBeforeAnyWait();
  EXPECT_TRUE(failed.isReady());
  EXPECT_THROW(waitFor(std::move(failed)), std::logic_error);
  EXPECT_THROW(waitFor(failLater<std::string>(1ms, "late")), std::runtime_error);
}

TEST(Task, DroppedTaskRunsOnAndFreesItself) {
  bool finished = false;
  auto done = Completer<>::create();
  {
    // The task goes on after its Task object is gone, so the flag it refers to is declared outside
    // the block, and the completer is passed by value.
    auto detached = [](bool& flag, std::shared_ptr<Completer<>> c) -> Task<> {
      co_await QCoro::sleepFor(2ms);
      flag = true;
      c->complete();
    };
    Task<> dropped = detached(finished, done);
  }
  waitFor(waitOn(done));
  EXPECT_TRUE(finished);
}

// The waiter's resumption is posted; the completer's last other holder may
// let it go in between, as a caller does that replaces its completer.
TEST(Task, AWaiterOutlivesTheCompletersOtherHolders) {
  auto answer = Completer<std::string>::create();
  // The waiter gets a bare pointer, so it adds no owner of its own that would keep the completer
  // alive and defeat the test.
  Completer<std::string>* raw = answer.get();
  auto waiter = [raw]() -> Task<std::string> { co_return co_await *raw; };
  Task<std::string> waiting = waiter();
  // 64 characters are more than common small string buffers hold, so the answer has heap memory of
  // its own that must last until the waiter reads it.
  answer->complete(std::string(64, 'x'));
  answer.reset();
  EXPECT_EQ(waitFor(std::move(waiting)), std::string(64, 'x'));
}

// A waiter on `done` that nothing resumes once the process exits: its frame
// stays, and the leak checker is told so.
void detachExitWaiter(std::shared_ptr<Completer<>> done) {
#if defined(TOLVAN_LEAK_CHECKED)
  // Allocations made while this object lives are not reported as leaks, so it has to stand before
  // the call that creates the frame.
  __lsan::ScopedDisabler keepFrame;
#endif
  detach(waitOn(std::move(done)));
}

// A store held in a static may fail its waiters from its destructor at exit,
// after the thread's resumption context is gone: nothing may be posted then.
TEST(Task, ACompleterFinishedByAnExitTimeDestructorPostsNothing) {
  // The statement runs in a child process, so std::exit ends that one alone. Exit code 0 shows
  // that the destructors run at exit came through without a crash.
  EXPECT_EXIT(
      {
        auto done = Completer<>::create();
        detachExitWaiter(done);
        static struct FinishAtExit {
          std::shared_ptr<Completer<>> done;
          ~FinishAtExit() { done->fail(std::make_exception_ptr(std::runtime_error("closed"))); }
        } finish{done};
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Q_OBJECT in a source file needs the generated moc code included at the end of that file; without
// it the signal has no definition.
class Emitter : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void fired(int value);
};

TEST(Task, AwaitsTimersSignalsAndQCoroTasks) {
  auto body = []() -> Task<int> {
    Emitter emitter;
    // The timer fires only once the loop runs, by which time the wait below is connected. A signal
    // emitted right here would be missed.
    QTimer::singleShot(1ms, &emitter, [&emitter] { Q_EMIT emitter.fired(35); });
    const int fromSignal = co_await qCoro(&emitter, &Emitter::fired);
    co_await QCoro::sleepFor(1ms);
    // A task of QCoro's own type is awaited from ours; its 7 and the signal's 35 make the 42
    // expected below.
    auto qcoroTask = []() -> QCoro::Task<int> {
      co_await QCoro::sleepFor(1ms);
      co_return 7;
    };
    co_return fromSignal + co_await qcoroTask();
  };
  EXPECT_EQ(waitFor(body()), 42);
}

TEST(Task, AwaitsANetworkReplyFromARealServer) {
  QTcpServer server;
  // With no port given the system picks a free one, which the request reads back through
  // serverPort().
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QObject::connect(&server, &QTcpServer::newConnection, [&server] {
    QTcpSocket* socket = server.nextPendingConnection();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      socket->readAll();
      socket->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
      socket->disconnectFromHost();
    });
  });
  QNetworkAccessManager network;
  auto fetch = [&]() -> Task<QByteArray> {
    QNetworkReply* reply = network.get(QNetworkRequest(
        QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(server.serverPort()))));
    co_await reply;
    // Deletion is left to the event loop, so the reply is still there for readAll on the next
    // line.
    reply->deleteLater();
    co_return reply->readAll();
  };
  EXPECT_EQ(waitFor(fetch()), QByteArray("hello"));
}

TEST(Task, CallsMethodChannels) {
  channels::EventLoopMessenger messenger;
  channels::MethodChannel server(messenger, "app.tolvanvpn/orvix");
  // The three ways to answer map to three outcomes for the caller: a value, a PlatformException
  // with code and message, and a MissingPluginException.
  server.setMethodCallHandler(
      [](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> r) {
        if (call.method == "status") return r->success("running");
        if (call.method == "connect") return r->error("OPERATION_BUSY", "busy");
        r->notImplemented();
      });
  channels::MethodChannel client(messenger, "app.tolvanvpn/orvix");
  // No handler is set under this name, and the caller must see the same exception as for an
  // unknown method.
  channels::MethodChannel nobody(messenger, "com.tolvanvpn.none");

  EXPECT_EQ(waitFor(invokeMethod(client, "status")), channels::EncodableValue("running"));
  try {
    waitFor(invokeMethod(client, "connect"));
    ADD_FAILURE() << "an error reply must throw";
  } catch (const channels::PlatformException& e) {
    EXPECT_EQ(e.code(), "OPERATION_BUSY");
    EXPECT_EQ(e.message(), std::optional<std::string>("busy"));
  }
  EXPECT_THROW(waitFor(invokeMethod(client, "pause")), channels::MissingPluginException);
  EXPECT_THROW(waitFor(invokeMethod(nobody, "status")), channels::MissingPluginException);
}

}  // namespace
}  // namespace tolvan::async

#include "task_test.moc"
