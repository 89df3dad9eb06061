// The protocols-and-ports screens' state against the testbed backend: the
// page's load, rollout and reconnect on a driven clock, the review's request
// and refusals, the entry's line, the edit sheet's checks and fixes, and the
// core protocol's detail page with its port choice and override.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/features/network/tolvan_awg_params_page.h"
#include "app/features/protocol_ports/port_edit_sheet.h"
#include "app/features/protocol_ports/protocol_detail_page.h"
#include "app/features/protocol_ports/protocol_ports_entry.h"
#include "app/features/protocol_ports/protocol_ports_page.h"
#include "app/features/protocol_ports/protocol_ports_strings.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using models::PortPlan;
using models::ProtocolKind;
using services::MyAPI;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

// Drives the real models and MyAPI calls against one testbed backend, while recorders stand in for
// waiting, reconnecting and dropping the cache. A plan is read from the server, edited as a copy
// and sent back in a PUT; the page then follows the rollout and reconnects once the change is
// live. Tests judge this by the backend's request log, the recorded events and the captured calls.
// The backend and several static stores outlive a single test, so SetUp puts them back. This id
// also appears literally in request paths and preference keys.
const QString kService = QStringLiteral("101");

class ProtocolPortsRoad : public ::testing::Test {
 protected:
  // PortEditSheet inherits these two functions, so its suite builds and deletes a backend of its
  // own through the same static pointer.
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    ApiBaseOverride::signIn(backend_->session());
    // Every service starts from the backend's default plan and rollout.
    backend_->patchAccount({{"protocol_ports", Json::object()},
                            {"protocol_ports_rollout", Json::object()}});
    backend_->clearLog();
    backend_->clearFaults();
    tolvan::testing::clearRecordedEvents();
    // This set and the port choices below live outside any page object, so an entry left by one
    // test would be seen by the next page for the same service.
    ProtocolPortsPageModel::confirming().clear();
    MyAPI::setOrvixPortOverride(kService, std::nullopt);
    waitFor(MyAPI::setOrvixPortDistribution(kService, MyAPI::kDefaultOrvixFallbackPorts, false));
  }
  // The override goes first, while the temporary directory and the backend it was built on still
  // exist.
  void TearDown() override { api.reset(); }

  void rollout(const Json& knobs) { backend_->patchAccount({{"protocol_ports_rollout", knobs}}); }

  // The app's operations with the waits and the reconnects recorded.
  ProtocolPortsOps ops() {
    ProtocolPortsOps o = ProtocolPortsOps::real();
    // Records the requested wait and returns without spending time. The hook runs in between,
    // which is where a test can look at the page in the middle of polling.
    o.sleep = [this](std::chrono::milliseconds d) -> async::Task<> {
      sleeps.push_back(d);
      if (onSleep) onSleep();
      co_return;
    };
    // Reports success without connecting. Id, attempts and delay are kept so that tests can check
    // the retry settings the page asked for.
    o.reconnect = [this](std::string id, ReconnectOptions options) -> async::Task<bool> {
      reconnects.push_back({id, options.maxAttempts, options.retryDelay});
      co_return true;
    };
    o.dropCache = [this](std::string id) -> async::Task<> {
      drops.push_back(id);
      co_return;
    };
    return o;
  }

  // A change put on the server so that its rollout runs.
  void startRollout(int polls, bool slow = false) {
    // The knobs are set before the PUT, so the rollout that the PUT starts runs under them. The
    // number of polls says how long the server goes on answering that it is applying.
    rollout({{"polls", polls}, {"slow", slow}});
    const auto put = waitFor(MyAPI::updateProtocolPorts(kService, {{"vless:0", 8443}}));
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_TRUE(put.isSuccess()) << put.message->toStdString();
  }

  std::vector<Json> logged(const std::string& method, const std::string& path) {
    std::vector<Json> out;
    for (const auto& e : backend_->log())
      if (e["path"] == path && e["method"] == method) out.push_back(e);
    return out;
  }

  // This goes through the API and therefore lands in the request log. Tests that count requests
  // clear the log afterwards.
  static PortPlan serverPlan() {
    const auto state = waitFor(MyAPI::getProtocolPorts(kService));
    EXPECT_TRUE(state.isSuccess());
    return state.data ? state.data->plan : PortPlan{};
  }

  struct Reconnect {
    std::string id;
    int attempts;
    std::chrono::milliseconds delay;
  };
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<Reconnect> reconnects;
  std::vector<std::string> drops;
  std::function<void()> onSleep;
  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

