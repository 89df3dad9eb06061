// The assistant's conversation controller against the testbed backend:
// messages and their retries, the history, confirmations, the device
// results' queue and the history export.

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>

#include "app/features/assistant/qel_controller.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/utils/app_errors.h"
#include "platform/async/timer.h"
#include "platform/async/wait.h"
#include "tests/app/features/assistant/qel_backend_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using models::Json;
using services::MyAPI;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using namespace std::chrono_literals;

// Runs a QelController against a local backend and checks both ends: what the controller holds and
// what the backend logged. The fixture signs in and gives the controller two callbacks, one for
// the checkout facts and one that stands in for its delays, so retries cost no real time. A test
// scripts replies or faults, waits for one operation with waitFor, then reads the controller's
// state and the log. QelActions builds on this with messages whose replies propose actions. The
// log, the account's state and the API base are shared by both sides, so the order of faults,
// clearLog and pointAt within a test matters.
class QelConversation : public QelBackendTest {
 protected:
  // The base SetUp has to come first: it points the API at the backend and empties the account's
  // assistant data before the sign-in and the controller use them.
  void SetUp() override {
    QelBackendTest::SetUp();
    ApiBaseOverride::signIn(backend_->session());
    // Both callbacks read the fixture's members when they are called, so a test can change
    // checkout or onDelay between two sends on the same controller.
    controller = std::make_unique<QelController>(
        [this](services::ScopePtr, QelController::Check) -> async::Task<std::optional<QelCheckoutContext>> {
          co_return checkout;
        },
        [this](std::chrono::milliseconds wait) -> async::Task<void> {
          // The wait is recorded before the hook runs, so onDelay gets 1 for the first wait, 2 for
          // the second.
          waits.push_back(wait);
          if (onDelay) onDelay(waits.size());
          // The requested time is noted but not spent: back-off of 1, 2 and 4 seconds passes with
          // zero delays.
          co_await async::delay(0ms);
        });
  }
  void TearDown() override {
    // Work a test left running may still resume on its controller.
    static std::vector<std::unique_ptr<QelController>> finished;
    // The static list owns the controllers past the end of the test, so a coroutine that resumes
    // late still finds its object alive.
    finished.push_back(std::move(controller));
    // This timeout is static and one test cuts it to 400 ms. Without the restore, later tests
    // would run with the short value.
    MyAPI::assistantReceiveTimeout = http::Duration(90'000);
    QelBackendTest::TearDown();
  }

  // Points the app at a port nobody listens on, or back at the backend.
  static void pointAt(const QString& base) {
    // The new base is set before the endpoint is reset, because tests call this in mid-test, after
    // requests have already gone to another base.
    services::ApiDeployment::current().baseOverride = QStringList{base};
    services::ApiEndpoint::resetForTesting();
  }
  static QString refusingBase() {
    // Listening without a port number lets the system choose a free one. Once the probe is closed,
    // a connection there is refused at once and does not run into a timeout.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) throw std::runtime_error("no loopback port");
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
  }

  // Bodies of the POSTs to exactly this path, in the order of the log. Requests answered by a
  // fault are in the log too, so the size counts attempts that reached the backend. A body that is
  // not JSON throws.
  static std::vector<Json> posted(const std::string& path) {
    std::vector<Json> out;
    for (const auto& e : backend_->log())
      if (e["method"] == "POST" && e["path"] == path)
        out.push_back(Json::parse(e["body"].get<std::string>()));
    return out;
  }
  // Requests as "METHOD /path", in log order. Paths outside /assistant/ are left out, so a token
  // refresh or a testbed call does not disturb a comparison of the order.
  static std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& e : backend_->log())
      if (e["path"].get<std::string>().rfind("/assistant/", 0) == 0)
        out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
    return out;
  }
  // Replies are used in order, one for each message. With none scripted the backend echoes the
  // text after "You said: ", which several tests compare.
  static void script(Json replies) {
    backend_->patchAccount({{"assistant", {{"replies", std::move(replies)}}}});
  }
  // Locale and screen are fixed here, which is why a test can expect "home" in the body. The
  // result is true once the message has been answered.
  bool send(const QString& text, QelController::ClientState state = {}) {
    return waitFor(controller->send(text, "en", QStringLiteral("home"), std::move(state)));
  }
  // No error reads as an empty string, so comparing with "" checks that nothing is shown.
  std::string error() const { return controller->errorKey().value_or(""); }

  // While this is empty, the body carries neither install_channel nor in_app_checkout.
  std::optional<QelCheckoutContext> checkout;
  // The waits the controller asked for between its attempts, not the time that passed.
  std::vector<std::chrono::milliseconds> waits;
  // Called during a wait with the number of waits so far. It lets a test change the world between
  // two attempts.
  std::function<void(size_t)> onDelay;
  std::unique_ptr<QelController> controller;
};

