// Delivery of the journal queues to POST /events in confirmed batches.

#include <QDebug>
#include <QTimer>

#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

using OJson = nlohmann::ordered_json;
using app::SharedPreferences;

namespace {
// The most lines one pass takes from a queue; with 120 waiting, a pass sends 50 and the other 70
// are left to later passes.
constexpr int kBatch = 50;
// 48 MiB (48 * 1,048,576 bytes), counted over all queues together and not for each.
constexpr std::int64_t kHardMax = 50'331'648;
}  // namespace

// The anonymous queue always comes first and the account's, if any, last, so callers may take
// queues.back() as the signed-in owner's queue. An empty owner counts as signed out: "42" gives
// {"anonymous", "account_42"}, "" gives {"anonymous"}.
std::vector<std::string> TrialOfferAnalytics::deliveredQueues(const std::optional<QString>& owner) {
  std::vector<std::string> queues{"anonymous"};
  if (owner && !owner->isEmpty()) queues.push_back("account_" + owner->toStdString());
  return queues;
}

void TrialOfferAnalytics::scheduleDelivery() {
  if (deliveryCoalesce.count() == 0) {
    QTimer::singleShot(0, [] { async::detach(deliverJournal()); });
    return;
  }
  if (deliveryTimer_) return;  // a burst gives one delivery after its first write
  deliveryTimer_ = clock().start(deliveryCoalesce, [] {
    // Cleared before the delivery starts, so that a write made while it runs can arm the next one.
    deliveryTimer_ = nullptr;
    async::detach(deliverJournal());
  });
}

// A timer that is already armed keeps its own delay, even if the new one is shorter. A caller that
// wants to change the delay has to call cancelPeriodicFlush first, as drainJournal does.
void TrialOfferAnalytics::armPeriodicFlush(std::chrono::milliseconds delay) {
  if (!periodicFlushEnabled || periodicTimer_) return;
  periodicDelay_ = delay.count();
  periodicTimer_ = clock().start(delay, [] {
    periodicTimer_ = nullptr;
    periodicDelay_.reset();
    async::detach(flush());
  });
}

void TrialOfferAnalytics::cancelPeriodicFlush() {
  // The handle is emptied before the cancel function it held is called, so the member never keeps
  // a used one.
  if (periodicTimer_) std::exchange(periodicTimer_, {})();
  periodicDelay_.reset();
}

async::Task<> TrialOfferAnalytics::flush() {
  if (!journalEnabled) {
    // The owner is fixed when the flush is asked for, not when the queued step runs; flushOwner
    // compares it with the current owner again.
    const std::optional<QString> owner = MyAPI::trialAnalyticsOwner();
    async::Task<> step = queueWriter([owner] { return flushLists(owner); });
    co_await std::move(step);
    co_return;
  }
  {
    async::Task<> step = queueWriter([]() -> async::Task<> { co_await prepareFirstOpen(false); });
    co_await std::move(step);
  }
  // Awaited outside any writer step, because drainJournal queues writer steps of its own and waits
  // for them.
  co_await deliverJournal();
}

// Only one pass runs at a time. A call that finds one running waits for its gate and returns
// without a second pass, so lines appended after that pass had read its batch may still be waiting
// when this returns.
async::Task<> TrialOfferAnalytics::deliverJournal() {
  if (std::shared_ptr<TelemetryGate> running = running_) {
    co_await running->wait();
    co_return;
  }
  auto mine = std::make_shared<TelemetryGate>();
  running_ = mine;
  // Whatever the pass throws stops here; otherwise the gate would stay shut and every waiter would
  // hang.
  try {
    co_await drainJournal();
  } catch (...) {
  }
  // Cleared before the gate opens, so that a waiter which then calls deliverJournal starts a new
  // pass instead of finding the old gate.
  if (running_ == mine) running_.reset();
  mine->open();
}

