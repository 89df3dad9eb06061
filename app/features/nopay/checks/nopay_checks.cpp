/*
 * Runs the trial's checks and keeps the tally behind the final event. A run measures a pass over
 * the sites, looks again where a failure may be passing, remembers the verdicts and logs them. A
 * timer repeats the pass in the background and logs only when a verdict differs from the last
 * remembered one. Both feed the same counters, which finish reports once and clears. The moment
 * set by markConnected steers the waiting and the second looks, so it should be set on each
 * connect.
 */
#include "app/features/nopay/checks/nopay_checks.h"

#include <QRegularExpression>
#include <QTimer>

#include "platform/async/completer.h"
#include "platform/async/timeout.h"
#include "platform/async/timer.h"

namespace tolvan::nopay {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// A result without an error word never matches, even if it failed.
bool failedWith(const NopayCheckResult& r, const char* err) {
  return !r.ok && r.err == QLatin1String(err);
}

}  // namespace

NopayChecks::NopayChecks(HttpNopayHeadProbe& probe, NopayFeed& feed, const NopayClock& clock,
                         TunnelUp tunnelUp, NopayScheduler& scheduler, Delay delay)
    : probe_(probe),
      feed_(feed),
      clock_(clock),
      tunnelUp_(std::move(tunnelUp)),
      scheduler_(scheduler),
      delay_(delay ? std::move(delay) : Delay(async::delay)) {}

// The flag goes down first, so that callbacks still waiting see it before they touch this object.
NopayChecks::~NopayChecks() {
  *alive_ = false;
  dispose();
}

void NopayChecks::configure(std::optional<QString> directCountry, bool localDirectOn,
                            bool measureSpeed) {
  directCountry_ = std::move(directCountry);
  localDirectOn_ = localDirectOn;
  measureSpeed_ = measureSpeed;
}

// With none, the category is left out of the results altogether, so it counts as neither ok nor
// failed.
std::optional<QUrl> NopayChecks::directTarget() const {
  if (!localDirectOn_) return std::nullopt;
  return NopayCheckTargets::current().localDirectFor(directCountry_, directCheckAddress_);
}

Micros NopayChecks::markConnected() {
  connectedAt_ = clock_.monotonic();
  return *connectedAt_;
}

// Background passes starting in the next 2 seconds are skipped; a run asked for directly is not
// held back.
void NopayChecks::holdAfterResume() {
  holdUntil_ = clock_.monotonic() + std::chrono::seconds(2);
}

std::optional<QUrl> NopayChecks::addressOf(NopayCheckCategory c) const {
  const NopayCheckTargets& t = NopayCheckTargets::current();
  switch (c) {
    case NopayCheckCategory::video:
      return t.video;
    case NopayCheckCategory::social:
      return t.social;
    case NopayCheckCategory::messenger:
      return t.messenger;
    case NopayCheckCategory::localDirect:
      return directTarget();
    // Foreign has several addresses and its own race, and speed is a download, so neither has a
    // single address here.
    default:
      return std::nullopt;
  }
}

async::Task<NopayCheckResult> NopayChecks::single(QUrl address, milliseconds timeout) {
  auto probing = probe_.head(std::move(address), timeout);
  const NopayHeadOutcome o = co_await std::move(probing);
  if (o.ok) co_return NopayCheckResult{true, o.ms, std::nullopt};
  co_return NopayCheckResult{false, o.ms, o.err.value_or(QStringLiteral("other"))};
}