TEST_F(QelConversation, AMessageGoesOutInOrderAndComesBackAsAPair) {
  checkout = QelCheckoutContext::resolve(true, "none", true);
  auto state = []() -> async::Task<std::optional<Json>> {
    co_return Json{{"vpn", "connected"}, {"protocol", "wireguard"}, {"service_id", "201"}};
  };
  // The spaces around the text are there to be trimmed: the body and the echoed answer below have
  // none.
  EXPECT_TRUE(send("  Is my VPN on?  ", state));
  const auto sent = posted("/assistant/messages");
  ASSERT_EQ(sent.size(), 1u);
  const Json& body = sent[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // The order of the keys is compared as well as their names, so the body has to be built in this
  // order and Json has to keep it.
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "message", "locale", "client_platform",
                                            "client_actions", "screen", "client_state",
                                            "install_channel", "in_app_checkout"}));
  EXPECT_EQ(body["message"], "Is my VPN on?");
  EXPECT_EQ(body["client_platform"], "windows");
  EXPECT_EQ(body["client_actions"].size(), 8u);
  EXPECT_EQ(body["client_state"]["service_id"], "201");
  EXPECT_EQ(body["in_app_checkout"], true);

  ASSERT_EQ(controller->messages().size(), 2u);
  // The user's message takes the request's id as its own, which ties the shown line to the body
  // that was sent.
  EXPECT_EQ(controller->messages()[0].id, body["request_id"]);
  EXPECT_EQ(controller->messages()[0].role, "user");
  EXPECT_EQ(controller->messages()[1].text, "You said: Is my VPN on?");
  EXPECT_EQ(controller->unread(), 1) << "the panel was closed";
  // A success for a body with the checkout fields settles the question: the controller now knows
  // the server takes them.
  EXPECT_EQ(controller->checkoutFieldsAccepted(), true);
  EXPECT_FALSE(controller->busy());
  // Opening the panel marks the answer as read.
  controller->toggle();
  EXPECT_EQ(controller->unread(), 0);

  // Without a client state or checkout facts neither key is sent.
  checkout.reset();
  controller->resetForTesting();
  EXPECT_TRUE(send("again"));
  // The log was not cleared, so it holds both messages and the last one is the second send.
  const Json plain = posted("/assistant/messages").back();
  EXPECT_FALSE(plain.contains("client_state"));
  EXPECT_FALSE(plain.contains("install_channel"));
  EXPECT_EQ(plain["screen"], "home");
}

TEST_F(QelConversation, AMessageMayTake8000Bytes) {
  EXPECT_TRUE(send(QString(4000, QChar(0x00e9))));  // two bytes each
  // The limit is on UTF-8 bytes, not characters: 4000 times two bytes is 8000 and passes, one more
  // "a" makes 8001.
  EXPECT_FALSE(send(QString(4000, QChar(0x00e9)) + "a"));
  EXPECT_EQ(error(), "qel_message_too_long");
  // Still one post, from the first send: the long text was refused before any request. Blank text
  // below ends the same way.
  EXPECT_EQ(posted("/assistant/messages").size(), 1u);
  EXPECT_FALSE(send("   "));
  EXPECT_EQ(posted("/assistant/messages").size(), 1u);
}