TEST_F(ProtocolPortsRoad, ALoadThatFindsARolloutPollsUntilTheChangeIsLiveThenReconnectsOnce) {
  startRollout(4);
  ProtocolPortsPageModel page(kService, QStringLiteral("Frankfurt"), ops());
  std::vector<double> progress;
  // The hook is the one place where the test gets control while loadNow is still running.
  onSleep = [&] { progress.push_back(page.progress()); };
  waitFor(page.loadNow());
  EXPECT_EQ(page.status(), ApplyStatus::done);
  // The load saw the first applying answer; three more polls answered applying, the fourth live.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, 3s));
  EXPECT_EQ(progress, std::vector<double>(4, 0.06));
  EXPECT_EQ(drops, std::vector<std::string>{"101"});
  ASSERT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(reconnects[0].attempts, 3);
  EXPECT_EQ(reconnects[0].delay, 2s);
  EXPECT_TRUE(page.reconnected());
  // The page gives up its claim on the service at the end, so a later rollout can be followed
  // again.
  EXPECT_TRUE(ProtocolPortsPageModel::confirming().empty());
}

TEST_F(ProtocolPortsRoad, SixtyPollsOrAnInactiveChangeEndSlowAndCheckingAgainReloads) {
  // A hundred applying answers outlast the page's limit of sixty polls, so the page stops before
  // the change goes live.
  startRollout(100);
  ProtocolPortsPageModel page(kService, QString(), ops());
  double highest = 0;
  // Tracks the highest value seen during the waits, so that a bar running past 0.95 and falling
  // back would be noticed too.
  onSleep = [&] { highest = std::max(highest, page.progress()); };
  waitFor(page.loadNow());
  EXPECT_EQ(page.status(), ApplyStatus::slow);
  EXPECT_EQ(sleeps.size(), 60u);
  EXPECT_EQ(page.attempt(), 60);
  EXPECT_DOUBLE_EQ(page.progress(), 0.95);
  EXPECT_LE(highest, 0.95);
  EXPECT_TRUE(reconnects.empty());
  EXPECT_TRUE(ProtocolPortsPageModel::confirming().empty());

  // The same service rolled out but never became active.
  backend_->patchAccount({{"protocol_ports", Json::object()}});
  // One applying answer, then an answer that the change is finished but not active: a single wait,
  // the slow status and no reconnect.
  startRollout(1, true);
  sleeps.clear();
  ProtocolPortsPageModel inactive(kService, QString(), ops());
  waitFor(inactive.loadNow());
  EXPECT_EQ(inactive.status(), ApplyStatus::slow);
  EXPECT_EQ(sleeps.size(), 1u);
  // "ports-check-again" loads again: the server now answers active false at once.
  waitFor(inactive.loadNow());
  EXPECT_EQ(inactive.status(), ApplyStatus::slow);
  EXPECT_TRUE(reconnects.empty());
}

TEST_F(ProtocolPortsRoad, TwoPagesFollowingOneRolloutReconnectOnlyByTheOwner) {
  startRollout(3);
  // Both pages are polling before either one sees the change live.
  std::vector<std::shared_ptr<async::Completer<>>> held;
  bool released = false;
  ProtocolPortsOps gated = ops();
  // The first page to wait is held until the second waits as well. Without this the first could
  // finish before the second had seen the rollout, and the ownership rule would not be tested.
  gated.sleep = [&](std::chrono::milliseconds) -> async::Task<> {
    if (released) co_return;
    auto gate = async::Completer<>::create();
    held.push_back(gate);
    if (held.size() == 2) {
      released = true;
      // The second caller releases both gates, its own included, before it reaches the await
      // below.
      for (auto& g : held) g->complete();
    }
    co_await *gate;
  };
  ProtocolPortsPageModel first(kService, QString(), gated);
  ProtocolPortsPageModel second(kService, QString(), gated);
  // Both loads are started before either is waited for. Waiting for the first alone would hang,
  // because its gate opens only when the second page polls.
  auto a = first.loadNow();
  auto b = second.loadNow();
  waitFor(std::move(a));
  waitFor(std::move(b));
  EXPECT_EQ(first.status(), ApplyStatus::done);
  EXPECT_EQ(second.status(), ApplyStatus::done);
  EXPECT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(drops.size(), 1u);
  // One of the two reports the reconnect, and the test leaves open which one.
  EXPECT_NE(first.reconnected(), second.reconnected());
}