// Keeps a running total to spare a folder read on each append. With a known total of 50,331,000
// bytes, an append of 600 is just added, while one of 700 could pass the cap of 50,331,648 and has
// the folder measured. A negative count or an unknown total also leads to a measurement.
void TrialOfferAnalytics::trimIfOverHardMax(const DiagnosticEventJournal& journal,
                                            const std::string& queue, std::int64_t appended) {
  // An append only adds to the known total; the folder is read again only
  // when that total could be over the cap (acknowledged lines make it high).
  if (appended >= 0 && journalTotal_ && *journalTotal_ + appended <= kHardMax) {
    *journalTotal_ += appended;
    return;
  }
  const std::int64_t total = journal.totalPendingBytes();
  journalTotal_ = total;
  if (total <= kHardMax) return;
  // One cap over every queue, signed-out accounts' too: the oldest lines go
  // first, key events only when the others are not enough.
  const TrimResult trimmed = journal.trimOldestOverall(&TelemetryCaps::isKeyEvent);
  // Trimming may have shortened any queue, so the cached figures for all of them are dropped. The
  // report appended below needs no counting either: with the total unknown, the next call measures
  // the folder.
  pendingEstimate_.clear();
  pendingReadAt_.clear();
  journalTotal_.reset();
  if (trimmed.count == 0) return;
  OJson props = ClientDiagnostics::context();
  props["reason"] = "queue_trimmed_oldest";
  props["occurrence_count"] = trimmed.count;
  props["discarded_bytes"] = trimmed.bytes;
  props["ok"] = false;
  journal.append(queue, event("diagnostic_storage_failed", props).dump());
}

// Picks the pending events that belong to the current account session and leaves the stored list
// untouched. The caller saves the result first and then removes kPendingKey, which also drops the
// items not picked.
std::vector<std::string> TrialOfferAnalytics::migratePending(SharedPreferences* p) {
  std::vector<std::string> into;
  const QStringList items = p->getStringList(kPendingKey).value_or(QStringList());
  const int revision = MyAPI::accountRevision().value();
  for (const QString& text : items) {
    // With exceptions turned off, bad text parses to a discarded value, which is not an object and
    // is skipped.
    const OJson item = OJson::parse(text.toStdString(), nullptr, false);
    if (!item.is_object() || !item.contains("event") || !item["event"].is_object()) continue;
    const std::string pid = item.value("pid", "");
    const int rev =
        item.contains("rev") && item["rev"].is_number_integer() ? item["rev"].get<int>() : -1;
    // An item of this process must carry the current account revision: rev 3 is left out once the
    // revision is 4. For an item of another process its rev is not looked at; it belongs only
    // while the current revision is still the one the session was restored with.
    const bool thisRun = pid == process();
    const bool belongs =
        thisRun ? rev == revision
                : MyAPI::restoredSessionRevision && *MyAPI::restoredSessionRevision == revision;
    if (belongs) into.push_back(item["event"].dump());
  }
  return into;
}

// Moves what the preference lists hold into the journal. Each list is appended before its key is
// removed, so a stop in between can leave duplicates but loses nothing. It runs on every pass and
// finds nothing to move once the lists are empty.
async::Task<> TrialOfferAnalytics::migrate(std::vector<std::string> queues,
                                           std::optional<QString> owner) {
  SharedPreferences* p = co_await SharedPreferences::getInstance();
  const DiagnosticEventJournal& j = journal();
  for (const std::string& queue : queues) {
    // "account_42" maps to "trial_offer_events_42", the key ownerListKey builds; the two must stay
    // in step.
    const std::string key =
        queue == "anonymous" ? std::string(kOutboxKey)
                             : "trial_offer_events_" + queue.substr(std::string("account_").size());
    const QStringList list = p->getStringList(key).value_or(QStringList());
    for (const QString& text : list) j.append(queue, text.toStdString());
    if (!list.isEmpty()) co_await p->remove(key);
  }
  trimIfOverHardMax(j, queues.back());
  // Pending events need an owner; while signed out they stay where they are.
  if (owner && !p->getStringList(kPendingKey).value_or(QStringList()).isEmpty()) {
    const std::string queue = "account_" + owner->toStdString();
    for (const std::string& text : migratePending(p)) j.append(queue, text);
    co_await p->remove(kPendingKey);
  }
  writeRetries(j);
  writeStorageFailure(j, queues.back());
}