TEST_F(QelConversation, RefusedConnectionsAreRetriedWithTheSameBody) {
  // Post 1 is refused, then a 1 s wait; post 2 is refused, then a 2 s wait in which the hook
  // repoints the app; post 3 gets through.
  pointAt(refusingBase());
  // The backend comes up during the second wait.
  onDelay = [](size_t n) {
    if (n == 2) pointAt(backend_->base());
  };
  EXPECT_TRUE(send("hello"));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
  // Refused connections never reach the backend, so its log shows the one attempt that arrived.
  EXPECT_EQ(posted("/assistant/messages").size(), 1u);
  EXPECT_EQ(controller->messages().size(), 2u);

  // Never up: four posts in all, then the body waits for the user's retry.
  waits.clear();
  // The hook has to go, or the second wait of the next send would bring the backend up again.
  onDelay = nullptr;
  pointAt(refusingBase());
  EXPECT_FALSE(send("are you there"));
  // The wait doubles each time, and after the fourth refusal there is no further wait.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
  EXPECT_EQ(error(), "qel_unavailable");
  ASSERT_TRUE(controller->pendingRequest());
  // A copy, because the send that succeeds below clears the pending request.
  const Json pending = *controller->pendingRequest();
  pointAt(backend_->base());
  // While a request is pending, send repeats its stored body and ignores the text it is given. The
  // request id stays the same, so a message the server already took can be recognised.
  EXPECT_TRUE(send("some other text"));
  const auto sent = posted("/assistant/messages");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["request_id"], pending["request_id"]);
  EXPECT_EQ(sent[1]["message"], "are you there");
  EXPECT_EQ(controller->messages().back().text, "You said: are you there");
  EXPECT_FALSE(controller->pendingRequest());
}

TEST_F(QelConversation, ServerFailuresShowTheirKeys) {
  // One failing answer for each case. A success whose data has another schema or a role other than
  // the two known ones counts as a failure too.
  const struct {
    Json fault;
    std::string key;
    // Whether the body stays for the user's retry. Of these answers just the invalid_request drops
    // it, since the same body would be refused again.
    bool keepsPending;
  } cases[] = {
      {{{"status", 401}, {"body", {{"status", "error"}}}}, "qel_sign_in", true},
      {{{"status", 409}, {"body", {{"status", "error"}}}}, "qel_check_status", true},
      {{{"status", 500}, {"text", "oops"}}, "qel_unavailable", true},
      {{{"status", 200}, {"body", {{"status", "success"}, {"data", {{"schema", 2}}}}}},
       "qel_unavailable", true},
      {{{"status", 200},
        {"body",
         {{"status", "success"},
          {"data", {{"schema", 1}, {"message", {{"id", "x"}, {"role", "system"}, {"text", ""}}}}}}}},
       "qel_unavailable", true},
      {{{"status", 400}, {"body", {{"status", "error"}, {"error_code", "invalid_request"}}}},
       "qel_invalid_request", false},
  };
  for (const auto& c : cases) {
    // Without the reset, the request kept by the previous case would be sent again in place of
    // "hi".
    controller->resetForTesting();
    backend_->clearLog();
    Json fault = c.fault;
    fault["route"] = "POST /assistant/messages";
    // A fault with no "times" answers one request, so a case does not spill into the next.
    backend_->fault(fault);
    EXPECT_FALSE(send("hi")) << c.fault.dump();
    EXPECT_EQ(error(), c.key) << c.fault.dump();
    EXPECT_EQ(controller->pendingRequest().has_value(), c.keepsPending) << c.fault.dump();
    // The user's line appears together with its answer, so a failed send leaves no half of a pair
    // behind.
    EXPECT_TRUE(controller->messages().empty());
    EXPECT_FALSE(controller->busy());
    // An HTTP error is an answer and ends the attempt. The automatic retries are for connections
    // that were refused.
    EXPECT_EQ(posted("/assistant/messages").size(), 1u) << "no retry: " << c.fault.dump();
  }
  EXPECT_EQ(backend_->lastTo("POST", "/refresh-token"), nullptr) << "a 401 is not refreshed";
}