TEST_F(ProtocolPortsRoad, ReviewSendsTheChangeBodyAndAnAnswerNotApplyingIsDoneAtOnce) {
  // With no polls the answer to the PUT already says that nothing is being applied.
  rollout({{"polls", 0}});
  std::shared_ptr<ReviewSheetModel> shown;
  const PortPlan server = serverPlan();
  // Each apply gives a new plan, so the calls chain and the server's plan stays as it was. Slot 0
  // of vless moves, and slot 1 of orvix is its extra port, which makes two changes.
  const PortPlan edited = server.apply(ProtocolKind::vless, 0, 8443).apply(ProtocolKind::orvix, 1, 30000);
  ProtocolPortsPageModel page(
      kService, QString(), ops(),
      [&](std::shared_ptr<ReviewSheetModel> sheet)
          -> async::Task<std::optional<models::ProtocolPortsState>> {
        shown = sheet;
        // Stands in for the user: the sheet is confirmed at once, and the state carried by its
        // closed signal becomes the sheet's answer to the page.
        std::optional<models::ProtocolPortsState> result;
        QObject::connect(sheet.get(), &ReviewSheetModel::closed,
                         [&result](const std::optional<models::ProtocolPortsState>& s) { result = s; });
        co_await sheet->applyNow();
        co_return result;
      },
      [&](ProtocolDetailArgs) -> async::Task<std::optional<PortPlan>> { co_return edited; });
  waitFor(page.loadNow());
  EXPECT_EQ(page.pendingCount(), 0);
  // The detail page is replaced by a function returning the edited plan, so opening it is enough
  // to take the pending count from 0 to 2.
  waitFor(page.openProtocolNow(ProtocolKind::vless));
  EXPECT_EQ(page.pendingCount(), 2);
  // Cleared after the loads, so the log holds just what the review sends.
  backend_->clearLog();
  waitFor(page.reviewNow());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->count(), 2);

  const auto puts = logged("PUT", "/services/101/protocol-ports");
  ASSERT_EQ(puts.size(), 1u);
  // Both sides are parsed, so spacing does not matter, but with ordered JSON the order of keys
  // does.
  EXPECT_EQ(Json::parse(puts[0]["body"].get<std::string>()),
            Json({{"ports", Json(models::protocolPortsBody(edited, server))}}));
  EXPECT_EQ(puts[0]["headers"]["x-tolvan-capabilities"], "orvix_extra_port");
  // Straight to done: no poll, the page owns the reconnect.
  EXPECT_EQ(page.status(), ApplyStatus::done);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(reconnects.size(), 1u);
  EXPECT_EQ(page.serverPlan()->of(ProtocolKind::orvix).slots.size(), 2u);
  // Applying the plan also stores its extra orvix port as the override for this service.
  EXPECT_EQ(MyAPI::getOrvixPortOverride(kService), QStringLiteral("30000"));
  bool applied = false;
  for (const auto& e : testing::recordedEvents()) {
    if (e.name != "vpn_protocol_ports_applied") continue;
    applied = true;
    EXPECT_EQ(e.properties["ok"], true);
    EXPECT_EQ(e.properties["changes"], 2);
    EXPECT_EQ(e.properties["service_id"], "101");
  }
  // Without this flag the loop would pass silently when no such event was recorded.
  EXPECT_TRUE(applied);
}

