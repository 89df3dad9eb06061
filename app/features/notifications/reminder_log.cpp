/*
 * Keeps each owner's reminder history as one JSON document in the preferences and publishes the
 * current account's rows through items(). Every edit is a function passed to mutate, which reads
 * the stored rows again, applies it, sorts, writes and only then publishes. logGeneration_ rises
 * with each publish and account change, so a slower restore can tell that its rows are outdated.
 * unconfirmed_ remembers the last good value of a key whose write failed, and reads prefer it to
 * the preferences.
 */
#include <QTimeZone>
#include <algorithm>

#include "app/features/notifications/reminders.h"

namespace tolvan::app {

namespace {

const std::string kLogBase = "reminder_log_v1";

std::optional<QDateTime> parseTime(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const QDateTime t =
      QDateTime::fromString(QString::fromStdString(value.get<std::string>()), Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t.toLocalTime();
}

QString utcText(const QDateTime& t) {
  return t.toUTC().toString(Qt::ISODateWithMs);
}

QString text(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                          : QString();
}

}  // namespace

// A row without a usable id, title or fire time is rejected as a whole; the other fields fall back
// to defaults.
std::optional<LoggedReminder> LoggedReminder::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_number_integer()) return std::nullopt;
  LoggedReminder row;
  const qint64 wide = id->get<qint64>();
  // Checked while still wide: 2147483648 is refused here, where the cast would change its value.
  if (wide < INT_MIN || wide > INT_MAX) return std::nullopt;
  row.id = static_cast<int>(wide);
  row.title = text(value, "title").trimmed();
  if (row.title.isEmpty()) return std::nullopt;
  const auto fires = value.find("fires_at");
  if (fires == value.end()) return std::nullopt;
  const auto firesAt = parseTime(*fires);
  if (!firesAt) return std::nullopt;
  row.firesAt = *firesAt;
  row.category =
      reminderCategoryFromName(text(value, "category")).value_or(ReminderCategory::renewal);
  row.body = text(value, "body");
  if (const auto p = value.find("payload"); p != value.end() && p->is_string())
    row.payload = QString::fromStdString(p->get<std::string>());
  // A null, empty or unparsable read_at leaves the row unread.
  if (const auto r = value.find("read_at");
      r != value.end() && r->is_string() && !r->get<std::string>().empty())
    row.readAt = parseTime(*r);
  const auto hidden = value.find("hidden");
  row.hidden = hidden != value.end() && hidden->is_boolean() && hidden->get<bool>();
  return row;
}

// rowOwner is not written. The document names the owner once, and read puts it back on each row.
nlohmann::ordered_json LoggedReminder::toJson() const {
  return {{"id", id},
          {"category", reminderCategoryName(category).toStdString()},
          {"title", title.toStdString()},
          {"body", body.toStdString()},
          {"payload", payload.toStdString()},
          {"fires_at", utcText(firesAt).toStdString()},
          {"read_at", readAt ? nlohmann::ordered_json(utcText(*readAt).toStdString())
                             : nlohmann::ordered_json(nullptr)},
          {"hidden", hidden}};
}

ValueNotifier<std::vector<LoggedReminder>>& ReminderLog::items() {
  static ValueNotifier<std::vector<LoggedReminder>> log;
  // The static initialiser registers the listener once, on the first call. On an account change it
  // raises the generation before it empties the list, so a restore still running cannot bring the
  // old rows back.
  static const bool listening = [] {
    ReminderAccount::addListener([] {
      ++logGeneration_;
      log.setValue({});
    });
    return true;
  }();
  (void)listening;
  return log;
}