// A failed migration must not stop the delivery of lines already in the journal. Lists not yet
// removed are tried again on the next pass.
async::Task<> TrialOfferAnalytics::migrateSwallowing(std::vector<std::string> queues,
                                                     std::optional<QString> owner) {
  try {
    co_await migrate(std::move(queues), std::move(owner));
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[telemetry] migration failed: ") +
                              QString::fromUtf8(e.what());
  }
}

// One pass: move old lists in, then for each queue read a batch, send it, acknowledge what was
// confirmed and compact, and last choose when the next flush comes.
async::Task<> TrialOfferAnalytics::drainJournal() {
  co_await settle();
  try {
    const DiagnosticEventJournal& j = journal();
    const std::optional<QString> owner = MyAPI::trialAnalyticsOwner();
    const std::vector<std::string> queues = deliveredQueues(owner);
    {
      async::Task<> step =
          queueWriter([queues, owner] { return migrateSwallowing(queues, owner); });
      co_await std::move(step);
    }
    // "more" means something is left to send, "failed" that a readable line was not confirmed;
    // together they choose the next delay.
    bool failed = false;
    bool more = false;
    for (const std::string& queue : queues) {
      const std::vector<JournalEvent> events = j.peek(queue, kBatch);
      std::set<std::string> done;
      // Runs parallel to events. The records array skips unreadable lines, so its positions do not
      // match and confirmations are matched by event_id.
      std::vector<bool> unreadable(events.size(), false);
      if (!events.empty()) {
        OJson records = OJson::array();
        for (std::size_t i = 0; i < events.size(); ++i) {
          OJson record = events[i].valid ? OJson::parse(events[i].line, nullptr, false) : OJson();
          if (!record.is_object()) {
            unreadable[i] = true;
            continue;
          }
          records.push_back(std::move(record));
        }
        if (!records.empty()) {
          const QString device = co_await deviceId();
          const std::optional<QString> batchOwner = queue == "anonymous" ? std::nullopt : owner;
          done = co_await MyAPI::sendDiagnosticBatch(batchOwner, device, std::move(records));
        }
      }
      // A line that cannot be read is never delivered: it is passed over and
      // reported once, so that it cannot hold the queue back for good.
      std::int64_t discardedBytes = 0;
      int discardedLines = 0;
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (unreadable[i]) {
          j.acknowledge(queue, events[i].endOffset);
          // Counts one byte more than the line's text, so a 120-byte line adds 121.
          discardedBytes += std::int64_t(events[i].line.size()) + 1;
          ++discardedLines;
          continue;
        }
        const OJson record = OJson::parse(events[i].line);
        const std::string id = record.contains("event_id") && record["event_id"].is_string()
                                   ? record["event_id"].get<std::string>()
                                   : std::string();
        // Stops at the first unconfirmed line, since acknowledging a later offset would pass over
        // it too. With lines a, b, c and a reply confirming a and c, only a is acknowledged; b and
        // c go out again.
        if (id.empty() || !done.count(id)) {
          failed = more = true;
          break;
        }
        j.acknowledge(queue, events[i].endOffset);
      }
      if (discardedLines > 0) {
        OJson props = ClientDiagnostics::context();
        props["reason"] = "unreadable_event_discarded";
        props["occurrence_count"] = discardedLines;
        props["discarded_bytes"] = discardedBytes;
        props["ok"] = false;
        const OJson report = event("diagnostic_storage_failed", props);
        {
          async::Task<> step = queueWriter([queue, report] {
            return runStep([queue, report] { journal().append(queue, report.dump()); });
          });
          co_await std::move(step);
        }
        // The report just appended is itself a line to deliver.
        more = true;
      }
      {
        // Compaction only tidies up, so its failure is swallowed and the next pass tries again.
        async::Task<> step = queueWriter([queue] {
          return runStep([queue] {
            try {
              journal().compactIfDrained(queue);
            } catch (...) {
            }
          });
        });
        co_await std::move(step);
      }
      // Catches lines beyond the batch and those appended while the request was out.
      if (!j.peek(queue, 1).empty()) more = true;
    }
    if (more || !storageRetry_.empty() || pendingFirstOpen_) {
      // Cancelled first because arming does nothing while a timer is set. A failure or a pending
      // first open waits 60 s; a plain backlog goes on after 100 ms.
      cancelPeriodicFlush();
      armPeriodicFlush(failed || pendingFirstOpen_ ? std::chrono::milliseconds(60'000)
                                                   : std::chrono::milliseconds(100));
    } else {
      cancelPeriodicFlush();
    }
  } catch (const std::exception& e) {
    // Dropped so that the next pass does not go on with the journal object in use when the error
    // came.
    journal_.reset();
    qDebug().noquote() << QStringLiteral("[telemetry] delivery failed: ") +
                              QString::fromUtf8(e.what());
    armPeriodicFlush();
  }
}