TEST_F(ProtocolPortsRoad, EachRefusalShowsItsTextsAndKeepsTheSheetAndBothPlans) {
  using K = ProtocolKind;
  const PortPlan server = serverPlan();
  struct Case {
    const char* what;
    PortPlan edited;
    // Runs after the plan is loaded and edited, just before the review. An empty function means
    // the edit alone provokes the refusal.
    std::function<void()> prepare;
    QString code;
    QString title;
    QString body;
  };
  const auto t = [](const char* key, QVariantMap args = {}) { return app::tr(QString::fromLatin1(key), args); };
  const QString errTitle = t("ports_err_title");
  // The first four refusals come from the testbed judging the port itself. The next two are
  // injected answers to the PUT, and the last two come from the state of the backend's rollout.
  const std::vector<Case> cases{
      {"conflict", server.apply(K::vless, 0, 2053), {}, "port_conflict", errTitle,
       t("ports_err_conflict", {{"name", "VLESS"}, {"other", "VLESS 2.0"}, {"service", ""}})},
      {"fallback", server.apply(K::tolvan, 0, 51830), {}, "port_conflict", errTitle,
       t("ports_err_fallback", {{"name", "Tolvan"}, {"other", "WireGuard"}, {"service", ""}})},
      {"reserved by a service", server.apply(K::vless, 0, 444), {}, "port_reserved", errTitle,
       t("ports_err_reserved_service", {{"name", "VLESS"}, {"other", ""}, {"service", "openconnect"}})},
      {"range", server.apply(K::vless, 0, 70000), {}, "port_range", errTitle,
       t("ports_err_range", {{"name", "VLESS"}, {"other", ""}, {"service", ""}})},
      {"fixed", server.apply(K::vless, 0, 8443),
       [] {
         // The details name ikev2:0 although the edit was on vless, and the expected text says
         // IKEv2: the name is taken from the answer, not from the edit.
         backend_->fault({{"route", "PUT /services/{id}/protocol-ports"}, {"status", 422},
                          {"body", {{"status", "error"}, {"message", "fixed"}, {"error_code", "port_fixed"},
                                    {"details", {{"key", "ikev2:0"}}}}}});
       },
       "port_fixed", errTitle, t("ports_err_fixed", {{"name", "IKEv2"}, {"other", ""}, {"service", ""}})},
      {"invalid key", server.apply(K::vless, 0, 8443),
       [] {
         // This answer has neither message nor details, so the text has to come from the error
         // code alone.
         backend_->fault({{"route", "PUT /services/{id}/protocol-ports"}, {"status", 422},
                          {"body", {{"status", "error"}, {"error_code", "invalid_port_key"}}}});
       },
       "invalid_port_key", errTitle, t("ports_err_invalid_key")},
      {"a rollout running", server.apply(K::vless, 0, 8443),
       [] { (void)waitFor(MyAPI::updateProtocolPorts(kService, {{"wireguard:0", 51822}})); },
       "operation_running", t("ports_err_busy_title"), t("ports_err_operation_running")},
      {"unavailable", server.apply(K::vless, 0, 8443),
       [] { backend_->patchAccount({{"protocol_ports_rollout", {{"unavailable", true}}}}); },
       "protocol_ports_unavailable", t("ports_unavailable_title"), t("ports_unavailable")},
  };
  for (const Case& c : cases) {
    // The cases share the service, so the plan and the rollout left by the previous one are put
    // back first.
    backend_->patchAccount({{"protocol_ports", Json::object()}, {"protocol_ports_rollout", Json::object()}});
    tolvan::testing::clearRecordedEvents();
    std::optional<QVariantMap> error;
    bool closed = false;
    ProtocolPortsPageModel page(
        kService, QString(), ops(),
        [&](std::shared_ptr<ReviewSheetModel> sheet)
            -> async::Task<std::optional<models::ProtocolPortsState>> {
          QObject::connect(sheet.get(), &ReviewSheetModel::closed, [&closed] { closed = true; });
          co_await sheet->applyNow();
          // Read after the attempt has finished. Returning no state tells the page that nothing
          // was applied, as when the sheet is dismissed.
          error = sheet->error();
          co_return std::nullopt;
        },
        [&](ProtocolDetailArgs) -> async::Task<std::optional<PortPlan>> { co_return c.edited; });
    waitFor(page.loadNow());
    waitFor(page.openProtocolNow(K::vless));
    // Any earlier and the load would be affected: a running rollout would send the page into
    // polling, and an unavailable service would fail the load.
    if (c.prepare) c.prepare();
    waitFor(page.reviewNow());
    ASSERT_TRUE(error) << c.what;
    EXPECT_FALSE(closed) << c.what;
    EXPECT_EQ((*error)["title"].toString(), c.title) << c.what;
    EXPECT_EQ((*error)["body"].toString(), c.body) << c.what;
    // A refusal loses nothing: the edit is kept, the server's plan is not replaced by it and the
    // page is idle, so the user can correct the port and try again.
    EXPECT_EQ(*page.editedPlan(), c.edited) << c.what;
    EXPECT_EQ(*page.serverPlan(), server) << c.what;
    EXPECT_EQ(page.status(), ApplyStatus::idle) << c.what;
    bool sent = false;
    for (const auto& e : testing::recordedEvents()) {
      if (e.name != "vpn_protocol_ports_applied") continue;
      sent = true;
      EXPECT_EQ(e.properties["ok"], false) << c.what;
      EXPECT_EQ(e.properties["error"], c.code.toStdString()) << c.what;
    }
    EXPECT_TRUE(sent) << c.what;
  }
}

