/*
 * Stamps, cleans and queues trial analytics events, then sends them in batches while a stored copy
 * follows the queue. log and the attempt methods change members in memory and call write, which
 * runs one detached writer; that writer waits for load, so stored items join the queue before the
 * first snapshot replaces them. One timer leads to flush, which lets a single drain run at a time,
 * and failures lengthen the next timer. Coroutines that may outlive the outbox hold alive_ and
 * test it before touching members. The classes at the end flush when the app leaves the foreground
 * and link the general analytics events to the running attempt.
 */
#include "app/features/nopay/events/nopay_events.h"

#include <QGuiApplication>
#include <QSet>
#include <QUuid>
#include <algorithm>
#include <cmath>

#include "app/services/shared_preferences.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/timeout.h"

namespace tolvan::nopay {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Limits are in characters and chosen by key, so a long text under any other key is cut to 120.
int textLimit(const std::string& key) {
  if (key == "error_detail") return 2000;
  if (key == "journal") return 3000;
  if (key == "stack") return 4000;
  return 120;
}

std::optional<Json> cleanValue(const Json& v, int limit, int depth);

// A value that cleanValue rejects takes its key with it, so the result holds no nulls in place of
// bad values.
Json cleanMap(const Json& map, int depth) {
  Json out = Json::object();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (auto c = cleanValue(it.value(), textLimit(it.key()), depth + 1)) out[it.key()] = *c;
  }
  return out;
}

// The top map's values are at depth 1, and a container at depth 3 is dropped. In {a:{b:{c:{}}}}
// the objects under a and b stay and the one under c goes, while a number or string under c would
// be kept.
std::optional<Json> cleanValue(const Json& v, int limit, int depth) {
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean() || v.is_number_integer()) return v;
  if (v.is_number_float()) {
    // JSON has no form for NaN or infinity, so such a value is left out.
    if (!std::isfinite(v.get<double>())) return std::nullopt;
    return v;
  }
  if (v.is_string()) return Json(s(nopayClipChars(q(v.get<std::string>()), limit)));
  if (v.is_object()) {
    if (depth >= 3) return std::nullopt;
    return cleanMap(v, depth);
  }
  if (v.is_array()) {
    if (depth >= 3) return std::nullopt;
    Json out = Json::array();
    // Looks at the first 8 source elements; a rejected one is not made up for by a ninth. Strings
    // inside use the limit of the key that holds the array.
    for (size_t i = 0; i < v.size() && i < 8; ++i)
      if (auto c = cleanValue(v[i], limit, depth + 1)) out.push_back(*c);
    return out;
  }
  return std::nullopt;
}

QString eventIdOf(const Json& event) {
  return jString(event, "event_id").value_or(QString());
}

}  // namespace

NopayEvents::NopayEvents(NopayClock& clock, NopayScheduler& scheduler, Sender sender,
                         DeviceId deviceId)
    : clock_(clock),
      scheduler_(scheduler),
      sender_(std::move(sender)),
      deviceId_(deviceId ? std::move(deviceId) : DeviceId([]() -> async::Task<QString> {
        co_return co_await services::TrialOfferAnalytics::deviceId();
      })) {}

// Timers and coroutines that are still pending share this flag and read it after the object is
// gone.
NopayEvents::~NopayEvents() {
  *alive_ = false;
  if (timer_) timer_->cancel();
}

std::int64_t NopayEvents::nowMs() const {
  return clock_.now().toMSecsSinceEpoch();
}

Json NopayEvents::sanitizeProps(const Json& props) {
  if (!props.is_object()) return Json::object();
  return cleanMap(props, 0);
}