std::vector<LoggedReminder> ReminderLog::read(SharedPreferences& prefs,
                                              const ReminderAccountScope& scope) {
  const std::string key = scope.key(kLogBase);
  std::optional<QString> stored;
  // The entry may hold an empty optional, which means that nothing was stored before the failed
  // write; the log then reads as empty.
  if (const auto it = unconfirmed_.find(key); it != unconfirmed_.end()) {
    stored = it->second;
  } else {
    stored = prefs.getString(key);
  }
  if (!stored) return {};
  // Exceptions are switched off, so broken text gives a discarded value that fails the object test
  // below.
  const auto doc = nlohmann::json::parse(stored->toStdString(), nullptr, false);
  if (!doc.is_object() || text(doc, "owner") != scope.owner || !doc.contains("items") ||
      !doc["items"].is_array())
    return {};
  std::vector<LoggedReminder> rows;
  for (const auto& item : doc["items"]) {
    // A bad row is skipped on its own and does not cost the rest of the history.
    if (auto row = LoggedReminder::fromJson(item)) {
      row->rowOwner = scope.owner;
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

// Coroutine parameters are taken by reference and copied at once, lambdas
// capture those copies and are named before a co_await: g++ 12 destroys
// aggregates passed by value and temporaries in a co_await operand twice.
async::Task<bool> ReminderLog::mutate(const ReminderAccountScope& scopeRef, Change changeArg,
                                      std::function<bool()> admittedArg, bool preserveArg) {
  const ReminderAccountScope scope = scopeRef;
  const Change change = changeArg;
  const std::function<bool()> admitted = admittedArg;
  const bool preserveHistory = preserveArg;
  const std::function<async::Task<bool>(SharedPreferences&)> step =
      [scope, change, admitted, preserveHistory](SharedPreferences& prefs) -> async::Task<bool> {
    // Checked inside the step, because the account may have changed between the call to mutate and
    // this point.
    if (!scope.mayStore()) co_return false;
    if (admitted && !admitted()) co_return false;
    // The change works on the stored rows and not on items(), so it builds on every earlier write,
    // even if the rows were never published.
    std::vector<LoggedReminder> rows = change(read(prefs, scope));
    for (auto& row : rows) row.rowOwner = scope.owner;
    const QDateTime now = QDateTime::currentDateTime();
    if (!preserveHistory) {
      const QDateTime oldest = now.addSecs(-kHistorySecs);
      // A row that fired exactly kHistorySecs ago is dropped too. Planned rows lie in the future
      // and stay.
      std::erase_if(rows, [&](const LoggedReminder& r) { return r.firesAt <= oldest; });
    }
    // Newest first, which the cut below relies on: resize drops the oldest rows. Rows with equal
    // times keep their order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.firesAt > b.firesAt; });
    if (!preserveHistory && rows.size() > kMaxRows) rows.resize(kMaxRows);
    if (!scope.mayStore()) co_return false;
    const std::string key = scope.key(kLogBase);
    const auto known = unconfirmed_.find(key);
    // An older unconfirmed value takes precedence. If "A" was saved and the writes of "B" and then
    // "C" fail, the entry stays "A", whatever the preferences report.
    const std::optional<QString> previous =
        known != unconfirmed_.end() ? known->second : prefs.getString(key);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows) list.push_back(row.toJson());
    const nlohmann::ordered_json doc{{"owner", scope.owner.toStdString()}, {"items", list}};
    const QString value = QString::fromStdString(doc.dump());
    bool saved = false;
    try {
      saved = co_await prefs.setString(key, value);
    } catch (...) {
      // A throwing write is recorded like a refused one, then passed on to the caller.
      unconfirmed_[key] = previous;
      throw;
    }
    if (!saved) {
      unconfirmed_[key] = previous;
      co_return false;
    }
    // After a confirmed write the preferences can be believed again.
    unconfirmed_.erase(key);
    // The rows are already saved under their owner's key, but they must not appear in another
    // account's list. False here therefore does not mean that nothing was written.
    if (!scope.isCurrent()) co_return false;
    ++logGeneration_;
    items().setValue(std::move(rows));
    co_return scope.isCurrent();
  };
  const auto result = co_await ReminderOwnedPreferences::run<bool>(scope, step);
  co_return result.value_or(false);
}

async::Task<> ReminderLog::restore(const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  ++restores_;
  restoredOwner_ = scope.owner;
  // Taken before the await. If it is 3 here and a mutate publishes meanwhile, it becomes 4, and
  // the older rows read by this restore are dropped below.
  const int generation = logGeneration_;
  const std::function<async::Task<std::vector<LoggedReminder>>(SharedPreferences&)> step =
      [scope](SharedPreferences& prefs) -> async::Task<std::vector<LoggedReminder>> {
    co_return read(prefs, scope);
  };
  auto rows = co_await ReminderOwnedPreferences::run<std::vector<LoggedReminder>>(scope, step);
  if (!scope.isCurrent() || generation != logGeneration_ || !rows) co_return;
  // Raised on publishing, so another restore that started earlier and is still waiting gives way
  // to this one.
  ++logGeneration_;
  items().setValue(std::move(*rows));
}

async::Task<bool> ReminderLog::recordShown(QString title, QString body, ReminderCategory category,
                                           int id, QString payload,
                                           const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  // Built outside the change, so the time is that of the call, not of a later write. The empty
  // owner at the end is filled in by mutate.
  const LoggedReminder row{
      id, category, title, body, payload, QDateTime::currentDateTime(), std::nullopt, false, {}};
  const Change change = [row](std::vector<LoggedReminder> rows) {
    // Replaces the whole row, so a reminder shown again under the same id starts unread and
    // visible.
    std::erase_if(rows, [&](const LoggedReminder& r) { return r.id == row.id; });
    rows.push_back(row);
    return rows;
  };
  const bool done = co_await mutate(scope, change);
  co_return done;
}

async::Task<bool> ReminderLog::recordPlan(std::vector<PlannedNotification> planArg,
                                          const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  const std::vector<PlannedNotification> plan = planArg;
  const Change change = [plan](std::vector<LoggedReminder> rows) {
    const QDateTime now = QDateTime::currentDateTime();
    // Future rows come from an earlier plan and are replaced as a set. A row that fires exactly
    // now counts as delivered and stays.
    std::erase_if(rows, [&](const LoggedReminder& r) { return r.firesAt > now; });
    for (const auto& item : plan) {
      // Plan ids are reused by position: an id that an older delivered row
      // holds is a new reminder unless that row also has its fire time.
      const bool logged = std::any_of(rows.begin(), rows.end(), [&](const LoggedReminder& r) {
        // If id 7 fired yesterday and the plan has id 7 for tomorrow, both rows are kept. A
        // planned row that matches in id and time is skipped, which preserves its read and hidden
        // state.
        return r.id == item.id && r.firesAt == item.firesAt;
      });
      if (logged) continue;
      rows.push_back({item.id, item.category, item.title, item.body, item.payload, item.firesAt,
                      std::nullopt, false, {}});
    }
    return rows;
  };
  const bool done = co_await mutate(scope, change);
  co_return done;
}

async::Task<bool> ReminderLog::markRead(int id) {
  const ReminderAccountScope scope = ReminderAccount::capture();
  const Change change = [id](std::vector<LoggedReminder> rows) {
    const QDateTime now = QDateTime::currentDateTime();
    for (auto& row : rows) {
      // An id can occur in several rows, so the loop does not stop at the first match. A row
      // already read keeps its first read time.
      if (row.id == id && !row.readAt) row.readAt = now;
    }
    return rows;
  };
  const bool done = co_await mutate(scope, change);
  co_return done;
}

async::Task<bool> ReminderLog::setHidden(int id, bool hidden) {
  const ReminderAccountScope scope = ReminderAccount::capture();
  const Change change = [id, hidden](std::vector<LoggedReminder> rows) {
    for (auto& row : rows) {
      if (row.id == id) row.hidden = hidden;
    }
    return rows;
  };
  const bool done = co_await mutate(scope, change);
  co_return done;
}

// Marks a stored row read only if the snapshot has an identical row that was also open at the
// cutoff. With a cutoff of 12:00, a row firing at 12:05 stays unread, and so does one added after
// the snapshot was taken.
std::vector<LoggedReminder> ReminderLog::applyReadSnapshot(
    std::vector<LoggedReminder> stored, const std::vector<LoggedReminder>& snapshot,
    const QDateTime& cutoff) {
  const auto open = [&cutoff](const LoggedReminder& r) {
    return !r.readAt && !r.hidden && r.firesAt <= cutoff;
  };
  for (auto& row : stored) {
    if (!open(row)) continue;
    const bool seen = std::any_of(snapshot.begin(), snapshot.end(), [&](const LoggedReminder& s) {
      return open(s) && s.id == row.id && s.category == row.category &&
             s.firesAt == row.firesAt && s.title == row.title && s.body == row.body &&
             s.payload == row.payload;
    });
    if (seen) row.readAt = cutoff;
  }
  return stored;
}

async::Task<bool> ReminderLog::markReadSnapshot(std::vector<LoggedReminder> snapshotArg,
                                                QDateTime cutoffArg,
                                                const ReminderAccountScope& scopeRef) {
  const ReminderAccountScope scope = scopeRef;
  const std::vector<LoggedReminder> snapshot = snapshotArg;
  const QDateTime cutoff = cutoffArg;
  if (!scope.mayStore()) co_return false;
  // Rows the user saw under another account are not this account's to mark.
  for (const auto& row : snapshot)
    if (row.rowOwner != scope.owner) co_return false;
  const Change change = [snapshot, cutoff](std::vector<LoggedReminder> rows) {
    return applyReadSnapshot(std::move(rows), snapshot, cutoff);
  };
  // Asked again when the step runs, since the account can change after the owner check above.
  const std::function<bool()> admitted = [scope] { return scope.isCurrent(); };
  // The last argument keeps the history whole: marking rows read neither expires old ones nor
  // applies the row limit.
  const bool done = co_await mutate(scope, change, admitted, true);
  co_return done;
}

async::Task<bool> ReminderLog::clearLog() {
  const ReminderAccountScope scope = ReminderAccount::capture();
  // Saves a document with an empty list instead of removing the key; planned rows leave the log as
  // well.
  const Change change = [](std::vector<LoggedReminder>) { return std::vector<LoggedReminder>{}; };
  const bool done = co_await mutate(scope, change);
  co_return done;
}

}  // namespace tolvan::app
