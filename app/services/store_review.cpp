/*
 * Keeps a small JSON usage state in the preferences and decides from it when to request a store
 * rating. afterConnect() and onSessionTraffic() first store what happened through serialized(),
 * then go through maybeAskAfterConnect() into gate(). The gate runs from the cheap local checks
 * over the stored state to the server, and reaches the store's review request last. Since the
 * state is read again at each step, a write has to be awaited before the step that depends on it.
 */
#include "app/services/store_review.h"

#include <QDebug>
#include <algorithm>

#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "app/services/trial_offer_analytics.h"
#include "app/utils/tv_device.h"
#include "platform/async/timeout.h"
#include "platform/sys/store_facility.h"

namespace tolvan::services {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kReviewDayMs = 86400000;

// An unset time is outside any span, and so is one exactly span old: with 3600000, a failure
// 3599999 ms ago counts and one 3600000 ms ago does not. A time later than now counts as within.
bool reviewWithin(const std::optional<std::int64_t>& time, std::int64_t span, std::int64_t now) {
  return time && now - *time < span;
}

// A missing key, a non-integer, zero and a negative number all read as unset, so one bad entry
// leaves the other fields usable.
std::optional<std::int64_t> positiveStateValue(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

// Empty until instance() or installForTesting() fills it. A reference from instance() holds only
// until the next installForTesting().
std::unique_ptr<StoreReview>& storeReviewSlot() {
  static std::unique_ptr<StoreReview> review;
  return review;
}

}  // namespace

// Absent text, broken JSON and a non-object all give the default state, so counting starts afresh;
// parse is told not to throw.
StoreReview::State StoreReview::State::read(const std::optional<QString>& text) {
  State s;
  if (!text) return s;
  const Json j = Json::parse(text->toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  s.successes = positiveStateValue(j, "successes").value_or(0);
  s.maxSessionBytes = positiveStateValue(j, "max_session_bytes").value_or(0);
  s.firstSuccess = positiveStateValue(j, "first_success");
  s.lastFailure = positiveStateValue(j, "last_failure");
  s.lastRequest = positiveStateValue(j, "last_request");
  s.serverNo = positiveStateValue(j, "server_no");
  if (const auto it = j.find("days"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.is_string()) s.days.insert(QString::fromStdString(d.get<std::string>()));
    }
  }
  return s;
}

// Unset times are left out rather than written as 0 or null, and read() turns the missing keys
// back into unset.
QString StoreReview::State::write() const {
  Json j = Json::object();
  j["successes"] = successes;
  if (maxSessionBytes > 0) j["max_session_bytes"] = maxSessionBytes;
  if (firstSuccess) j["first_success"] = *firstSuccess;
  if (lastFailure) j["last_failure"] = *lastFailure;
  if (lastRequest) j["last_request"] = *lastRequest;
  if (serverNo) j["server_no"] = *serverNo;
  Json list = Json::array();
  for (const auto& d : days) list.push_back(d.toStdString());  // a std::set is sorted
  j["days"] = list;
  return QString::fromStdString(j.dump());
}

// Zero padding makes text order equal date order, which the trimming in recordAttempt() relies on.
// Local time decides the day, so connections at 23:59 and 00:01 fall on two days.
QString StoreReview::day(const QDateTime& time) {
  const QDate d = time.toLocalTime().date();
  return QStringLiteral("%1-%2-%3")
      .arg(d.year(), 4, 10, QLatin1Char('0'))
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'));
}

StoreReview::Collaborators StoreReview::defaults() {
  Collaborators c;
  c.prefs = [] { return app::SharedPreferences::getInstance(); };
  c.clock = StoreClock::system();
  c.installChannel = [] { return InstallChannelService::current(); };
  c.storePlatform = [] { return InstallChannelService::storePlatform(); };
  c.tvMode = [] { return TvDevice::isTv(); };
  c.askServer = []() -> async::Task<bool> {
    // Without a signed-in account the answer is no and no request is made; gate() stores that like
    // a no from the server.
    if (!MyAPI::auth()) co_return false;
    // A time-out throws and so ends the gate.
    auto info = async::timeout(MyAPI::getAccountInfo(nullptr, false, {}, true),
                               std::chrono::seconds(8));
    const auto answer = co_await std::move(info);
    co_return answer.isSuccess() && answer.data && answer.data->reviewPromptEligible;
  };
  c.reviewAvailable = [] { return sys::StoreFacility::instance().reviewAvailable(); };
  c.requestReview = [] { return sys::StoreFacility::instance().requestReview(); };
  c.recordEvent = [](const std::string& name, Json props) {
    try {
      // Detached, so the review flow does not wait for analytics, and an exception thrown while
      // starting the event is dropped.
      async::detach(TrialOfferAnalytics::recordEvent(name, std::move(props)));
    } catch (...) {
    }
  };
  // storeBuild keeps its member initializer, which refuses every platform; with these defaults
  // gate() therefore ends before its delay.
  return c;
}

StoreReview::StoreReview(Collaborators c) : c_(std::move(c)) {}

StoreReview& StoreReview::instance() {
  auto& s = storeReviewSlot();
  if (!s) s.reset(new StoreReview(defaults()));
  return *s;
}

void StoreReview::installForTesting(Collaborators c) {
  const auto d = defaults();
  if (!c.prefs) c.prefs = d.prefs;
  if (!c.clock) c.clock = d.clock;
  if (!c.installChannel) c.installChannel = d.installChannel;
  if (!c.storePlatform) c.storePlatform = d.storePlatform;
  if (!c.tvMode) c.tvMode = d.tvMode;
  if (!c.askServer) c.askServer = d.askServer;
  if (!c.reviewAvailable) c.reviewAvailable = d.reviewAvailable;
  if (!c.requestReview) c.requestReview = d.requestReview;
  if (!c.recordEvent) c.recordEvent = d.recordEvent;
  if (!c.storeBuild) c.storeBuild = d.storeBuild;
  auto& s = storeReviewSlot();
  // The moment check and its owner move to the new instance, so the page that set them can still
  // clear them. askedThisRun_ starts again at false.
  const void* owner = s ? s->owner_ : nullptr;
  auto moment = s ? s->reviewMoment_ : nullptr;
  s.reset(new StoreReview(std::move(c)));
  s->owner_ = owner;
  s->reviewMoment_ = std::move(moment);
}

async::Task<StoreReview::State> StoreReview::readState() {
  auto getting = c_.prefs();
  app::SharedPreferences* prefs = co_await std::move(getting);
  co_return State::read(prefs ? prefs->getString(kStateKey) : std::nullopt);
}

async::Task<> StoreReview::serialized(std::function<void(State&)> update) {
  auto entering = writes_.enter();
  // The turn is held until the coroutine ends and so covers read, update and write. Without it two
  // updates could start from the same state and the later write would undo the earlier one.
  auto turn = co_await std::move(entering);
  try {
    auto getting = c_.prefs();
    app::SharedPreferences* prefs = co_await std::move(getting);
    // A null store and a refused write become exceptions so that both end in the log below; the
    // caller carries on with whatever state is stored.
    if (!prefs) throw std::runtime_error("no preferences");
    State s = State::read(prefs->getString(kStateKey));
    update(s);
    auto writing = prefs->setString(kStateKey, s.write());
    const bool saved = co_await std::move(writing);
    if (!saved) throw std::runtime_error("the preferences store refused the write");
  } catch (const std::exception& e) {
    qDebug().noquote() << "[STORE REVIEW] state not saved: " + QString::fromUtf8(e.what());
  }
}

async::Task<> StoreReview::recordAttempt(bool success) {
  // Time and day are taken before queueing, so the state carries the moment of the attempt and not
  // that of the write.
  const std::int64_t now = nowMs();
  const QString today = day(c_.clock->now());
  std::function<void(State&)> update;
  if (success) {
    update = [now, today](State& s) {
      s.successes += 1;
      if (!s.firstSuccess) s.firstSuccess = now;
      // A day already in the set adds nothing. A sixth day pushes out the earliest; localBlocker()
      // needs only two.
      s.days.insert(today);
      while (s.days.size() > 5) s.days.erase(s.days.begin());
    };
  } else {
    update = [now](State& s) { s.lastFailure = now; };
  }
  auto writing = serialized(update);
  co_await std::move(writing);
}

async::Task<> StoreReview::afterConnect(StillCurrent stillCurrent, bool success) {
  // Stored before asking, because the gate counts this attempt too: with 2 successes stored, this
  // one makes 3 and meets the minimum.
  auto recording = recordAttempt(success);
  co_await std::move(recording);
  if (!success) co_return;
  auto asking = maybeAskAfterConnect(stillCurrent);
  co_await std::move(asking);
}

async::Task<> StoreReview::onSessionTraffic(std::int64_t bytes, StillCurrent stillCurrent) {
  if (bytes < kHeavySessionBytes) co_return;
  const std::int64_t now = nowMs();
  const QString today = day(c_.clock->now());
  std::function<void(State&)> update = [now, today, bytes](State& s) {
    // A heavy session is not counted as another connection; it only lifts a count of 0 to 1.
    s.successes = std::max<std::int64_t>(s.successes, 1);
    if (!s.firstSuccess) s.firstSuccess = now;
    s.days.insert(today);
    // Keeps the largest session, so a later, smaller one does not bring the usage minimums back.
    s.maxSessionBytes = std::max(s.maxSessionBytes, bytes);
  };
  auto writing = serialized(update);
  co_await std::move(writing);
  auto asking = maybeAskAfterConnect(stillCurrent, std::chrono::milliseconds(0));
  co_await std::move(asking);
}

async::Task<std::optional<QString>> StoreReview::localBlocker() {
  auto reading = readState();
  const State s = co_await std::move(reading);
  const std::int64_t now = nowMs();
  // One heavy session waives the three usage minimums but not the cooldowns below. Otherwise it
  // takes 3 successes on 2 days, the first at least 259200000 ms ago.
  if (s.maxSessionBytes < kHeavySessionBytes) {
    if (s.successes < 3) co_return QStringLiteral("few_connections");
    if (s.days.size() < 2) co_return QStringLiteral("few_days");
    if (!s.firstSuccess || now - *s.firstSuccess < 3 * kReviewDayMs) co_return QStringLiteral("too_early");
  }
  if (reviewWithin(s.lastRequest, 120 * kReviewDayMs, now)) co_return QStringLiteral("cooldown");
  if (reviewWithin(s.lastFailure, 3600000, now)) co_return QStringLiteral("recent_failure");
  if (reviewWithin(s.serverNo, 7 * kReviewDayMs, now)) co_return QStringLiteral("server_no");
  co_return std::nullopt;
}

async::Task<Json> StoreReview::props(QString result) {
  auto reading = readState();
  const State s = co_await std::move(reading);
  auto channelAsk = c_.installChannel();
  const InstallChannel channel = co_await std::move(channelAsk);
  Json p{{"result", result.toStdString()},
         {"channel", installChannelName(channel).toStdString()},
         {"connections", s.successes},
         {"connection_days", s.days.size()}};
  if (s.maxSessionBytes > 0) p["max_session_bytes"] = s.maxSessionBytes;
  co_return p;
}

async::Task<> StoreReview::maybeAskAfterConnect(StillCurrent stillCurrent,
                                                std::chrono::milliseconds delay) {
  try {
    auto gating = gate(stillCurrent, delay);
    co_await std::move(gating);
  } catch (const std::exception& e) {
    qDebug().noquote() << "[STORE REVIEW] skipped: " + QString::fromUtf8(e.what());
  }
}

async::Task<> StoreReview::gate(StillCurrent stillCurrent, std::chrono::milliseconds delay) {
  if (askedThisRun_) co_return;
  if (c_.tvMode()) co_return;
  if (!c_.storeBuild(c_.storePlatform())) co_return;
  auto waiting = c_.clock->sleep(delay);
  co_await std::move(waiting);
  // Checked after the delay and again after the server's answer, as the page or the connection may
  // have changed during either wait. An empty stillCurrent counts as no.
  auto moment = [&] { return stillCurrent && stillCurrent() && momentOk(); };
  if (!moment()) co_return;
  auto blocking = localBlocker();
  const auto blocker = co_await std::move(blocking);
  if (blocker) co_return;
  // Set before the server is asked, so a time-out, a no or an unavailable store also stops gates
  // started later on this instance.
  askedThisRun_ = true;
  auto asking = c_.askServer();
  const bool yes = co_await std::move(asking);
  if (!yes) {
    const std::int64_t now = nowMs();
    // Starts the seven-day cooldown, which unlike askedThisRun_ outlasts the run.
    std::function<void(State&)> update = [now](State& s) { s.serverNo = now; };
    auto writing = serialized(update);
    co_await std::move(writing);
    co_return;
  }
  if (!moment()) co_return;
  auto checking = c_.reviewAvailable();
  const bool available = co_await std::move(checking);
  if (!available) {
    // lastRequest stays untouched here, so an unavailable store does not start the 120-day
    // cooldown.
    auto building = props(QStringLiteral("unavailable"));
    Json p = co_await std::move(building);
    c_.recordEvent("store_review_requested", std::move(p));
    co_return;
  }
  // Stored before the request, so the cooldown also holds when the request throws or the app ends
  // during it.
  const std::int64_t now = nowMs();
  std::function<void(State&)> update = [now](State& s) { s.lastRequest = now; };
  auto writing = serialized(update);
  co_await std::move(writing);
  QString result = QStringLiteral("requested");
  try {
    auto requesting = c_.requestReview();
    co_await std::move(requesting);
  } catch (const std::exception& e) {
    result = QStringLiteral("error");
    qDebug().noquote() << "[STORE REVIEW] request failed: " + QString::fromUtf8(e.what());
  }
  auto building = props(result);
  Json p = co_await std::move(building);
  c_.recordEvent("store_review_requested", std::move(p));
}

}  // namespace tolvan::services