TEST_F(QelConversation, RefusedCheckoutFieldsAreDroppedForGood) {
  checkout = QelCheckoutContext::resolve(true, "none", false);
  const Json refusal{{"route", "POST /assistant/messages"},
                     {"status", 400},
                     {"body", {{"status", "error"}, {"error_code", "invalid_request"}}}};
  // The fault is used up by the first post, so the repeat without the checkout fields reaches the
  // normal reply.
  backend_->fault(refusal);
  EXPECT_TRUE(send("buy a month"));
  auto sent = posted("/assistant/messages");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("install_channel"));
  EXPECT_FALSE(sent[1].contains("install_channel"));
  EXPECT_FALSE(sent[1].contains("in_app_checkout"));
  // The repeat is the same request, not a new message, so it keeps the id.
  EXPECT_EQ(sent[1]["request_id"], sent[0]["request_id"]);
  EXPECT_EQ(controller->checkoutFieldsAccepted(), false);
  // The refusal is remembered: this message leaves the fields out from the start and needs one
  // post.
  EXPECT_TRUE(send("and another"));
  EXPECT_FALSE(posted("/assistant/messages").back().contains("install_channel"));

  // Refused again without the fields: the request is dropped.
  controller->resetForTesting();
  backend_->clearLog();
  Json twice = refusal;
  // Two refusals cover both the post with the fields and its repeat without them.
  twice["times"] = 2;
  backend_->fault(twice);
  EXPECT_FALSE(send("buy a year"));
  EXPECT_EQ(posted("/assistant/messages").size(), 2u);
  EXPECT_EQ(error(), "qel_invalid_request");
  EXPECT_FALSE(controller->pendingRequest());
}

TEST_F(QelConversation, ARepeatedReplyAddsNothing) {
  // Both replies have the id r-1. The first send adds a user line and an answer; the second adds
  // neither, so two messages remain although both sends succeed.
  script(Json::array({{{"id", "r-1"}, {"text", "first"}}, {{"id", "r-1"}, {"text", "first"}}}));
  EXPECT_TRUE(send("one"));
  EXPECT_TRUE(send("two"));
  EXPECT_EQ(controller->messages().size(), 2u);
}

TEST_F(QelConversation, AnAccountSwitchMidSendDropsTheAnswer) {
  // The stall outlasts the 300 ms timer, so the new sign-in lands while the message is still
  // waiting for its answer.
  backend_->fault({{"route", "POST /assistant/messages"}, {"mode", "stall"}, {"delay_ms", 3000}});
  // The session is fetched before the send, which leaves the timer nothing to do but sign in.
  const Json other = backend_->session();
  QTimer::singleShot(300, [other] { ApiBaseOverride::signIn(other); });
  EXPECT_FALSE(send("hello"));
  EXPECT_TRUE(controller->messages().empty());
  // The failure belongs to the account that was left, so the new one sees no error.
  EXPECT_EQ(error(), "");
  EXPECT_FALSE(controller->busy());
}

// Lines h1 to hN, oldest first. Odd numbers are the user's and even ones the assistant's.
Json history(int count) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i)
    list.push_back({{"id", "h" + std::to_string(i)},
                    {"role", i % 2 ? "user" : "assistant"},
                    {"text", "line " + std::to_string(i)},
                    {"actions", Json::array()}});
  return list;
}