TEST_F(ProtocolPortsRoad, ReviewAndFailureTextsFallBackToTheMessage) {
  // The other slot is named bogus:1, which is no known protocol, so the conflict text cannot be
  // built and the server's plain message is shown instead.
  auto failure = PortsResult::failure(QStringLiteral("plain"), {}, QStringLiteral("port_conflict"),
                                      nlohmann::json{{"error_code", "port_conflict"}, {"key", "vless:0"},
                                                     {"other", "bogus:1"}});
  EXPECT_EQ(protocolPortsFailureText(failure).body, QStringLiteral("plain"));
  EXPECT_FALSE(protocolPortsFailureText(failure).waiting);
  // A known protocol gets its display name, an unknown one is passed through unchanged, and no
  // value gives an empty label.
  EXPECT_EQ(protocolPortsServiceLabel(std::string("vlessXhttp")), QStringLiteral("VLESS 2.0"));
  EXPECT_EQ(protocolPortsServiceLabel(std::string("socks5")), QStringLiteral("socks5"));
  EXPECT_EQ(protocolPortsServiceLabel(std::nullopt), QString());
}

TEST_F(ProtocolPortsRoad, AServerPlanWithoutTheCoreProtocolClearsTheOverride) {
  Json plan{{"protocols", Json::array({{{"protocol", "vless"},
                                        {"slots", Json::array({{{"port", 443}, {"protos", "tcp"}}})}}})}};
  backend_->patchAccount({{"protocol_ports", {{"101", plan}}}});
  // Set before the load so that there is something to clear. The plan above has no orvix slot, so
  // the stored port would belong to nothing.
  MyAPI::setOrvixPortOverride(kService, QStringLiteral("30000"));
  ProtocolPortsPageModel page(kService, QString(), ops());
  waitFor(page.loadNow());
  EXPECT_TRUE(page.loaded());
  EXPECT_EQ(MyAPI::getOrvixPortOverride(kService), std::nullopt);
  EXPECT_EQ(page.recommended().size(), 1);
}

TEST_F(ProtocolPortsRoad, TheEntryTellsApplyingCustomOrDefaultAndKeepsItsLineOnAFailedLoad) {
  models::ActiveService service =
      *models::ActiveService::fromJson({{"id", "101"}, {"location", "Frankfurt"}, {"ipv4", ""}});
  int opened = 0;
  ProtocolPortsEntryModel entry(
      service, [](QString id) { return MyAPI::getProtocolPorts(std::move(id)); },
      [&](QString, QString label) -> async::Task<> {
        // Counting the calls shows that the page was really opened. The label is the bare location
        // because the service has no address yet.
        ++opened;
        EXPECT_EQ(label, QStringLiteral("Frankfurt"));
        co_return;
      });
  EXPECT_EQ(entry.state(), QString());
  waitFor(entry.loadNow());
  EXPECT_EQ(entry.state(), QStringLiteral("default"));
  // A custom slot of a protocol that is not offered does not count.
  Json plans = {{"101",
                 {{"protocols", Json::array({{{"protocol", "lightway"},
                                              {"offered", false},
                                              {"slots", Json::array({{{"port", 9000}, {"protos", "udp"}}})},
                                              {"defaults", Json::array({{{"port", 8853}, {"protos", "udp"}}})}},
                                             {{"protocol", "vless"},
                                              {"slots", Json::array({{{"port", 8443}, {"protos", "tcp"}}})},
                                              {"defaults", Json::array({{{"port", 443}, {"protos", "tcp"}}})}}})}}}};
  backend_->patchAccount({{"protocol_ports", plans}});
  // No separate load follows: once the opened page returns, the entry fetches again and picks up
  // the custom port by itself.
  waitFor(entry.openNow());
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(entry.state(), QStringLiteral("custom"));
  EXPECT_EQ(entry.line(), app::tr(QStringLiteral("ports_entry_custom"), {{"n", 1}}));
  startRollout(2);
  // The entry reports the rollout it finds and does not wait for its end, unlike the page.
  waitFor(entry.loadNow());
  EXPECT_EQ(entry.state(), QStringLiteral("applying"));
  // The next load fails, and the entry keeps what it last knew instead of going blank or back to
  // default.
  rollout({{"unavailable", true}});
  waitFor(entry.loadNow());
  EXPECT_EQ(entry.state(), QStringLiteral("applying"));

  service.ipv4 = "198.51.100.7";
  // Built without a loader, so this model is good for reading its label and nothing that fetches.
  ProtocolPortsEntryModel withAddress(service, {});
  EXPECT_EQ(withAddress.locationLabel(), QStringLiteral("Frankfurt · 198.51.100.7"));
}