// The order of the stamps decides who wins: a caller's property replaces trial_id, flow or arm of
// the same name, but attempt_id and seq are set last and replace the caller's.
void NopayEvents::log(const QString& name, const Json& props) {
  try {
    const std::int64_t now = nowMs();
    // An attempt ends by age, 36 hours after beginAttempt, however many events it had. Flow and
    // arm outlive it.
    if (attemptId_ && attemptAt_ && now - *attemptAt_ > kAttemptLifetimeMs) {
      attemptId_.reset();
      attemptAt_.reset();
      trialId_.reset();
      seq_ = 0;
    }
    // The exposure event carries no trial or attempt id and uses up no sequence number, so it
    // leaves no gap in seq.
    const bool exposed = name == QLatin1String("nopay_offer_exposed");
    Json p = Json::object();
    if (trialId_ && !exposed) p["trial_id"] = *trialId_;
    if (flow_) p["flow"] = s(wireWord(*flow_));
    if (arm_) p["arm"] = s(*arm_);
    const Json cleaned = sanitizeProps(props);
    for (auto it = cleaned.begin(); it != cleaned.end(); ++it) p[it.key()] = it.value();
    if (attemptId_ && !exposed) {
      p["attempt_id"] = s(*attemptId_);
      p["seq"] = ++seq_;
    }
    Json event{{"event_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
               {"name", s(name)},
               {"ts", now},
               {"props", p}};
    queue_.push_back({std::move(event), 0});
    trim();
    write();
    schedule();
  } catch (...) {
    // Logging never fails its caller.
  }
}

// Over capacity the oldest events go first. This can happen while a batch is being sent, which is
// why drain and markFailed find items by id and not by position.
void NopayEvents::trim() {
  while (int(queue_.size()) > kCapacity) queue_.pop_front();
}

// Repeating the current id changes nothing, so seq goes on counting. A new id clears the trial, so
// setTrial has to come after this call.
void NopayEvents::beginAttempt(const QString& id) {
  if (attemptId_ == id) return;
  attemptId_ = id;
  attemptAt_ = nowMs();
  seq_ = 0;
  trialId_.reset();
  write();
}

// An empty argument keeps the earlier value. Nothing is written here; the new group reaches
// storage with the next snapshot.
void NopayEvents::setGroup(std::optional<QString> arm, std::optional<NopayFlow> flow) {
  if (arm) arm_ = std::move(arm);
  if (flow) flow_ = flow;
}

void NopayEvents::setTrial(std::int64_t trialId, std::optional<NopayFlow> flow,
                           std::optional<QString> arm) {
  trialId_ = trialId;
  if (flow) flow_ = flow;
  if (arm) arm_ = std::move(arm);
}

void NopayEvents::endAttempt() {
  if (!attemptId_) return;
  attemptId_.reset();
  attemptAt_.reset();
  seq_ = 0;
  trialId_.reset();
  write();
}

milliseconds NopayEvents::baseDelay() const {
  return mode == NopayEventMode::active ? 30s : 5s;
}

// Doubles from 5 s: failures 1 to 5 give 5, 10, 20, 40 and 80 s, and from the sixth on 160 s is
// cut to 120 s. Capping n also keeps the shift small.
milliseconds NopayEvents::retryDelay() const {
  if (failures_ == 0) return baseDelay();
  const int n = std::min(failures_, 6);
  return std::min<milliseconds>(5s * (1 << (n - 1)), 120s);
}

// A pending timer is kept as it is, so a burst of events cannot push the send back, and a new
// delay has no effect until that timer is gone.
void NopayEvents::schedule(std::optional<milliseconds> delay) {
  if (timer_ || queue_.empty()) return;
  auto alive = alive_;
  timer_ = scheduler_.once(delay.value_or(baseDelay()), [this, alive] {
    if (!*alive) return;
    // Cleared before the flush, since schedule does nothing while timer_ is set and the flush must
    // be able to arm the next one.
    timer_.reset();
    async::detach(flush());
  });
}

// Static and given its own list, so it needs nothing from the outbox while the waiters resume.
async::Task<> NopayEvents::wake(std::vector<std::shared_ptr<async::Completer<>>> waiters) {
  for (auto& w : waiters) w->complete();
  co_return;
}

// A call made during a drain asks for one more pass and waits for it, so events queued before that
// call are also tried. Waiters resume even when the drain threw; the exception goes to the caller
// that ran it.
async::Task<> NopayEvents::flush() {
  if (draining_) {
    again_ = true;
    auto w = async::Completer<>::create();
    idleWaiters_.push_back(w);
    co_await *w;
    co_return;
  }
  draining_ = true;
  std::exception_ptr failure;
  try {
    do {
      again_ = false;
      co_await drain();
    } while (again_);
  } catch (...) {
    failure = std::current_exception();
  }
  draining_ = false;
  // The list is swapped out first, so a waiter that flushes again joins a fresh list.
  async::detach(wake(std::exchange(idleWaiters_, {})));
  if (failure) std::rethrow_exception(failure);
  if (!queue_.empty()) schedule(retryDelay());
}

// Clears the rate-limit wait as well as the timer; otherwise drain would return before sending
// anything.
async::Task<> NopayEvents::flushNow() {
  if (timer_) timer_->cancel();
  timer_.reset();
  notBefore_.reset();
  co_await flush();
}

// Sends from the front, up to 50 events a pass, until the queue is empty or a pass fails. Items
// stay queued during the send and leave only by the ids in the answer.
async::Task<> NopayEvents::drain() {
  while (!queue_.empty()) {
    if (notBefore_ && clock_.monotonic() < *notBefore_) co_return;
    QStringList batch;
    Json wire = Json::array();
    const std::int64_t now = nowMs();
    for (size_t i = 0; i < queue_.size() && int(i) < kBatch; ++i) {
      const Item& item = queue_[i];
      batch.append(eventIdOf(item.event));
      // A copy, so the lateness marks go on the wire and not into the stored event.
      Json event = item.event;
      const std::int64_t ts = jInt(event, "ts").value_or(now);
      const std::int64_t age = now - ts;
      // An event is late once it was tried before or is a minute old. At an age of 90,400 ms
      // delay_s is 90; a retry after 3 s is also marked, with 3. A wall clock set back gives a
      // negative age, which becomes 0.
      if (item.tries > 0 || age >= kLateMs) {
        Json props = event.value("props", Json::object());
        if (!props.is_object()) props = Json::object();
        props["delivered_late"] = true;
        props["delay_s"] = std::max<std::int64_t>(0, std::llround(double(age) / 1000.0));
        event["props"] = props;
      }
      wire.push_back(std::move(event));
    }
    QString deviceId;
    bool haveDevice = false;
    try {
      deviceId = co_await deviceId_();
      haveDevice = true;
    } catch (...) {
    }
    if (!haveDevice) {
      // Nothing was sent, so the items' tries stay the same and only the backoff grows.
      ++failures_;
      co_return;
    }
    std::optional<NopayEventsResult> result;
    std::optional<NopayError> apiError;
    try {
      result = co_await sender_(deviceId, std::move(wire));
    } catch (const NopayError& e) {
      apiError = e;
    } catch (...) {
    }
    if (!result) {
      markFailed(batch, apiError);
      co_return;
    }
    QSet<QString> gone;
    for (const QString& id : result->acknowledged) gone.insert(id);
    for (const QString& id : result->dropped) gone.insert(id);
    // Read after the send, so events logged meanwhile do not hide a removal.
    const size_t before = queue_.size();
    std::erase_if(queue_, [&](const Item& i) { return gone.contains(eventIdOf(i.event)); });
    // An answer that removes nothing counts as a failure; without this the loop would send the
    // same batch again and again. After a partial answer the remaining items go out in the next
    // pass under the same event ids.
    if (queue_.size() == before) {
      markFailed(batch, std::nullopt);
      co_return;
    }
    failures_ = 0;
    write();
  }
}

void NopayEvents::markFailed(const QStringList& batch, const std::optional<NopayError>& error) {
  const QSet<QString> ids(batch.begin(), batch.end());
  for (Item& i : queue_)
    if (ids.contains(eventIdOf(i.event))) ++i.tries;
  // Raised before retryDelay is read below, so a first rate limit without a wait from the server
  // lasts 5 s.
  ++failures_;
  if (error && error->code == NopayErrorCode::rateLimited) {
    const auto wait = error->retryAfter();
    // Monotonic time keeps the wait right when the wall clock is changed.
    notBefore_ = clock_.monotonic() + (wait ? Micros(*wait) : Micros(retryDelay()));
  }
  // Stores the new tries, so a resend after a restart is still marked late.
  write();
}

// seq is saved with the attempt so that numbering goes on after a restart. The failure count and
// rate-limit wait are not saved.
Json NopayEvents::snapshot() const {
  Json items = Json::array();
  for (const Item& i : queue_) items.push_back(Json{{"event", i.event}, {"tries", i.tries}});
  return Json{{"v", 2},
              {"attempt", orNull(attemptId_)},
              {"at", orNull(attemptAt_)},
              {"trial", orNull(trialId_)},
              {"flow", flow_ ? Json(s(wireWord(*flow_))) : Json(nullptr)},
              {"arm", orNull(arm_)},
              {"seq", seq_},
              {"items", items}};
}

void NopayEvents::write() {
  dirty_ = true;
  if (!writing_) async::detach(runWrites());
}

async::Task<> NopayEvents::runWrites() {
  writing_ = true;
  auto alive = alive_;
  try {
    // A write never replaces stored items that were not read yet.
    co_await load();
    while (*alive && dirty_) {
      // Cleared before the snapshot is taken, so a change made during the store sets it again and
      // causes another round. Several changes in that time share one write.
      dirty_ = false;
      const QString text = q(snapshot().dump());
      try {
        auto* prefs = co_await app::SharedPreferences::getInstance();
        co_await prefs->setString(kPrefsKey, text);
      } catch (...) {
      }
    }
  } catch (...) {
  }
  if (!*alive) co_return;
  // Nothing suspends between the last look at dirty_ and this line, so a later write sees writing_
  // false and starts a new run.
  writing_ = false;
  async::detach(wake(std::exchange(writeWaiters_, {})));
}

async::Task<> NopayEvents::writeChain() {
  if (!writing_ && !dirty_) co_return;
  auto w = async::Completer<>::create();
  writeWaiters_.push_back(w);
  co_await *w;
}

// Reads storage once; callers that come meanwhile wait for the same read. A read that throws still
// ends as loaded, so they and the writer are not held up.
async::Task<> NopayEvents::load() {
  if (loaded_) co_return;
  if (loadStarted_) {
    auto w = async::Completer<>::create();
    loadWaiters_.push_back(w);
    co_await *w;
    co_return;
  }
  loadStarted_ = true;
  auto alive = alive_;
  try {
    co_await readStored();
  } catch (...) {
  }
  if (!*alive) co_return;
  loaded_ = true;
  async::detach(wake(std::exchange(loadWaiters_, {})));
}

async::Task<> NopayEvents::readStored() {
  auto* prefs = co_await app::SharedPreferences::getInstance();
  const auto text = prefs->getString(kPrefsKey);
  if (!text) co_return;
  // With exceptions turned off, broken text gives a discarded value, which is not an object and
  // ends the read.
  const Json j = Json::parse(text->toStdString(), nullptr, false);
  if (!j.is_object()) co_return;
  const std::int64_t now = nowMs();
  QSet<QString> queued;
  for (const Item& i : queue_) queued.insert(eventIdOf(i.event));
  std::deque<Item> stored;
  const Json& items = jMember(j, "items");
  if (items.is_array()) {
    for (const Json& e : items) {
      const Json& event = jMember(e, "event");
      if (!event.is_object() || !jString(event, "event_id") || !jString(event, "name") ||
          !jMember(event, "ts").is_number())
        continue;
      const auto ts = jIntValue(jMember(event, "ts"));
      // Items older than seven days are not sent any more.
      if (!ts || now - *ts > kItemLifetimeMs) continue;
      if (queued.contains(eventIdOf(event))) continue;
      stored.push_back({event, int(jInt(e, "tries").value_or(0))});
    }
  }
  // Stored events are older than those logged since launch, so they go in front. Walking backwards
  // keeps their order: stored a, b before queued c gives a, b, c.
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) queue_.push_front(*it);
  const auto attempt = jString(j, "attempt");
  const Json& at = jMember(j, "at");
  // An attempt begun since launch wins over the stored one. Trial, flow and arm are likewise
  // filled in only where still empty.
  if (!attemptId_ && attempt && at.is_number()) {
    const auto atMs = jIntValue(at);
    if (atMs && now - *atMs <= kAttemptLifetimeMs) {
      attemptId_ = attempt;
      attemptAt_ = atMs;
      seq_ = jInt(j, "seq").value_or(0);
      if (!trialId_) trialId_ = jInt(j, "trial");
      if (!flow_) flow_ = flowFromWire(jString(j, "flow"));
      if (!arm_) arm_ = jString(j, "arm");
    }
  }
  trim();
  schedule(baseDelay());
}