// Asks all the foreign sites and succeeds on the second success. With answers ok in 120 ms, a
// timeout, then ok in 300 ms, the result is ok with 120 ms. If too few succeed, it waits for every
// answer and gives the longest time and the first error to arrive.
async::Task<NopayCheckResult> NopayChecks::foreign(milliseconds timeout) {
  struct Race {
    std::vector<NopayCheckResult> answers;
    std::size_t total = 0;
    std::shared_ptr<async::Completer<NopayCheckResult>> done =
        async::Completer<NopayCheckResult>::create();
  };
  // Shared with every probe, because late answers still arrive after this method has returned.
  auto race = std::make_shared<Race>();
  const auto& targets = NopayCheckTargets::current().foreign;
  race->total = targets.size();
  // With no probes nothing would ever complete the race.
  if (targets.empty()) co_return NopayCheckResult{false, 0, QStringLiteral("other")};
  for (const QUrl& url : targets) {
    auto one = [](NopayChecks* self, QUrl url, milliseconds timeout, std::shared_ptr<Race> race,
                  std::shared_ptr<bool> alive) -> async::Task<> {
      auto probing = self->single(url, timeout);
      const NopayCheckResult r = co_await std::move(probing);
      // The object may be gone, or the race decided, by the time this answer arrives.
      if (!*alive || race->done->isCompleted()) co_return;
      race->answers.push_back(r);
      int oks = 0;
      std::int64_t bestOk = INT64_MAX, worst = 0;
      std::optional<QString> firstErr;
      for (const auto& a : race->answers) {
        if (a.ok) {
          ++oks;
          bestOk = std::min(bestOk, a.ms);
        }
        worst = std::max(worst, a.ms);
        if (!firstErr && a.err) firstErr = a.err;
      }
      // The second success decides; later answers are not waited for.
      if (oks >= 2)
        race->done->complete(NopayCheckResult{true, bestOk, std::nullopt});
      else if (race->answers.size() == race->total)
        race->done->complete(
            NopayCheckResult{false, worst, firstErr.value_or(QStringLiteral("other"))});
    };
    async::detach(one(this, url, timeout, race, alive_));
  }
  const NopayCheckResult result = co_await *race->done;
  co_return result;
}

// The order of the results is fixed: foreign first, then the others that have an address. The
// shown limit applies to those others only.
async::Task<NopayChecks::Results> NopayChecks::pass(milliseconds timeout,
                                                    std::optional<milliseconds> shown) {
  const milliseconds shownTimeout = shown.value_or(timeout);
  auto f = foreign(timeout);
  std::vector<std::pair<NopayCheckCategory, async::Task<NopayCheckResult>>> others;
  for (NopayCheckCategory c : {NopayCheckCategory::video, NopayCheckCategory::social,
                               NopayCheckCategory::messenger, NopayCheckCategory::localDirect}) {
    const std::optional<QUrl> address = addressOf(c);
    if (address) others.emplace_back(c, single(*address, shownTimeout));
  }
  Results results;
  results.emplace_back(NopayCheckCategory::foreign, co_await std::move(f));
  for (auto& [c, task] : others) {
    const NopayCheckResult r = co_await std::move(task);
    results.emplace_back(c, r);
  }
  co_return results;
}

async::Task<std::pair<NopayChecks::Results, bool>> NopayChecks::checkedPass(milliseconds timeout) {
  const bool fresh = connectedAt_ && clock_.monotonic() - *connectedAt_ < std::chrono::seconds(10);
  auto first = pass(timeout);
  Results results = co_await std::move(first);
  int timeouts = 0;
  bool anyFailed = false;
  for (const auto& [c, r] : results) {
    if (failedWith(r, "timeout")) ++timeouts;
    if (!r.ok) anyFailed = true;
  }
  // An outage, or a failure right after connecting: look once more.
  if (timeouts >= 2 || (fresh && anyFailed)) {
    auto waiting = delay_(milliseconds(2500));
    co_await std::move(waiting);
    auto second = pass(timeout);
    results = co_await std::move(second);
    co_return std::pair{results, true};
  }
  co_return std::pair{results, false};
}