// Joins the first waiting line of each delivered queue into one string, which flushNow compares
// between passes to see progress. Empty means nothing was found waiting; on an error it returns
// what it has so far.
std::string TrialOfferAnalytics::journalHead() {
  std::string head;
  try {
    const DiagnosticEventJournal& j = journal();
    for (const std::string& queue : deliveredQueues(MyAPI::trialAnalyticsOwner())) {
      const auto events = j.peek(queue, 1);
      if (events.empty()) continue;
      if (!head.empty()) head += "\n";
      head += queue + ":" + events.front().line;
    }
  } catch (...) {
  }
  return head;
}

async::Task<> TrialOfferAnalytics::flushCapSummaries() {
  {
    async::Task<> step = queueWriter([]() -> async::Task<> {
      try {
        // Checked before journal() is called, so the journal is not touched when nothing was
        // dropped.
        if (!journalAdmission().hasDropped()) co_return;
        const DiagnosticEventJournal& j = journal();
        const std::int64_t now = clock().now();
        for (const std::string& queue : journalAdmission().queuesWithDrops())
          writeCapSummaries(j, queue, now, true);
      } catch (...) {
      }
    });
    co_await std::move(step);
  }
}

async::Task<> TrialOfferAnalytics::flushNow(std::chrono::milliseconds timeout) {
  // The delivery below takes the place of the coalesced one.
  if (deliveryTimer_) std::exchange(deliveryTimer_, {})();
  if (!journalEnabled) co_return;
  co_await flushCapSummaries();
  auto deliver = []() -> async::Task<> {
    // A running pass may have read its batch before the summaries were written, and deliverJournal
    // would merely join it; so it is waited out first.
    if (std::shared_ptr<TelemetryGate> running = running_) co_await running->wait();
    co_await settle();
    std::string head = journalHead();
    // At most 8 passes of 50 lines, so up to 400 lines of a queue. An unchanged head means the
    // last pass moved nothing, and another would most likely do the same.
    for (int i = 0; i < 8 && !head.empty(); ++i) {
      co_await deliverJournal();
      std::string next = journalHead();
      if (next == head) break;
      head = std::move(next);
    }
  };
  try {
    async::Task<> work = deliver();
    // On the pipeline's clock, as its other delays are.
    co_await async::timeout(std::move(work), timeout, clock().start);
  } catch (...) {
    // What is not confirmed stays on disk for the next delivery.
  }
}

}  // namespace tolvan::services