NopayEventsBackgroundFlush::NopayEventsBackgroundFlush(std::function<async::Task<>()> flushNow,
                                                       std::function<async::Task<>()> writeChain,
                                                       std::shared_ptr<NopayBackgroundTask> task,
                                                       milliseconds window)
    : flushNow_(std::move(flushNow)),
      writeChain_(std::move(writeChain)),
      task_(std::move(task)),
      window_(window) {}

// Connects once. With this object as context, Qt drops the connection when it is destroyed.
void NopayEventsBackgroundFlush::attach() {
  if (attached_) return;
  attached_ = true;
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    QObject::connect(app, &QGuiApplication::applicationStateChanged, this,
                     [this](Qt::ApplicationState state) { onStateChanged(state); });
}

void NopayEventsBackgroundFlush::onStateChanged(Qt::ApplicationState state) {
  if (state == Qt::ApplicationInactive || state == Qt::ApplicationHidden ||
      state == Qt::ApplicationSuspended)
    async::detach(leaving());
}

// The waiter is listed before run starts, so even a run that finishes at once completes it. Later
// calls join the run in progress.
async::Task<> NopayEventsBackgroundFlush::leaving() {
  auto w = async::Completer<>::create();
  waiters_.push_back(w);
  if (!running_) async::detach(run());
  co_await *w;
}