TEST_F(QelConversation, HistoryPagesGoOlderWithoutRepeats) {
  backend_->patchAccount({{"assistant", {{"history", history(60)}}}});
  waitFor(controller->load());
  // A page holds the newest 50 of the 60 lines, h11 to h60. The cursor is the oldest line shown,
  // and the older page ends just before it.
  ASSERT_EQ(controller->messages().size(), 50u);
  EXPECT_EQ(controller->messages().front().id, "h11");
  EXPECT_EQ(controller->nextCursor(), "h11");
  EXPECT_TRUE(controller->historyExportAvailable());
  EXPECT_TRUE(controller->loaded());

  // With true, load fetches the page before the cursor and puts it in front: h1 to h10 take places
  // 0 to 9 and h11 moves to 10.
  waitFor(controller->load(true));
  ASSERT_EQ(controller->messages().size(), 60u);
  EXPECT_EQ(controller->messages().front().id, "h1");
  EXPECT_EQ(controller->messages()[10].id, "h11");
  EXPECT_FALSE(controller->nextCursor());
  backend_->clearLog();
  waitFor(controller->load(true));
  EXPECT_TRUE(paths().empty()) << "no cursor, no request";

  // Export is offered only at the expected address.
  backend_->patchAccount(
      {{"assistant", {{"history", history(2)}, {"history_export_url", "/elsewhere"}}}});
  // A plain load replaces the list: 60 messages become the 2 the backend has now.
  waitFor(controller->load());
  EXPECT_EQ(controller->messages().size(), 2u);
  EXPECT_FALSE(controller->historyExportAvailable());

  // A failed load leaves the messages as they were.
  backend_->fault({{"route", "GET /assistant/history"}, {"status", 503}, {"text", "down"}});
  waitFor(controller->load());
  EXPECT_EQ(controller->messages().size(), 2u);
  EXPECT_EQ(error(), "qel_unavailable");
}

TEST_F(QelConversation, ClearingForgetsAndDoesNotLoadAgain) {
  EXPECT_TRUE(send("hello"));
  // Read before the clear, since the test is about the step of exactly one.
  const int epoch = controller->epoch();
  waitFor(controller->clear());
  EXPECT_TRUE(controller->messages().empty());
  // An emptied conversation still counts as loaded, so its emptiness is not taken for a history
  // yet to be fetched.
  EXPECT_TRUE(controller->loaded());
  EXPECT_EQ(controller->epoch(), epoch + 1);
  EXPECT_NE(backend_->lastTo("DELETE", "/assistant/history"), nullptr);
}

// --- actions

Json orderAction(const std::string& id, Json extra = Json::object()) {
  // The on_confirm part is the backend's script: its result is what a successful confirmation
  // returns.
  Json a{{"id", id},
         {"kind", "order_create"},
         {"title", "One month in Oslo"},
         {"parameters", {{"amount", 5}, {"currency", "USD"}}},
         {"on_confirm", {{"result", {{"payment_url", "https://pay.example/i/1"}}}}}};
  // An extra key replaces the whole top-level value; nested objects are not merged.
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// With confirm set, the action asks for a confirmation and its outcome is not reported to the
// server.
Json deviceAction(const std::string& id, const std::string& kind, bool confirm = false) {
  return {{"id", id}, {"kind", kind}, {"requires_confirmation", confirm}};
}

// Adds what action tests need: proposing actions through a real reply, fake device work and the
// results the backend has received.
class QelActions : public QelConversation {
 protected:
  // Sends a message whose reply proposes these actions; the parsed actions.
  std::vector<QelAction> propose(Json actions) {
    script(Json::array({{{"text", "Here you go"}, {"actions", std::move(actions)}}}));
    EXPECT_TRUE(send("do it"));
    // These are copies from the moment of the reply. They stay pending when the controller settles
    // the action, so passing one again tests the controller's own record and not the card's
    // status.
    return controller->messages().back().actions;
  }
  // Device work that ends at once with the given answer and ignores the check it is handed.
  static QelController::Perform answer(bool ok) {
    return [ok](QelController::Check) -> async::Task<bool> { co_return ok; };
  }
  static bool always() { return true; }
  // Read from the backend's account, so it shows what arrived and in what order, not what the
  // controller believes it sent.
  std::vector<Json> results() {
    return backend_->call("GET", "/_testbed/account")["assistant"]["results"];
  }
};

TEST_F(QelActions, ConfirmationsRepeatTheirIdAndLockWhenUncertain) {
  const QelAction order = propose(Json::array({orderAction("o-1")})).at(0);
  // A 502 does not tell whether the confirmation took effect. The action is therefore locked as
  // uncertain, and the user is told to check its status.
  backend_->fault({{"route", "POST /assistant/actions/{id}/confirm"}, {"status", 502},
                   {"text", "bad gateway"}});
  EXPECT_FALSE(waitFor(controller->act(order)));
  EXPECT_EQ(error(), "qel_check_status");
  EXPECT_TRUE(controller->uncertainActions().contains("o-1"));
  EXPECT_TRUE(controller->uncertainRevisions().contains("o-1"));
  // Kept before the log is cleared, to compare with the confirmation sent after the load.
  const Json firstId = posted("/assistant/actions/o-1/confirm").at(0)["request_id"];
  backend_->clearLog();
  EXPECT_FALSE(waitFor(controller->act(order))) << "locked until a load settles it";
  EXPECT_TRUE(paths().empty());

  waitFor(controller->load());  // the server still shows it pending
  EXPECT_FALSE(controller->uncertainActions().contains("o-1"));
  const auto result = waitFor(controller->act(order));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["payment_url"], "https://pay.example/i/1");
  EXPECT_EQ(controller->actionStates().at("o-1").status, "completed");
  EXPECT_EQ(controller->actionResults().at("o-1")["payment_url"], "https://pay.example/i/1");

  const auto confirms = posted("/assistant/actions/o-1/confirm");
  ASSERT_EQ(confirms.size(), 1u);
  // The second confirmation repeats the first id, so a server that did act on the first can tell
  // it is the same one.
  EXPECT_EQ(confirms[0]["request_id"], firstId);
}

