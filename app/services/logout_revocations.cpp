/*
 * Keeps signed-out access tokens as a JSON list in the session store and works through it until
 * each is ended or given up. queue() adds a token and sets the timer; the timer, a change of the
 * backoff revision and start() all lead to flush(), which sends each token and writes its result
 * back into the list as it then stands. The timer is not set before start() has run, and a flush
 * asked for during another makes the running one go round again.
 */
#include "app/services/logout_revocations.h"

#include <QDebug>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/services/api_backoff.h"
#include "app/services/my_api.h"
#include "app/services/session_store.h"

namespace tolvan::services {

namespace {

using RevocationList = nlohmann::ordered_json;

// [{"access": token, "tries": n}, ...]; anything unreadable counts as empty.
RevocationList revocationsOf(const std::optional<QString>& text) {
  if (!text) return RevocationList::array();
  RevocationList parsed = RevocationList::parse(text->toStdString(), nullptr, false);
  RevocationList out = RevocationList::array();
  if (!parsed.is_array()) return out;
  // A damaged entry is left out on its own and the rest still count; fields other than these two
  // are not carried over.
  for (auto& e : parsed)
    if (e.is_object() && e.contains("access") && e["access"].is_string() &&
        !e["access"].get<std::string>().empty() && e.contains("tries") &&
        e["tries"].is_number_integer())
      out.push_back(RevocationList{{"access", e["access"]}, {"tries", e["tries"]}});
  return out;
}

std::optional<QString> revocationText(const RevocationList& entries) {
  if (entries.empty()) return std::nullopt;
  return QString::fromStdString(entries.dump());
}

}  // namespace

LogoutRevocations& LogoutRevocations::instance() {
  static LogoutRevocations revocations;
  return revocations;
}

LogoutRevocations::LogoutRevocations() {
  send = [](QString access) { return MyAPI::revokeSession(std::move(access)); };
  retry_.setSingleShot(true);
  QObject::connect(&retry_, &QTimer::timeout, [this] { async::detach(flush()); });
}

// Doubles from one minute: 0 tries give 1 minute, 3 give 8, and 5 or more give 32. The clamp also
// keeps the shift count from going negative.
std::chrono::milliseconds LogoutRevocations::retryDelay(int tries) {
  using namespace std::chrono;
  const int step = std::clamp(tries, 0, 5);
  return duration_cast<milliseconds>(minutes(1) * (1 << step));
}

void LogoutRevocations::start() {
  // A second call must not add a second listener.
  if (started_) return;
  started_ = true;
  // The network may be back after a change, a wake or a return to the front.
  ApiBackoff::instance().revision.addListener([this](const int&) { async::detach(flush()); });
  async::detach(flush());
}

async::Task<void> LogoutRevocations::queue(QString accessToken) {
  if (accessToken.isEmpty()) co_return;
  const std::string token = accessToken.toStdString();
  // Named, never temporaries in a co_await operand: g++ 12 destroys those twice.
  const std::function<std::optional<QString>(std::optional<QString>)> add =
      [token](std::optional<QString> now) {
        RevocationList entries = revocationsOf(now);
        // A token already waiting keeps its count of tries, so queueing it again does not start it
        // afresh.
        for (const auto& e : entries)
          if (e["access"] == token) return revocationText(entries);
        entries.push_back(RevocationList{{"access", token}, {"tries", 0}});
        return revocationText(entries);
      };
  const QString key = SessionStore::kRevocations;
  auto storing = MyAPI::session().update(key, add);
  co_await std::move(storing);
  qDebug().noquote() << "[LOGOUT] the server session is ended once the network is back";
  scheduleRetry(0);
}

async::Task<int> LogoutRevocations::waiting() {
  const QString key = SessionStore::kRevocations;
  auto reading = MyAPI::session().read(key);
  const std::optional<QString> text = co_await std::move(reading);
  co_return static_cast<int>(revocationsOf(text).size());
}

async::Task<void> LogoutRevocations::flush() {
  if (flushing_) {
    // The running flush may have read its list already, so it goes round once more to take in what
    // came since.
    again_ = true;
    co_return;
  }
  flushing_ = true;
  // Clears the flag on every way out, an exception included; left set, it would make every later
  // flush return at once.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{flushing_};
  do {
    again_ = false;
    const QString key = SessionStore::kRevocations;
    auto reading = MyAPI::session().read(key);
    const std::optional<QString> stored = co_await std::move(reading);
    const RevocationList entries = revocationsOf(stored);
    if (entries.empty()) co_return;
    int mostTries = 0;
    for (const auto& e : entries) {
      const std::string token = e["access"].get<std::string>();
      // Retry is the starting value, so a send that throws counts as a failed try.
      Sent sent = Sent::retry;
      const QString access = QString::fromStdString(token);
      try {
        auto sending = send(access);
        sent = co_await std::move(sending);
      } catch (const std::exception& ex) {
        qDebug().noquote() << "[LOGOUT] revocation failed:" << ex.what();
      }
      // Written one token at a time, so a token queued meanwhile is kept.
      int tries = 0;
      const std::function<std::optional<QString>(std::optional<QString>)> settle =
          [token, sent, &tries](std::optional<QString> now) {
            RevocationList kept = RevocationList::array();
            for (auto& x : revocationsOf(now)) {
              if (x["access"] != token) {
                kept.push_back(x);
                continue;
              }
              if (sent == Sent::ended) continue;
              // With kMaxTries at 5, a token stored with 4 tries reaches 5 here and is dropped;
              // one with 3 is kept as 4.
              tries = x["tries"].get<int>() + 1;
              if (tries >= kMaxTries) continue;
              x["tries"] = tries;
              kept.push_back(x);
            }
            return revocationText(kept);
          };
      auto settling = MyAPI::session().update(key, settle);
      co_await std::move(settling);
      if (sent == Sent::ended)
        qDebug().noquote() << "[LOGOUT] a queued server session was ended";
      else if (tries >= kMaxTries)
        qDebug().noquote() << "[LOGOUT] a queued server session was given up after"
                           << kMaxTries << "tries";
      else
        mostTries = std::max(mostTries, tries);
    }
    // Counted afresh, since tokens may have been queued during the sends. The kept token with the
    // most tries sets the pause: tries of 1 and 3 give 8 minutes.
    auto counting = waiting();
    const int left = co_await std::move(counting);
    if (left > 0) scheduleRetry(mostTries);
  } while (again_);
}

// Starting a running QTimer restarts it, so the latest call alone decides the wait.
void LogoutRevocations::scheduleRetry(int tries) {
  if (!started_) return;
  retry_.start(retryDelay(tries));
}

}  // namespace tolvan::services