// The sheet over the backend's default plan.
class PortEditSheet : public ProtocolPortsRoad {};

TEST_F(PortEditSheet, DoneIsEnabledExactlyWhenTheMoveCanBeSaved) {
  const PortPlan plan = serverPlan();
  PortEditSheetModel sheet(plan, ProtocolKind::vless, 0);
  EXPECT_EQ(sheet.text(), QStringLiteral("443"));
  // Opening on the current port is not a change, so there is nothing to save yet.
  EXPECT_EQ(sheet.stateName(), QStringLiteral("unchanged"));
  EXPECT_FALSE(sheet.canSave());
  struct Case {
    const char* text;
    const char* state;
    bool canSave;
    QString title;
  };
  const auto t = [](const char* key, QVariantMap args = {}) { return app::tr(QString::fromLatin1(key), args); };
  // No text is simply no port, while 70000 lies above the highest port, 65535. Leading zeros are
  // dropped, so 08443 counts as 8443. An empty title skips the check of the notice.
  const std::vector<Case> cases{
      {"", "none", false, {}},
      {"53", "refused", false, t("ports_refuse_dns")},
      {"22", "refused", false, t("ports_refuse_ssh")},
      {"444", "refused", false, t("ports_refuse_service", {{"port", "444"}, {"service", "openconnect"}})},
      {"70000", "refused", false, t("ports_refuse_range")},
      {"08443", "free", true, t("ports_st_free")},
      {"2053", "conflict", false, {}},
  };
  for (const Case& c : cases) {
    // The same sheet is used throughout, so a result left over from the previous text would show
    // up here.
    sheet.setText(QString::fromLatin1(c.text));
    EXPECT_EQ(sheet.stateName(), QString::fromLatin1(c.state)) << c.text;
    EXPECT_EQ(sheet.canSave(), c.canSave) << c.text;
    if (!c.title.isEmpty()) {
      EXPECT_EQ(sheet.notice()["title"].toString(), c.title) << c.text;
    }
  }
  // 08443 reads as the chip 8443 and saves 8443.
  sheet.setText(QStringLiteral("08443"));
  std::optional<PortPlan> result;
  QObject::connect(&sheet, &PortEditSheetModel::closed, [&](const std::optional<PortPlan>& p) { result = p; });
  // Closing hands over a whole plan with the move applied, not just the port number.
  sheet.done();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->of(ProtocolKind::vless).slots[0].port, 8443);
}

TEST_F(PortEditSheet, AConflictOffersItsFixesAndANewDigitClearsTheChosenOne) {
  const PortPlan plan = serverPlan();
  // vless 443 moved onto vlessXhttp's 2053.
  PortEditSheetModel sheet(plan, ProtocolKind::vless, 0);
  sheet.setText(QStringLiteral("2053"));
  ASSERT_EQ(sheet.stateName(), QStringLiteral("conflict"));
  const auto keys = [&] {
    QStringList out;
    for (const QVariant& o : sheet.conflict()["options"].toList()) out << o.toMap()["key"].toString();
    // The suggested other port is held next to the list of options and not in it, so it is added
    // by hand to compare the complete offer.
    if (sheet.conflict().contains("other")) out << QStringLiteral("other");
    return out;
  };
  EXPECT_EQ(keys(), (QStringList{"swap", "moveOther", "manual", "other"}));
  // Choosing a fix turns the conflict into a move that can be saved, since both slots then have a
  // place.
  sheet.chooseFix(QStringLiteral("swap"));
  EXPECT_TRUE(sheet.canSave());
  // 20530 is a different port and the chosen swap no longer applies. Typing 2053 again brings the
  // conflict back but not the choice, so a fix is never carried over unseen.
  sheet.setText(QStringLiteral("20530"));
  EXPECT_EQ(sheet.fixName(), QString());
  sheet.setText(QStringLiteral("2053"));
  EXPECT_FALSE(sheet.canSave()) << "a conflict without a fix";

  // Choosing to enter a port by hand is not enough; saving waits until the other slot has a port
  // that fits.
  sheet.chooseFix(QStringLiteral("manual"));
  EXPECT_FALSE(sheet.canSave());
  sheet.setManualText(QStringLiteral("443"));  // where vless is no more
  EXPECT_TRUE(sheet.canSave());
  sheet.setManualText(QStringLiteral("1194"));
  EXPECT_FALSE(sheet.canSave()) << "openvpn holds TCP 1194";
}