TEST_F(QelActions, TimeOutsLockAConfirmationButNotACancellation) {
  const auto actions = propose(Json::array({orderAction("o-1"), orderAction("o-2")}));
  // Set after the proposal, so the message itself has the normal timeout. The stalls of 2000 ms
  // are well past 400 ms.
  MyAPI::assistantReceiveTimeout = http::Duration(400);
  backend_->fault({{"route", "POST /assistant/actions/{id}/confirm"}, {"mode", "stall"},
                   {"delay_ms", 2000}});
  EXPECT_FALSE(waitFor(controller->act(actions[0])));
  EXPECT_EQ(error(), "qel_check_status");
  EXPECT_TRUE(controller->uncertainActions().contains("o-1"));

  backend_->fault({{"route", "POST /assistant/actions/{id}/cancel"}, {"mode", "stall"},
                   {"delay_ms", 2000}});
  // The second argument makes this a cancellation. When it times out the action stays free to try
  // again, while the confirmation above is locked.
  EXPECT_FALSE(waitFor(controller->act(actions[1], true)));
  EXPECT_EQ(error(), "qel_unavailable");
  EXPECT_FALSE(controller->uncertainActions().contains("o-2"));
}

TEST_F(QelActions, ExpiredAndSettledActionsAreNotSent) {
  const auto actions =
      propose(Json::array({orderAction("late", {{"expires_in", -5}}), orderAction("ok")}));
  EXPECT_FALSE(actions[0].isPending());
  backend_->clearLog();
  // An expiry of minus 5 seconds is already past when the reply is parsed, so nothing goes to the
  // backend.
  EXPECT_FALSE(waitFor(controller->act(actions[0])));
  EXPECT_TRUE(paths().empty());

  const auto cancelled = waitFor(controller->act(actions[1], true));
  ASSERT_TRUE(cancelled);
  // A cancellation succeeds with an empty object, which is not the same as the missing value of a
  // failure.
  EXPECT_TRUE(cancelled->empty());
  EXPECT_EQ(controller->actionStates().at("ok").status, "cancelled");
  EXPECT_EQ(posted("/assistant/actions/ok/cancel").at(0), Json::object());
  // Settled here: the card's copy is no longer pending.
  EXPECT_FALSE(waitFor(controller->act(controller->actionStates().at("ok"))));
}

