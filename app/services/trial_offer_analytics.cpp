/*
 * Turns app events into JSON records and stores them for later delivery. The recording methods
 * build a record through event or record, then routing picks a store by sign-in state and owner:
 * an account queue, the anonymous queue, or a pending preference list. Writes to these stores go
 * through queueWriter, which runs one step at a time in call order, so the steps can read, change
 * and save shared lists and counters without overlapping. Journal writes that fail are kept in
 * memory and written ahead of the next record.
 */
#include "app/services/trial_offer_analytics.h"

#include <unistd.h>
#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>
#include <set>

#include "app/services/account_request_scope.h"
#include "app/services/app_error_metadata.h"
#include "app/services/client_diagnostics.h"
#include "app/services/client_identity.h"
#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"

namespace tolvan::services {

using OJson = nlohmann::ordered_json;
using app::SharedPreferences;

namespace {

const std::string& processId() {
  return TrialOfferAnalytics::process();
}

std::string newUuid() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

bool validUuid(const QString& text) {
  static const QRegularExpression shape(QStringLiteral(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
  return shape.match(text).hasMatch();
}

// UTF-16 code units of a UTF-8 text, as the admission counts a line.
std::int64_t utf16Length(const std::string& utf8) {
  std::int64_t n = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes add nothing and a lead byte of 0xF0 or above adds a surrogate pair: a
    // two-byte é counts 1, a four-byte emoji counts 2.
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool signedIn() {
  return MyAPI::auth();
}

async::Task<SharedPreferences*> prefs() {
  co_return co_await SharedPreferences::getInstance();
}

// Turns a refused save into an exception, so a step made of several saves stops before the ones
// that depend on it.
void requireSaved(bool saved) {
  if (!saved) throw StateError("Analytics preference not saved");
}

// The properties that carry free text, often a server's or an error's words: an e-mail, a
// token or a key in them must not leave the device, whoever recorded them.
bool isFreeText(const std::string& key) {
  static const std::set<std::string> keys{"error",         "message", "detail",     "error_detail",
                                          "error_message", "stack",   "description"};
  return keys.count(key) > 0;
}

OJson scrubbedText(const OJson& value) {
  if (value.is_string())
    return app::ConnectionEvents::scrub(QString::fromStdString(value.get<std::string>()))
        .toStdString();
  if (!value.is_array()) return value;
  OJson out = OJson::array();
  for (const OJson& item : value) out.push_back(scrubbedText(item));
  return out;
}

OJson scrubbed(const OJson& props, int depth = 0) {
  if (!props.is_object() || depth > 8) return props;
  OJson out = OJson::object();
  for (const auto& [key, value] : props.items())
    out[key] = isFreeText(key) ? scrubbedText(value) : scrubbed(value, depth + 1);
  return out;
}

}  // namespace

const std::string& TrialOfferAnalytics::process() {
  static const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  return id;
}

// --- clock and gate

TelemetryClock TelemetryClock::system() {
  TelemetryClock c;
  c.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
  c.start = [](std::chrono::milliseconds delay, std::function<void()> fn) -> Cancel {
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    // Shared by the timeout handler and the returned Cancel. After either has run, the timer is
    // due for deletion, so a later Cancel must see false and leave the raw pointer alone.
    auto alive = std::make_shared<bool>(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn), alive] {
      *alive = false;
      timer->deleteLater();
      fn();
    });
    timer->start(delay);
    return [timer, alive] {
      if (!*alive) return;
      *alive = false;
      timer->stop();
      timer->deleteLater();
    };
  };
  return c;
}

async::Task<> TelemetryGate::wait() {
  if (open_) co_return;
  auto done = async::Completer<>::create();
  waiters_.push_back(done);
  co_await *done;
}

void TelemetryGate::open() {
  open_ = true;
  // The list is emptied before the waiters are completed, so code that waits or opens again
  // meanwhile cannot disturb the loop. open_ is already true by then, and a new wait returns at
  // once.
  for (auto& w : std::exchange(waiters_, {})) w->complete();
}

TelemetryClock& TrialOfferAnalytics::clock() {
  static TelemetryClock c = TelemetryClock::system();
  return c;
}

JournalAdmission& TrialOfferAnalytics::journalAdmission() {
  static JournalAdmission admission;
  return admission;
}

// --- records

OJson TrialOfferAnalytics::event(const std::string& name, const OJson& props) {
  OJson filtered = OJson::object();
  if (props.is_object()) {
    for (const auto& [key, value] : props.items()) {
      // Only null and the empty string are dropped; zero, false and empty arrays stay. {"a": "",
      // "b": 0} becomes {"b": 0}.
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
        continue;
      filtered[key] = value;
    }
  }
  // Scrubbing comes last so that it also covers whatever forEvent returns, not just the caller's
  // properties.
  filtered = scrubbed(AppErrorMetadata::forEvent(name, filtered));
  if (tap()) tap()(name, filtered);
  return OJson{{"event_id", newUuid()}, {"name", name}, {"ts", clock().now()}, {"props", filtered}};
}

OJson TrialOfferAnalytics::withContext(const OJson& record) {
  OJson out = record;
  // Context goes in first and the record's own properties over it, so on a shared key the event's
  // value wins. This also makes a second merge harmless to values already present.
  OJson props = ClientDiagnostics::context();
  if (record.contains("props") && record["props"].is_object())
    for (const auto& [key, value] : record["props"].items()) props[key] = value;
  out["props"] = std::move(props);
  return out;
}

async::Task<> TrialOfferAnalytics::recordEvent(const std::string& name, OJson props) {
  co_await enqueue(MyAPI::trialAnalyticsOwner(), event(name, props));
}

async::Task<> TrialOfferAnalytics::recordEventForOwner(std::optional<QString> owner,
                                                       const std::string& name, OJson props) {
  co_await enqueue(std::move(owner), event(name, props));
}

async::Task<> TrialOfferAnalytics::recordAnywhere(const std::string& name, OJson props) {
  OJson record = event(name, props);
  // Signed-out events go to the anonymous queue here, whereas recordEvent without an owner would
  // have them dropped by enqueue.
  if (!signedIn()) {
    co_await sendAnonymous(std::move(record));
  } else {
    co_await enqueue(MyAPI::trialAnalyticsOwner(), std::move(record));
  }
}

std::function<void(const std::string&, const OJson&)>& TrialOfferAnalytics::tap() {
  static std::function<void(const std::string&, const OJson&)> t;
  return t;
}

async::Task<> TrialOfferAnalytics::record(const std::string& name, OJson props) {
  // Unlike event, this keeps null and empty properties and skips AppErrorMetadata, but free text
  // is still scrubbed.
  props = props.is_object() ? scrubbed(props) : OJson::object();
  if (tap()) tap()(name, props);
  OJson record{{"event_id", newUuid()},
               {"name", name},
               {"ts", clock().now()},
               {"props", props.is_object() ? props : OJson::object()}};
  co_await enqueue(MyAPI::trialAnalyticsOwner(), std::move(record));
}

void TrialOfferAnalytics::authFailed(const std::string& name, const std::string& method,
                                     std::string reason, OJson props) {
  if (reason.empty()) reason = "unknown";
  // The cut is made on the QString, so the limit counts UTF-16 units and not UTF-8 bytes.
  const QString cut = QString::fromStdString(reason).left(80);
  if (!props.is_object()) props = OJson::object();
  // Set after the caller's properties, so these two replace any method or reason already in props.
  props["method"] = method;
  props["reason"] = cut.toStdString();
  async::detach(recordAnywhere(name, std::move(props)));
}

void TrialOfferAnalytics::screenView(const QString& screen) {
  ClientDiagnostics::setScreen(screen);
  async::detach(recordAnywhere("screen_view", OJson{{"screen", screen.toStdString()}}));
}

async::Task<> TrialOfferAnalytics::recordAppOpen(bool cold) {
  const std::int64_t now = clock().now();
  // A warm open within 30 minutes of the last recorded one is skipped: after one at 10:00, 10:20
  // is dropped and 10:30 is recorded. Skipped opens do not move lastAppOpen_, and a clock that has
  // gone backwards does not block recording.
  if (!cold && lastAppOpen_ && now - *lastAppOpen_ < 30 * 60'000 && now >= *lastAppOpen_) co_return;
  lastAppOpen_ = now;
  if (cold) co_await recordFirstOpen();
  OJson props = OJson::object();
  props["cold"] = cold;
  co_await recordAnywhere(std::string("app_open"), std::move(props));
}

// --- routing

async::Task<> TrialOfferAnalytics::enqueue(std::optional<QString> owner, OJson record) {
  // Context is taken before waiting for the write chain, so it describes the moment of the event.
  // appendJournal merges again later, but the values set here win.
  record = withContext(record);
  // An empty owner counts as unknown; otherwise the record would land in a queue named just
  // "account_".
  if (owner && owner->isEmpty()) owner.reset();
  if (journalEnabled && owner) {
    co_await appendJournal("account_" + owner->toStdString(), std::move(record));
  } else if (owner) {
    const std::optional<QString> who = owner;
    const std::string text = record.dump();
    async::Task<> step = queueWriter([who, text] { return listStep(who, text); });
    co_await std::move(step);
  } else if (!signedIn()) {
    co_return;  // signed out: an account event has nowhere to go
  } else {
    // Signed in but the owner is not known yet: the record waits in preferences, even in journal
    // mode, marked with the account revision and process it came from.
    co_await enqueuePending(std::move(record), MyAPI::accountRevision().value(), processId());
  }
}

async::Task<> TrialOfferAnalytics::writePending(OJson item) {
  SharedPreferences* p = co_await prefs();
  // Reads, extends and saves the whole list, so it must run inside queueWriter: two overlapping
  // calls could both start from the same list and one record would be lost.
  QStringList list = p->getStringList(kPendingKey).value_or(QStringList());
  list << QString::fromStdString(item.dump());
  requireSaved(co_await p->setStringList(kPendingKey, list));
  armPeriodicFlush();
}

async::Task<> TrialOfferAnalytics::enqueuePending(OJson record, int revision, std::string pid) {
  forgetPendingOnSignOut();
  OJson item{{"rev", revision}, {"pid", pid}, {"event", std::move(record)}};
  {
    async::Task<> step = queueWriter([item] { return writePending(item); });
    co_await std::move(step);
  }
}

async::Task<> TrialOfferAnalytics::sendAnonymous(OJson record) {
  if (!anonymousEnabled) co_return;
  if (journalEnabled) {
    co_await appendJournal("anonymous", std::move(record));
    co_return;
  }
  const std::string text = record.dump();
  async::Task<> step = queueWriter([text] { return listStep(std::nullopt, text); });
  co_await std::move(step);
}

void TrialOfferAnalytics::forgetPendingOnSignOut() {
  // The listener is added once per process, on the first pending record.
  if (signOutListener_) return;
  signOutListener_ = true;
  MyAPI::accountRevision().addListener([](const int&) {
    if (signedIn()) return;
    // The removal joins the write chain, so a pending append queued before it cannot put the list
    // back afterwards.
    async::detach(queueWriter([]() -> async::Task<> {
      SharedPreferences* p = co_await prefs();
      co_await p->remove(kPendingKey);
    }));
  });
}

// --- the write chain

async::Task<> TrialOfferAnalytics::queueWriter(std::function<async::Task<>()> action,
                                               bool propagateError) {
  // Each call leaves its own gate at the tail and waits for the one before it. With A, B and C
  // queued, B waits for A's gate and C for B's. The tail must be swapped before the first
  // suspension, or two callers could wait on the same gate and run together.
  std::shared_ptr<TelemetryGate> previous = tail_;
  auto mine = std::make_shared<TelemetryGate>();
  tail_ = mine;
  if (previous) co_await previous->wait();
  std::exception_ptr error;
  try {
    co_await action();
  } catch (...) {
    // The error is held until the gate has been opened; otherwise one failed step would block the
    // writes behind it. Without propagateError it is then dropped.
    error = std::current_exception();
  }
  mine->open();
  // Cleared only if no later write has joined, which is what lets settle finish.
  if (tail_ == mine) tail_.reset();
  if (error && propagateError) std::rethrow_exception(error);
}

async::Task<> TrialOfferAnalytics::settle() {
  // A loop, because writes queued during the wait put a new gate at the tail.
  while (tail_) {
    std::shared_ptr<TelemetryGate> t = tail_;
    co_await t->wait();
  }
}

const DiagnosticEventJournal& TrialOfferAnalytics::journal() {
  if (!journal_) {
    // A failed open is not remembered: the next write tries again.
    journal_ = journalFolder.isEmpty() ? DiagnosticEventJournal::open()
                                       : DiagnosticEventJournal::openAt(journalFolder);
  }
  return *journal_;
}

std::int64_t TrialOfferAnalytics::pendingEstimate(const DiagnosticEventJournal& journal,
                                                  const std::string& queue, std::int64_t now) {
  const auto readAt = pendingReadAt_.find(queue);
  // The journal is measured at most once a second per queue, and again if the clock went
  // backwards. After a read at 5000, a call at 5999 reuses the estimate and one at 6000 reads
  // anew. In between, appendJournalStep adds what it writes.
  if (readAt == pendingReadAt_.end() || now - readAt->second >= 1000 || now < readAt->second) {
    pendingEstimate_[queue] = journal.pendingBytes(queue);
    pendingReadAt_[queue] = now;
  }
  return pendingEstimate_[queue];
}

void TrialOfferAnalytics::writeCapSummaries(const DiagnosticEventJournal& journal,
                                            const std::string& queue, std::int64_t now,
                                            bool force) {
  for (const OJson& summary : journalAdmission().takeSummaries(force, now, queue)) {
    OJson props = ClientDiagnostics::context();
    for (const auto& [key, value] : summary.items()) props[key] = value;
    // Appended directly, without asking the admission, so a report about held-back records is not
    // itself held back by it.
    journal.append(queue, event("diagnostic_storage_failed", props).dump());
  }
}

void TrialOfferAnalytics::writeStorageFailure(const DiagnosticEventJournal& journal,
                                              const std::string& queue) {
  if (storageFailures_ <= 0) return;
  OJson props = ClientDiagnostics::context();
  props["occurrence_count"] = storageFailures_;
  props["reason"] = "journal_write_failed";
  props["ok"] = false;
  journal.append(queue, event("diagnostic_storage_failed", props).dump());
  // Cleared only after the append has returned; if that throws, the count is kept for the next
  // attempt.
  storageFailures_ = 0;
}

void TrialOfferAnalytics::writeRetries(const DiagnosticEventJournal& journal) {
  // Each kept record leaves the list once written, so a failure halfway
  // writes none of them twice.
  while (!storageRetry_.empty()) {
    const Retry& r = storageRetry_.front();
    journal.append(r.queue, r.record.dump());
    // r refers into the deque, so its bytes must be given back before pop_front destroys it.
    storageRetryBytes_ -= r.bytes;
    storageRetry_.pop_front();
  }
}

void TrialOfferAnalytics::appendJournalStep(const std::string& queue, const OJson& record) {
  const DiagnosticEventJournal& j = journal();
  // Kept records go first, then the failure count, then the new record, so older events stay
  // ahead. If any of this throws, appendJournal keeps the new record for a later try.
  writeRetries(j);
  writeStorageFailure(j, queue);
  const std::string line = record.dump();
  const std::int64_t now = clock().now();
  const std::string name = record.value("name", "");
  const std::int64_t bytes = utf16Length(line);
  if (TelemetryCaps::isHighVolume(name) || TelemetryCaps::isLimited(name)) {
    // Reading a const JSON object by key requires the key to exist; withContext in appendJournal
    // has made sure that props does.
    const OJson& props = record["props"];
    const bool aggregated = props.contains("aggregated") && props["aggregated"].is_boolean() &&
                            props["aggregated"].get<bool>();
    const std::int64_t pending =
        TelemetryCaps::isHighVolume(name) ? pendingEstimate(j, queue, now) : 0;
    // A true result means the record is held back: it is not appended, but cap summaries that are
    // due are still written. Names that are neither high-volume nor limited skip this check.
    if (journalAdmission().admit(aggregated, bytes, name, now, pending, queue)) {
      writeCapSummaries(j, queue, now, false);
      return;
    }
  }
  j.append(queue, line);
  // Keeps the estimate current until the next read. For a queue not read yet this starts from
  // zero, which does no harm: without a read time, pendingEstimate measures the journal first.
  pendingEstimate_[queue] += bytes + 1;
  // Caught here because appendJournal's handler would keep the record for a retry, and it would
  // then be written twice.
  try {
    trimIfOverHardMax(j, queue, std::int64_t(line.size()) + 1);
  } catch (const std::exception&) {
    journalTotal_.reset();  // the record is on disk; the next append tries the cap again
  }
  writeCapSummaries(j, queue, now, false);
  scheduleDelivery();
}

async::Task<> TrialOfferAnalytics::appendJournal(std::string queue, OJson record) {
  record = withContext(record);
  {
    async::Task<> step = queueWriter([queue, record] {
      return runStep([queue, record] {
        try {
          appendJournalStep(queue, record);
        } catch (const std::exception& e) {
          // Dropping the handle makes the next write open the journal again, and the total is no
          // longer known after a failed write.
          journal_.reset();
          journalTotal_.reset();
          ++storageFailures_;
          // Kept in memory up to a budget; past it the record is lost and only counted.
          const std::int64_t bytes = std::int64_t(record.dump().size());
          // With a budget of 1000 bytes and 900 held, a record of 150 is lost while a later one of
          // 80 still fits.
          if (storageRetryBytes_ + bytes <= storageRetryBudget) {
            storageRetry_.push_back({queue, record, bytes});
            storageRetryBytes_ += bytes;
          }
          qDebug().noquote() << QStringLiteral("[telemetry] journal write failed: ") +
                                    QString::fromUtf8(e.what());
          armPeriodicFlush();
        }
      });
    });
    co_await std::move(step);
  }
}

// --- first open, device id, notice facts

async::Task<> TrialOfferAnalytics::recordFirstOpen() {
  if (!anonymousEnabled) co_return;
  {
    async::Task<> step = queueWriter([]() -> async::Task<> { co_await prepareFirstOpen(true); });
    co_await std::move(step);
  }
  co_await flush();
}

namespace {
// What the stored first-open bookkeeping says: already queued, or the record
// kept from an interrupted first open (none when nothing was stored).
struct FirstOpenState {
  bool queued = false;
  std::optional<nlohmann::ordered_json> record;
};
FirstOpenState readFirstOpen(const SharedPreferences* p) {
  FirstOpenState out;
  const auto text = p->getString("analytics_first_open");
  if (!text) return out;
  // Parsing without exceptions gives a non-object for damaged text, which is then treated as
  // nothing stored.
  const auto parsed = nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
  if (!parsed.is_object()) return out;
  out.queued = parsed.value("state", std::string()) == "queued";
  if (parsed.contains("event") && parsed.at("event").is_object()) out.record = parsed.at("event");
  return out;
}
QString firstOpenText(const char* state, const nlohmann::ordered_json& record) {
  return QString::fromStdString(nlohmann::ordered_json{{"state", state}, {"event", record}}.dump());
}
nlohmann::ordered_json firstOpenProps() {
  return {{"platform", "windows"}, {"app_version", ClientIdentity::version.toStdString()}};
}
}  // namespace

async::Task<> TrialOfferAnalytics::prepareFirstOpen(bool create) {
  if (!anonymousEnabled) co_return;
  SharedPreferences* p = co_await prefs();
  try {
    const FirstOpenState stored = readFirstOpen(p);
    if (stored.queued) co_return;
    // A stored record replaces the one in memory, so a first open interrupted in an earlier run
    // goes on with its original event_id and time.
    if (stored.record) pendingFirstOpen_ = stored.record;
    if (!pendingFirstOpen_) {
      if (!create) co_return;
      pendingFirstOpen_ = event(std::string("first_open"), firstOpenProps());
    }
    const OJson record = *pendingFirstOpen_;
    const QString pending = firstOpenText("pending", record);
    const QString queued = firstOpenText("queued", record);
    // An id that cannot be saved stops the step here, before the outbox is touched.
    co_await deviceId();
    // The record is saved as pending, then put in the outbox, then marked queued. If the run ends
    // between these saves, the next one finds the pending record, and the check on the exact text
    // keeps it from entering the outbox twice while it still waits there.
    if (!stored.record) requireSaved(co_await p->setString(kFirstOpenKey, pending));
    QStringList outbox = p->getStringList(kOutboxKey).value_or(QStringList());
    const QString text = QString::fromStdString(record.dump());
    if (!outbox.contains(text)) {
      outbox << text;
      requireSaved(co_await p->setStringList(kOutboxKey, outbox));
    }
    requireSaved(co_await p->setString(kFirstOpenKey, queued));
    pendingFirstOpen_.reset();
  } catch (...) {
    // pendingFirstOpen_ stays set on failure, so a later try in this run reuses the same record.
    armPeriodicFlush();
    throw;
  }
}

async::Task<QString> TrialOfferAnalytics::deviceId() {
  if (deviceId_) co_return *deviceId_;
  SharedPreferences* p = co_await prefs();
  // Checked again because another caller may have set the id while this one was suspended.
  if (deviceId_) co_return *deviceId_;
  // A stored value that is not shaped like a UUID is replaced by a new one.
  if (auto stored = p->getString(kDeviceIdKey); stored && validUuid(*stored)) {
    deviceId_ = *stored;
    co_return *deviceId_;
  }
  const QString made = QString::fromStdString(newUuid());
  requireSaved(co_await p->setString(kDeviceIdKey, made));
  // Cached only after the save succeeded, so an id that was not stored is not handed out.
  deviceId_ = made;
  co_return made;
}

async::Task<> TrialOfferAnalytics::appendNativeNoticeFactDurably(QString eventId, QString owner,
                                                                 QString state, std::int64_t tsMs) {
  // One to 19 digits without a leading zero: 42 passes, while 0, 042 and an empty owner are
  // refused.
  static const QRegularExpression ownerShape(QStringLiteral("^[1-9][0-9]{0,18}$"));
  static const std::set<QString> states{"permission_denied",      "permission_unknown",
                                        "os_submitted",           "os_submission_failed",
                                        "explanation_requested",  "explanation_opened",
                                        "explanation_open_failed"};
  if (!ownerShape.match(owner).hasMatch() || !validUuid(eventId) || tsMs <= 0 ||
      !states.count(state))
    throw std::invalid_argument("Invalid native notice fact");
  const bool failed = state == "os_submission_failed" || state == "explanation_open_failed";
  const std::string name = failed ? "app_error" : "ui_action";
  OJson props{{"action", "blocked_os_notification"},
              {"source", "blocked_rule"},
              {"state", state.toStdString()}};
  if (state.endsWith(QStringLiteral("_failed"))) props["reason"] = state.toStdString();
  // The id and time come from the caller, so submitting the same fact again yields the same
  // event_id.
  OJson record{{"event_id", eventId.toStdString()},
               {"ts", tsMs},
               {"name", name},
               {"props", AppErrorMetadata::forEvent(name, props)}};
  const std::string queue = "account_" + owner.toStdString();
  {
    if (!journalEnabled) {
      const QString who = owner;
      const std::string text = record.dump();
      // Run with propagateError, so a failed save reaches the caller, which ordinary recording
      // does not allow.
      async::Task<> step = queueWriter(
          [who, text]() -> async::Task<> {
            SharedPreferences* p = co_await prefs();
            QStringList list = p->getStringList(ownerListKey(who)).value_or(QStringList());
            list << QString::fromStdString(text);
            if (const auto awaited = co_await p->setStringList(ownerListKey(who), list); !awaited)
              throw StateError("Native fact not saved");
            armPeriodicFlush();
          },
          true);
      co_await std::move(step);
      co_return;
    }
    // Appends straight to the journal: no caps, no context and no in-memory retry. A failure is
    // thrown to the caller instead, who then knows the fact was not stored.
    async::Task<> step = queueWriter(
        [queue, record] {
          return runStep([queue, record] {
            journal().append(queue, record.dump());
            // Delivery starts from the event loop, because this step still holds the write chain.
            QTimer::singleShot(0, [] { async::detach(deliverJournal()); });
          });
        },
        true);
    co_await std::move(step);
  }
}

// --- recorder scope

std::string TrialOfferAnalytics::diagnosticRecorderScope() {
  // Gives a text such as true|42|3|process-id, with null for an unknown owner; it differs as soon
  // as the sign-in state, owner, revision or process does.
  const auto owner = MyAPI::trialAnalyticsOwner();
  return std::string(signedIn() ? "true" : "false") + "|" +
         (owner ? owner->toStdString() : std::string("null")) + "|" +
         std::to_string(MyAPI::accountRevision().value()) + "|" + processId();
}

TrialOfferAnalytics::Recorder TrialOfferAnalytics::captureDiagnosticRecorder() {
  // Read now and copied into the recorder, so an event recorded after a sign-out or account switch
  // still goes to the account that was current at capture.
  const bool in = signedIn();
  const auto owner = MyAPI::trialAnalyticsOwner();
  const int revision = MyAPI::accountRevision().value();
  return [in, owner, revision](const std::string& name, OJson props) {
    return routeCaptured(in, owner, revision, name, std::move(props));
  };
}

async::Task<> TrialOfferAnalytics::routeCaptured(bool signedIn, std::optional<QString> owner,
                                                 int revision, std::string name, OJson props) {
  OJson record = event(name, props);
  if (!signedIn) {
    co_await sendAnonymous(std::move(record));
  } else if (owner) {
    co_await enqueue(owner, std::move(record));
  } else {
    // enqueuePending stores the record as given, so the context is added here; enqueue does that
    // itself.
    co_await enqueuePending(withContext(record), revision, processId());
  }
}

async::Task<> TrialOfferAnalytics::runStep(std::function<void()> step) {
  step();
  co_return;
}

void TrialOfferAnalytics::resetForTesting() {
  // signOutListener_ is left as it is: the listener stays registered, and clearing the flag would
  // add a second one.
  tail_.reset();
  journal_.reset();
  storageRetry_.clear();
  storageRetryBytes_ = 0;
  storageFailures_ = 0;
  pendingFirstOpen_.reset();
  lastAppOpen_.reset();
  deviceId_.reset();
  pendingEstimate_.clear();
  pendingReadAt_.clear();
  journalTotal_.reset();
  if (deliveryTimer_) std::exchange(deliveryTimer_, {})();
  cancelPeriodicFlush();
  running_.reset();
  lapsedSince_.reset();
  journalAdmission() = JournalAdmission{};
  TelemetryCaps::resetForTesting();
}

}  // namespace tolvan::services
