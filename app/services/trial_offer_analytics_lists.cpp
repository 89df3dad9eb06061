// The preference-list mode of the recorder (journalEnabled false): each
// owner's records wait in "trial_offer_events_" + owner, the anonymous ones
// in "analytics_anonymous_outbox", and each goes to POST /events on its own.

#include <QDebug>

#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "app/services/trial_offer_analytics.h"

namespace tolvan::services {

using OJson = nlohmann::ordered_json;
using app::SharedPreferences;

namespace {
// A lapsed access token holds an owner's records back this long at most.
constexpr std::int64_t kLapsedHoldMs = 20 * 60'000;
}  // namespace

// migrate builds the same key by hand; a change of prefix here alone would leave lists behind when
// the journal is on.
std::string TrialOfferAnalytics::ownerListKey(const QString& owner) {
  return "trial_offer_events_" + owner.toStdString();
}

// Nothing is awaited between reading the list and starting to save it, so no other task's append
// can slip in there. A save that reports false throws, and listStep then skips its flush.
async::Task<> TrialOfferAnalytics::appendToList(std::string key, std::string text) {
  SharedPreferences* p = co_await SharedPreferences::getInstance();
  QStringList list = p->getStringList(key).value_or(QStringList());
  list << QString::fromStdString(text);
  if (const auto awaited = co_await p->setStringList(key, list); !awaited)
    throw StateError("Analytics preference not saved");
}

// Sends from the front, one record at a time, and removes a record only after send has consumed
// it; a stop in between sends it again rather than losing it. False means a record was refused and
// stays first. True means the list ran empty or go() ended the loop, so the caller must read the
// list to know which.
async::Task<bool> TrialOfferAnalytics::sendList(std::string key,
                                                std::function<async::Task<bool>(const OJson&)> send,
                                                std::function<bool()> go) {
  SharedPreferences* p = co_await SharedPreferences::getInstance();
  // Asked before each record, so a change of account stops the loop between two requests.
  while (go()) {
    const QStringList list = p->getStringList(key).value_or(QStringList());
    if (list.isEmpty()) break;
    const QString first = list.front();
    const OJson record = OJson::parse(first.toStdString(), nullptr, false);
    // An item that is not a record can never be sent: it leaves the list.
    if (record.is_object()) {
      const bool consumed = co_await send(record);
      if (!consumed) co_return false;
    }
    // Read again: the list may have grown while the request was out.
    QStringList now = p->getStringList(key).value_or(QStringList());
    // Only the item just handled may leave. If [a, b] became [a, b, c] while a was out, [b, c] is
    // saved; if another item is now in front, nothing is removed and the loop starts over with it.
    if (!now.isEmpty() && now.front() == first) now.removeFirst();
    if (now.isEmpty()) {
      co_await p->remove(key);
    } else if (const auto awaited = co_await p->setStringList(key, now); !awaited) {
      throw StateError("Analytics preference not saved");
    }
  }
  co_return true;
}

// Sends one owner's list, after adding the pending events that belong to the session. Does nothing
// if that owner is no longer the current one, which includes being signed out.
async::Task<> TrialOfferAnalytics::flushOwner(QString owner) {
  forgetPendingOnSignOut();
  if (owner != MyAPI::trialAnalyticsOwner()) co_return;
  SharedPreferences* p = co_await SharedPreferences::getInstance();
  const std::string key = ownerListKey(owner);
  if (!p->getStringList(kPendingKey).value_or(QStringList()).isEmpty()) {
    QStringList list = p->getStringList(key).value_or(QStringList());
    for (const std::string& text : migratePending(p)) list << QString::fromStdString(text);
    // Saved before kPendingKey is removed, so a failed save leaves the pending events in place.
    if (const auto awaited = co_await p->setStringList(key, list); !awaited)
      throw StateError("Analytics preference not saved");
    co_await p->remove(kPendingKey);
  }
  const bool waiting = !p->getStringList(key).value_or(QStringList()).isEmpty();
  if (waiting && MyAPI::accessTokenLapsed()) {
    const std::int64_t now = clock().now();
    if (!lapsedSince_) lapsedSince_ = now;
    // The hold runs from the first flush that finds records waiting and the token lapsed. A flush
    // 19 minutes later still waits; at 20 minutes (1,200,000 ms) the test is false and the records
    // are sent.
    if (now - *lapsedSince_ < kLapsedHoldMs) {
      armPeriodicFlush();
      co_return;
    }
  }
  // Reached with a usable token, with nothing waiting or after a full hold; each ends the current
  // hold, so a later lapse is timed afresh.
  lapsedSince_.reset();
  std::optional<QString> device;
  // An owner's records may go without a device id, unlike the anonymous ones, for which a failure
  // here keeps the outbox waiting.
  try {
    device = co_await deviceId();
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[telemetry] sending without a device id: ") +
                              QString::fromUtf8(e.what());
  }
  std::function<async::Task<bool>(const OJson&)> send = [owner, device](const OJson& record) {
    return MyAPI::sendTrialOfferEvent(owner, record, device);
  };
  std::function<bool()> current = [owner] { return owner == MyAPI::trialAnalyticsOwner(); };
  async::Task<bool> sending = sendList(key, send, current);
  const bool all = co_await std::move(sending);
  if (!all) {
    armPeriodicFlush();
    co_return;
  }
  // The periodic timer is shared, so it is cancelled only when the owner's list, the first open
  // and the anonymous outbox have nothing left. The list is read again because sendList also
  // returns true when the owner changed.
  if (p->getStringList(key).value_or(QStringList()).isEmpty() && !pendingFirstOpen_ &&
      p->getStringList(kOutboxKey).value_or(QStringList()).isEmpty())
    cancelPeriodicFlush();
}

async::Task<> TrialOfferAnalytics::flushAnonymous() {
  if (!anonymousEnabled) co_return;
  SharedPreferences* p = co_await SharedPreferences::getInstance();
  // Returns before a device id is asked for when there is nothing to send.
  if (p->getStringList(kOutboxKey).value_or(QStringList()).isEmpty()) co_return;
  // Starts false so that an exception arms the retry just as a refused record does.
  bool all = false;
  try {
    const QString device = co_await deviceId();
    std::function<async::Task<bool>(const OJson&)> send = [device](const OJson& record) {
      return MyAPI::sendAnonymousEvent(device, record);
    };
    // The outbox is tied to no account, so a sign-in or sign-out does not stop it.
    std::function<bool()> always = [] { return true; };
    async::Task<bool> sending = sendList(std::string(kOutboxKey), send, always);
    all = co_await std::move(sending);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[telemetry] outbox not delivered: ") +
                              QString::fromUtf8(e.what());
  }
  if (!all) armPeriodicFlush();
}

// Stores the record first and sends from the list after, so a failed request leaves it there for
// the periodic flush. Earlier records of the same list go out before it.
async::Task<> TrialOfferAnalytics::listStep(std::optional<QString> owner, std::string text) {
  try {
    std::string key = std::string(kOutboxKey);
    if (owner) key = ownerListKey(*owner);
    co_await appendToList(key, text);
    if (owner) {
      co_await flushOwner(*owner);
    } else {
      co_await flushAnonymous();
    }
  } catch (const std::exception& e) {
    armPeriodicFlush();
    qDebug().noquote() << QStringLiteral("[telemetry] event kept for later: ") +
                              QString::fromUtf8(e.what());
  }
}

// The three parts are independent: a failed first open does not hold back the owner's list, nor
// does that hold back the anonymous outbox.
async::Task<> TrialOfferAnalytics::flushLists(std::optional<QString> owner) {
  try {
    co_await prepareFirstOpen(false);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[telemetry] first open not queued: ") +
                              QString::fromUtf8(e.what());
  }
  try {
    if (owner) co_await flushOwner(*owner);
  } catch (const std::exception& e) {
    armPeriodicFlush();
    qDebug().noquote() << QStringLiteral("[telemetry] events not delivered: ") +
                              QString::fromUtf8(e.what());
  }
  co_await flushAnonymous();
}

}  // namespace tolvan::services
