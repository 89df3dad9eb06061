/*
 * Probes one foreign and one Russian address directly, and keeps a stored ledger of the end steps
 * already taken. A round passes when either address answers, so a single dead site does not read
 * as a lost network; the outcome goes both to the feed and to the caller. The ledger is
 * independent of the probe: claim returns true when a mark is new for the trial. It holds one
 * trial at a time, so claiming for another trial drops the earlier marks.
 */
#include "app/features/nopay/checks/nopay_post_end_net.h"

#include <QTimer>

#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/timer.h"

namespace tolvan::nopay {

using std::chrono::milliseconds;

NopayPostEndNet::NopayPostEndNet(HttpNopayHeadProbe& probe, NopayFeed& feed,
                                 const NopayClock& clock, Delay delay)
    : probe_(probe),
      feed_(feed),
      clock_(clock),
      delay_(delay ? std::move(delay) : Delay(async::delay)) {}

async::Task<bool> NopayPostEndNet::run() {
  const Micros start = clock_.monotonic();
  const NopayCheckTargets& targets = NopayCheckTargets::current();
  auto round = [this, &targets]() -> async::Task<std::pair<NopayHeadOutcome, NopayHeadOutcome>> {
    auto foreign = probe_.head(targets.foreign.front(), timeout);
    auto local = probe_.head(targets.russian(), timeout);
    const NopayHeadOutcome a = co_await std::move(foreign);
    const NopayHeadOutcome b = co_await std::move(local);
    co_return std::pair{a, b};
  };
  auto first = round();
  std::pair<NopayHeadOutcome, NopayHeadOutcome> last = co_await std::move(first);
  // A round awaits both probes, so the slower one counts: failures after 40 ms and 700 ms give at
  // least 700 ms and no second round.
  const Micros took = clock_.monotonic() - start;
  // Only a fast failure is worth a second look; a slow one would only be slow again.
  if (!last.first.ok && !last.second.ok && took < milliseconds(500)) {
    auto waiting = delay_(retryDelay);
    co_await std::move(waiting);
    auto second = round();
    last = co_await std::move(second);
  }
  const bool ok = last.first.ok || last.second.ok;
  // The time runs from start, so after a retry it also contains the pause, at least 2000 ms with
  // the default delay.
  Json props{{"ok", ok},
             {"ms", std::chrono::duration_cast<milliseconds>(clock_.monotonic() - start).count()}};
  // The foreign error is preferred, then the local one, then "other".
  if (!ok)
    props["err_code"] =
        s(last.first.err ? *last.first.err : last.second.err.value_or(QStringLiteral("other")));
  feed_.log(QStringLiteral("nopay_post_end_net"), props);
  co_return ok;
}

async::Task<bool> NopayEndTraceLedger::claim(std::int64_t trialId, NopayEndMark mark) {
  const QString name = mark == NopayEndMark::selfStopped ? QStringLiteral("selfStopped")
                                                         : QStringLiteral("postEndNet");
  app::SharedPreferences* prefs = nullptr;
  try {
    prefs = co_await app::SharedPreferences::getInstance();
    const std::optional<QString> text = prefs->getString(kPreference);
    if (text) {
      const Json j = Json::parse(text->toStdString(), nullptr, false);
      // trial_ is empty after a restart and differs from every stored number, so the saved marks
      // are loaded then. A record of the trial already in memory leaves its marks alone.
      if (j.is_object() && j.contains("trial") && j["trial"].is_number_integer() &&
          j["trial"].get<std::int64_t>() != trial_) {
        trial_ = j["trial"].get<std::int64_t>();
        marks_.clear();
        if (j.contains("marks") && j["marks"].is_array())
          for (const auto& m : j["marks"])
            if (m.is_string()) marks_.insert(q(m.get<std::string>()));
      }
    }
  } catch (...) {
  }
  if (trial_ != trialId) {
    trial_ = trialId;
    marks_.clear();
  }
  if (!marks_.insert(name).second) co_return false;
  Json marks = Json::array();
  for (const QString& m : marks_) marks.push_back(s(m));
  // A failed write does not take the claim back; the caller still gets true.
  try {
    if (prefs) {
      const std::string key = kPreference;
      const QString text = q(Json{{"trial", trialId}, {"marks", marks}}.dump());
      auto writing = prefs->setString(key, text);
      co_await std::move(writing);
    }
  } catch (...) {
  }
  co_return true;
}

}  // namespace tolvan::nopay