TEST_F(PortEditSheet, ManualFixIsFreeOnlyWhereTheOtherSlotFitsAndDismissingGivesNothing) {
  const PortPlan plan = serverPlan();
  PortEditSheetModel sheet(plan, ProtocolKind::vless, 0);
  sheet.setText(QStringLiteral("2053"));
  sheet.chooseFix(QStringLiteral("manual"));
  sheet.setManualText(QStringLiteral("8388"));  // shadowsocks holds TCP 8388
  EXPECT_FALSE(sheet.canSave());
  EXPECT_EQ(sheet.conflict()["manualTone"].toString(), QStringLiteral("warning"));
  sheet.setManualText(QStringLiteral("30000"));
  EXPECT_TRUE(sheet.canSave());
  // Starts out filled, so the empty value below proves that the signal came and carried no plan.
  std::optional<PortPlan> result = plan;
  int closes = 0;
  QObject::connect(&sheet, &PortEditSheetModel::closed, [&](const std::optional<PortPlan>& p) {
    result = p;
    ++closes;
  });
  sheet.dismiss();
  EXPECT_EQ(result, std::nullopt);
  // After dismissing, a second closing action must not emit again, or the opener would get two
  // answers.
  sheet.done();
  EXPECT_EQ(closes, 1);

  // The core protocol's extra port at 443 (vless's TCP port): no swap, and the other
  // port is the first free TCP candidate clear of vless moved to 8443.
  PortEditSheetModel extra(plan, ProtocolKind::orvix, 1);
  // The default plan has no slot 1 for orvix, so the sheet starts without a port.
  EXPECT_EQ(extra.text(), QString());
  extra.setText(QStringLiteral("443"));
  ASSERT_EQ(extra.stateName(), QStringLiteral("conflict"));
  QStringList keys;
  int other = 0;
  for (const QVariant& o : extra.conflict()["options"].toList()) keys << o.toMap()["key"].toString();
  if (extra.conflict().contains("other")) {
    keys << QStringLiteral("other");
    other = extra.conflict()["other"].toMap()["port"].toInt();
  }
  // A swap needs a current port to hand over in exchange, and a port that is only being added has
  // none.
  EXPECT_EQ(keys, (QStringList{"moveOther", "manual", "other"}));
  EXPECT_EQ(other, 2083);
}