// The quick pass: only sites that timed out are asked again, and only if foreign passed, since
// otherwise the tunnel itself is in doubt. With a timeout of 3000 ms, foreign gets 3000, the
// others 2200, and the second look 1200.
async::Task<std::pair<NopayChecks::Results, bool>> NopayChecks::relookedPass(milliseconds timeout) {
  auto first = pass(timeout, std::min(timeout, milliseconds(2200)));
  Results results = co_await std::move(first);
  const NopayCheckResult* f = nullptr;
  for (const auto& [c, r] : results)
    if (c == NopayCheckCategory::foreign) f = &r;
  if (!f || !f->ok) co_return std::pair{results, false};
  std::vector<std::pair<std::size_t, async::Task<NopayCheckResult>>> again;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const NopayCheckCategory c = results[i].first;
    // Other errors, such as a refusal, are taken as they are.
    if (c == NopayCheckCategory::foreign || !failedWith(results[i].second, "timeout")) continue;
    const std::optional<QUrl> address = addressOf(c);
    if (address) again.emplace_back(i, single(*address, std::min(timeout, milliseconds(1200))));
  }
  if (again.empty()) co_return std::pair{results, false};
  for (auto& [i, task] : again) {
    // The second answer replaces the first. An "unchecked" result still has ok false, so it is
    // counted among the failures.
    NopayCheckResult r = co_await std::move(task);
    // Timed out twice: not a verdict on the site.
    if (failedWith(r, "timeout")) r.err = QStringLiteral("unchecked");
    results[i].second = r;
  }
  co_return std::pair{results, true};
}

// Replaces the last verdicts as a whole, while the run and failure counts add up until finish.
void NopayChecks::remember(const NopayCheckRun& run) {
  ++runs_;
  std::vector<std::pair<NopayCheckCategory, bool>> ok;
  for (const auto& [c, r] : run.results) {
    if (!r.ok) ++fails_[eventKey(c)];
    ok.emplace_back(c, r.ok);
  }
  lastOk_ = ok;
}

async::Task<NopayCheckRun> NopayChecks::run(NopayCheckRunKind kind, milliseconds timeout,
                                            bool settle) {
  if (settle && connectedAt_) {
    // Gives a new connection 1.5 seconds to settle: a run asked for 600 ms after connecting waits
    // another 900, and one asked for after 2 seconds does not wait.
    const Micros until = *connectedAt_ + milliseconds(1500);
    const Micros now = clock_.monotonic();
    if (until > now) {
      auto waiting = delay_(duration_cast<milliseconds>(until - now));
      co_await std::move(waiting);
    }
  }
  const Micros start = clock_.monotonic();
  std::optional<async::Task<std::optional<std::int64_t>>> speed;
  if (measureSpeed_) {
    // Outside a change run the download gets at most 1.5 seconds, so a limit of 3000 ms becomes
    // 1500 and one of 1000 stays.
    const milliseconds limit = (kind != NopayCheckRunKind::change && timeout > milliseconds(1500))
                                   ? milliseconds(1500)
                                   : timeout;
    speed.emplace(probe_.speed(NopayCheckTargets::current().speed, limit));
  }
  std::pair<Results, bool> got;
  // A change or a settling run takes the thorough pass, the others the quick one.
  if (kind == NopayCheckRunKind::change || settle) {
    auto checking = checkedPass(timeout);
    got = co_await std::move(checking);
  } else {
    auto checking = relookedPass(timeout);
    got = co_await std::move(checking);
  }
  NopayCheckRun run;
  run.kind = kind;
  if (speed) run.mbps = co_await std::move(*speed);
  // Taken after the download is awaited, so the duration includes it.
  run.ms = duration_cast<milliseconds>(clock_.monotonic() - start).count();
  run.results = got.first;
  remember(run);
  Json props = run.eventProps();
  if (got.second) props["retry"] = true;
  feed_.log(QStringLiteral("nopay_checks_result"), props);
  co_return run;
}

void NopayChecks::startBackground() {
  // Starting again replaces the old timer, so two never run side by side.
  if (background_) background_->cancel();
  std::weak_ptr<bool> alive = alive_;
  background_ = scheduler_.periodic(std::chrono::seconds(60), [this, alive] {
    // Checked before this is used, as the callback may fire after the object is destroyed.
    const auto a = alive.lock();
    if (a && *a) async::detach(backgroundPass());
  });
}