TEST_F(QelActions, DeviceResultsCarryOnlyWellFormedCodes) {
  const auto actions = propose(Json::array(
      {deviceAction("c-1", "app_vpn_connect"), deviceAction("c-2", "app_vpn_connect"),
       deviceAction("c-3", "app_vpn_disconnect"), deviceAction("c-4", "app_vpn_connect"),
       deviceAction("c-5", "app_vpn_connect", true)}));
  // Each action takes its own path: c-1 succeeds, c-2 fails with a good code, c-3 with a hyphen in
  // it, c-4 with one of 65 characters, and c-5 needs a confirmation.
  ASSERT_EQ(actions.size(), 5u);
  auto key = [](std::string k) {
    return [k]() -> std::optional<std::string> { return k; };
  };
  EXPECT_TRUE(waitFor(controller->actLocal(actions[0], answer(true), always)));
  EXPECT_FALSE(
      waitFor(controller->actLocal(actions[1], answer(false), always, key("qel_protocol_unavailable"))));
  EXPECT_EQ(error(), "qel_protocol_unavailable");
  EXPECT_FALSE(waitFor(controller->actLocal(actions[2], answer(false), always, key("bad-key"))));
  EXPECT_FALSE(
      waitFor(controller->actLocal(actions[3], answer(false), always, key(std::string(65, 'k')))));
  // Asked for a confirmation: it completes here but reports nothing.
  EXPECT_TRUE(waitFor(controller->actLocal(actions[4], answer(true), always)));
  EXPECT_EQ(controller->actionStates().at("c-5").status, "completed");
  // Results are queued first, so the queue is flushed before the backend is asked what it
  // received.
  waitFor(controller->flushLocalResults());

  const std::vector<Json> sent = results();
  // Four of five: c-5 is missing. For c-3 and c-4 the failure is still reported, without the
  // malformed code.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (Json{{"action_id", "c-1"}, {"body", {{"status", "completed"}}}}));
  EXPECT_EQ(sent[1]["body"],
            (Json{{"status", "failed"}, {"error_code", "qel_protocol_unavailable"}}));
  EXPECT_EQ(sent[2]["body"], (Json{{"status", "failed"}}));
  EXPECT_EQ(sent[3]["body"], (Json{{"status", "failed"}}));
  EXPECT_TRUE(controller->queuedResults().empty());

  // Done is done: a completed action does not run again.
  EXPECT_FALSE(waitFor(controller->actLocal(actions[0], answer(true), always)));
}

TEST_F(QelActions, AThrowingOrStaleRunFailsWithoutTouchingNewerState) {
  const auto actions = propose(Json::array(
      {deviceAction("t-1", "app_vpn_connect"), deviceAction("t-2", "app_vpn_disconnect")}));
  // The co_return after the throw makes this lambda a coroutine, so the exception comes out when
  // the task is awaited and not at the call.
  auto throws = [](QelController::Check) -> async::Task<bool> {
    throw std::runtime_error("engine gone");
    co_return true;
  };
  bool askedForKey = false;
  EXPECT_FALSE(waitFor(controller->actLocal(actions[0], throws, always, [&] {
    askedForKey = true;
    return std::optional<std::string>("qel_other");
  })));
  // The key callback explains an answer of false. After an exception the general key is used and
  // the callback is not asked.
  EXPECT_FALSE(askedForKey);
  EXPECT_EQ(error(), "qel_vpn_action_failed");
  EXPECT_EQ(controller->actionStates().at("t-1").status, "failed");

  // The origin goes away while the device works: nothing is recorded.
  bool origin = true;
  // The work succeeds, but the origin check fails afterwards. The success is then dropped: no
  // state, no queued result, and busy is released.
  auto leaves = [&origin](QelController::Check) -> async::Task<bool> {
    origin = false;
    co_return true;
  };
  EXPECT_FALSE(waitFor(controller->actLocal(actions[1], leaves, [&origin] { return origin; })));
  EXPECT_FALSE(controller->actionStates().contains("t-2"));
  EXPECT_FALSE(controller->busy());
  waitFor(controller->flushLocalResults());
  // The one result is the failure of t-1.
  EXPECT_EQ(results().size(), 1u);
}