TEST_F(ProtocolPortsRoad, TheCoreDetailPageStoresThePortChoiceAndSetsTheExtraPortOverride) {
  const PortPlan plan = serverPlan();
  std::optional<PortPlan> sheetAnswer;
  ProtocolDetailPageModel page({ProtocolKind::orvix, plan, kService, true}, ops(),
                               [&](PortPlan, ProtocolKind, size_t) -> async::Task<std::optional<PortPlan>> {
                                 co_return sheetAnswer;
                               });
  page.start();
  const auto prefs = [] { return waitFor(SharedPreferences::getInstance()); };
  const auto pool = [&] { return prefs()->getStringList("orvix_port_pool_101").value_or(QStringList{}); };
  // These calls return before their work is done, so the test waits on the reconnect count. It is
  // cumulative, which is why the numbers passed in rise from 1 to 4.
  const auto settle = [&](size_t n) {
    ASSERT_TRUE(tolvan::testing::spinUntil([&] { return reconnects.size() >= n; }));
  };

  // Custom mode with no chip chosen means port 22 alone, and this is stored as a flag beside the
  // pool.
  page.setMode(true);
  settle(1);
  EXPECT_EQ(prefs()->getBool("orvix_port_only22_101"), true);
  // The first chip replaces that state: the pool holds 8443 and the flag goes back to false.
  page.togglePoolPort(8443);
  settle(2);
  EXPECT_EQ(pool(), QStringList{"8443"});
  EXPECT_EQ(prefs()->getBool("orvix_port_only22_101"), false);
  page.togglePoolPort(8443);  // the last chip off
  settle(3);
  EXPECT_TRUE(MyAPI::isOrvixOnlyPort22(kService));
  EXPECT_EQ(prefs()->getBool("orvix_port_only22_101"), true);
  // Leaving custom mode stores a full pool of seven ports rather than an empty one.
  page.setMode(false);
  settle(4);
  EXPECT_EQ(pool().size(), 7);
  EXPECT_FALSE(page.orvix()["custom"].toBool());
  // Each of the four changes dropped the cache as well as reconnecting.
  EXPECT_EQ(drops.size(), 4u);

  // Adding the extra port sets the override: the next core request carries it.
  sheetAnswer = plan.apply(ProtocolKind::orvix, 1, 30000);
  waitFor(page.editSlotNow(1));
  EXPECT_EQ(MyAPI::getOrvixPortOverride(kService), QStringLiteral("30000"));
  backend_->clearLog();
  (void)waitFor(MyAPI::orvixRevision(kService, QStringLiteral("0123456789abcdef0123456789abcdef")));
  const auto core = logged("GET", "/services/101/orvix/revision");
  ASSERT_FALSE(core.empty());
  // The override reaches the server as a header, so the backend's log shows that it is used and
  // not merely stored.
  EXPECT_EQ(core.back()["headers"]["x-tolvan-orvix-port"], "30000");
  // A dismissed sheet changes nothing; removing the extra port clears the override.
  sheetAnswer.reset();
  waitFor(page.editSlotNow(1));
  EXPECT_EQ(page.plan().of(ProtocolKind::orvix).slots.size(), 2u);
  // Removing the slot also clears the override; otherwise later requests would keep naming a port
  // that the plan no longer has.
  page.removeExtra();
  EXPECT_EQ(MyAPI::getOrvixPortOverride(kService), std::nullopt);
  EXPECT_EQ(page.plan().of(ProtocolKind::orvix).slots.size(), 1u);

  std::optional<PortPlan> left;
  QObject::connect(&page, &ProtocolDetailPageModel::closed, [&](const PortPlan& p) { left = p; });
  page.leave();
  // Leaving hands back the plan as it stands after the edit and the removal, which is how the
  // changes get to the page that opened this one.
  EXPECT_EQ(left, page.plan());
}

TEST_F(ProtocolPortsRoad, TheTolvanDetailPageShowsTheMaskingStateAndTheParametersPageSavesThem) {
  const PortPlan plan = serverPlan();
  const ProtocolPortsOps o = ops();
  ProtocolDetailPageModel page({ProtocolKind::tolvan, plan, kService, false}, o);
  EXPECT_EQ(page.mask(), QString());
  page.start();
  // The masking state is fetched after start, so it is empty at first and has to be waited for.
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return !page.mask().isEmpty(); }));
  EXPECT_EQ(page.mask(), QStringLiteral("standard"));
  EXPECT_TRUE(page.filesCard());
  EXPECT_EQ(page.slotCards().size(), 1);

  // Hides the fixture's vector of the same name: reconnects of the parameters page are collected
  // here, apart from those of the port operations.
  QStringList reconnects;
  TolvanAWGParamsPageModel::Verify verify;
  // Removes the real waiting from the check that follows a save.
  verify.sleep = [](std::chrono::milliseconds) -> async::Task<> { co_return; };
  verify.reconnect = [&](QString id) { reconnects << id; };
  // Uses the unreplaced load and save operations, so the request below really reaches the backend.
  TolvanAWGParamsPageModel params(kService, o.loadAwg, o.saveAwg, verify);
  waitFor(params.loadNow());
  params.setField(QStringLiteral("jc"), QStringLiteral("7"));
  waitFor(params.saveNow());
  EXPECT_EQ(params.applyPhase(), "applied") << params.saveError().toStdString();
  EXPECT_EQ(reconnects, QStringList{kService});
  const auto put = logged("PUT", "/services/101/tolvan-awg-params");
  ASSERT_EQ(put.size(), 1u);
  const Json body = Json::parse(put[0]["body"].get<std::string>());
  // One field was edited, yet the PUT carries the complete set of eleven, not just the difference.
  EXPECT_EQ(body.size(), 11u);
  EXPECT_EQ(body["jc"], 7);
}

}  // namespace
}  // namespace tolvan::app