async::Task<> NopayChecks::backgroundPass() {
  const Micros now = clock_.monotonic();
  // Skipped while another pass is busy, during the hold after a resume, and in the first 1.5
  // seconds of a connection.
  if (backgroundBusy_ || (holdUntil_ && *holdUntil_ > now) ||
      (connectedAt_ && *connectedAt_ + milliseconds(1500) > now))
    co_return;
  if (tunnelUp_) {
    // If the question itself throws, the tunnel is taken to be up and the pass goes on.
    bool up = true;
    try {
      auto asking = tunnelUp_();
      up = co_await std::move(asking);
    } catch (...) {
    }
    if (!up) co_return;
  }
  backgroundBusy_ = true;
  try {
    const Micros start = clock_.monotonic();
    auto checking = checkedPass(milliseconds(3000));
    const std::pair<Results, bool> got = co_await std::move(checking);
    NopayCheckRun run;
    run.kind = NopayCheckRunKind::change;
    run.ms = duration_cast<milliseconds>(clock_.monotonic() - start).count();
    run.results = got.first;
    bool changed = false;
    // Only categories present in both runs are compared, so a newly added one is not a change. The
    // first run of all has nothing to differ from.
    if (lastOk_)
      for (const auto& [c, r] : run.results)
        for (const auto& [pc, pok] : *lastOk_)
          if (pc == c && pok != r.ok) changed = true;
    remember(run);
    if (changed) {
      Json props = run.eventProps();
      if (got.second) props["retry"] = true;
      // An unchanged pass is not logged, but it still counts in the totals.
      feed_.log(QStringLiteral("nopay_checks_result"), props);
    }
  } catch (...) {
  }
  // Reached after an exception too, because the handler above swallows it; otherwise no later pass
  // would run.
  backgroundBusy_ = false;
}

void NopayChecks::finish() {
  if (background_) background_->cancel();
  background_.reset();
  // Without a run there is nothing to sum up. As the counters are cleared below, a second call
  // logs nothing either.
  if (runs_ <= 0) return;
  Json props{{"run", "final"}, {"via", "tunnel"}, {"ms", 0}};
  if (lastOk_)
    for (const auto& [c, ok] : *lastOk_)
      if (c != NopayCheckCategory::speed) props[s(eventKey(c))] = Json{{"ok", ok}, {"ms", 0}};
  props["runs"] = runs_;
  Json fails = Json::object();
  for (const auto& [k, n] : fails_) fails[s(k)] = n;
  props["fails"] = fails;
  feed_.log(QStringLiteral("nopay_checks_result"), props);
  runs_ = 0;
  fails_.clear();
  lastOk_.reset();
}

void NopayChecks::dispose() {
  if (background_) background_->cancel();
  background_.reset();
}

// Accepts what a user would type: a bare host gets https in front, and an explicit http is allowed
// here, unlike for the built-in targets. Empty text, more than 200 characters, inner spaces, other
// schemes and addresses with a user name give none.
std::optional<QUrl> NopayChecks::parseCustomAddress(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty() || t.size() > 200) return std::nullopt;
  for (QChar c : t)
    if (c.isSpace()) return std::nullopt;
  if (!t.contains(u"://")) t.prepend(u"https://");
  const QUrl url(t, QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") ||
      url.host().isEmpty() || !url.userInfo().isEmpty())
    return std::nullopt;
  return url;
}

async::Task<NopayCheckResult> NopayChecks::checkCustom(QString text) {
  const std::optional<QUrl> address = parseCustomAddress(text);
  // Text that cannot be parsed is answered at once, with no request and no event.
  if (!address) co_return NopayCheckResult{false, 0, QStringLiteral("other")};
  auto checking = single(*address, milliseconds(3000));
  const NopayCheckResult r = co_await std::move(checking);
  // The event carries the verdict and the time, not the address the user typed.
  feed_.log(QStringLiteral("nopay_custom_check"), Json{{"ok", r.ok}, {"ms", r.ms}});
  co_return r;
}

}  // namespace tolvan::nopay