TEST_F(QelActions, QueuedResultsGoOutInOrderBeforeTheNextMessage) {
  const auto actions = propose(Json::array({deviceAction("gone", "app_vpn_connect"),
                                            deviceAction("d-2", "app_vpn_disconnect")}));
  // Pointed away before the actions run, so both results have to stay in the queue.
  pointAt(refusingBase());
  EXPECT_TRUE(waitFor(controller->actLocal(actions[0], answer(true), always)));
  EXPECT_TRUE(waitFor(controller->actLocal(actions[1], answer(true), always)));
  waitFor(controller->flushLocalResults());
  ASSERT_EQ(controller->queuedResults().size(), 2u) << "kept while the backend is down";

  // The backend forgot the first action (404): it is dropped and the second still goes.
  Json state = backend_->call("GET", "/_testbed/account")["assistant"];
  // The testbed calls go to the backend directly and work while the app points at the refusing
  // port.
  state["actions"].erase("gone");
  backend_->patchAccount({{"assistant", state}});
  // Cleared so that the order below covers just what the send causes.
  backend_->clearLog();
  pointAt(backend_->base());
  // The send empties the queue first, so the server knows what the device did before it answers
  // the message.
  EXPECT_TRUE(send("what now"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /assistant/actions/gone/result",
                                               "POST /assistant/actions/d-2/result",
                                               "POST /assistant/messages"}));
  EXPECT_TRUE(controller->queuedResults().empty());
}

TEST_F(QelActions, RefusalsEvictAResultAndOtherFailuresKeepIt) {
  const auto actions = propose(Json::array({deviceAction("e-1", "app_vpn_connect")}));
  // A refusal that a repeat would not change evicts the result; a missing sign-in, a rate limit or
  // a server error may pass, so the result is kept.
  const struct {
    int status;
    bool evicted;
  } cases[] = {{400, true}, {404, true}, {409, true}, {410, true},
               {401, false}, {429, false}, {500, false}, {503, false}};
  // The evicting cases come first for a reason: a kept result stays queued, and a case after it
  // would not start with an empty queue.
  for (const auto& c : cases) {
    backend_->fault({{"route", "POST /assistant/actions/{id}/result"},
                     {"status", c.status},
                     {"body", {{"status", "error"}}}});
    // Queues a completed result without running anything, and does so again for an action already
    // completed.
    controller->completeLocal(actions[0]);
    waitFor(controller->flushLocalResults());
    EXPECT_EQ(controller->queuedResults().empty(), c.evicted) << c.status;
  }
}

TEST_F(QelActions, AnAccountChangeEmptiesTheQueue) {
  const auto actions = propose(Json::array({deviceAction("a-1", "app_vpn_connect")}));
  pointAt(refusingBase());
  EXPECT_TRUE(waitFor(controller->actLocal(actions[0], answer(true), always)));
  waitFor(controller->flushLocalResults());
  ASSERT_EQ(controller->queuedResults().size(), 1u);
  // The queued result belongs to the former sign-in and must not be reported under the new one.
  ApiBaseOverride::signIn(backend_->session());
  pointAt(backend_->base());
  backend_->clearLog();
  // A stale result is dropped by the next flush, unsent; a reset drops the rest at once.
  waitFor(controller->flushLocalResults());
  EXPECT_TRUE(controller->queuedResults().empty());
  EXPECT_TRUE(paths().empty());

  pointAt(refusingBase());
  controller->completeLocal(actions[0]);
  ASSERT_EQ(controller->queuedResults().size(), 1u);
  // The queue is checked right after this call with no flush between, so the reset itself has to
  // empty it.
  controller->reset();
  EXPECT_TRUE(controller->queuedResults().empty());
  pointAt(backend_->base());
  waitFor(controller->flushLocalResults());
  EXPECT_TRUE(results().empty());
}

}  // namespace
}  // namespace tolvan::app