async::Task<> NopayEventsBackgroundFlush::run() {
  running_ = true;
  std::optional<int> id;
  try {
    id = co_await task_->begin();
  } catch (...) {
  }
  // Storage comes first, so the queue is saved even if sending uses up the window. The window
  // covers both steps together.
  auto body = [this]() -> async::Task<> {
    try {
      co_await writeChain_();
    } catch (...) {
    }
    co_await flushNow_();
  };
  try {
    co_await async::timeout(body(), window_);
  } catch (...) {
  }
  try {
    // Reached after success, failure or timeout, so a begun task is ended; id is empty when begin
    // failed.
    co_await task_->end(id);
  } catch (...) {
  }
  running_ = false;
  // Swapped out after running_ is cleared, so a waiter that calls leaving again starts a new run
  // and does not alter the list being walked.
  for (auto& w : std::exchange(waiters_, {})) w->complete();
}

Json NopayCorrelation::props() {
  if (!active || !attemptId) return Json::object();
  Json p{{"nopay_attempt_id", s(*attemptId)}};
  if (trialId) p["nopay_trial_id"] = *trialId;
  p["nopay_mode"] = "nopay";
  return p;
}

Json NopayCorrelation::propsFor(const std::string& name) {
  static const std::vector<std::string> names{
      "tunnel_reconnecting", "tunnel_restored", "tunnel_no_traffic", "disconnected",
      "connect_stuck",       "app_lifecycle",   "login_failed",      "signup_failed"};
  // Finding the prefix at position 0 is a starts-with test, so checkout_attempt_started matches.
  if (std::find(names.begin(), names.end(), name) != names.end() ||
      name.rfind("checkout_attempt_", 0) == 0)
    return props();
  return Json::object();
}

// Both flags are set before onStep runs, so the callback can read them. A missing trial or
// subscribe property leaves its flag false.
void NopayCheckoutBridge::observe(const std::string& name, const Json& props) {
  if (!onStep) return;
  try {
    if (name == "checkout_attempt_started") {
      trialChosen = jBool(props, "trial") == true;
      oneTime = jBool(props, "subscribe") == false;
      std::optional<QString> method = jString(props, "method");
      if (method && method->isEmpty()) method.reset();
      if (method) method = nopayClipChars(*method, 24);
      onStep(QStringLiteral("method_selected"), method, std::nullopt);
    } else if (name == "checkout_attempt_order_created") {
      std::optional<std::int64_t> invoice;
      const Json& v = jMember(props, "invoice_id");
      if (v.is_number_integer()) {
        invoice = jIntValue(v);
      } else if (v.is_string()) {
        // The invoice id may also come as decimal text: "812" gives 812, while "12a" fails and no
        // step is sent.
        bool ok = false;
        const qlonglong n = q(v.get<std::string>()).toLongLong(&ok);
        if (ok) invoice = n;
      }
      // A missing ok counts as success; only an explicit false holds the step back.
      if (jBool(props, "ok") != false && invoice && *invoice > 0)
        onStep(QStringLiteral("order_created"), std::nullopt, invoice);
    }
  } catch (...) {
  }
}

}  // namespace tolvan::nopay
