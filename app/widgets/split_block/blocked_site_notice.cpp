/*
 * Polls the blocked-site history on a timer and turns at most one new entry per read into a banner
 * that a second timer takes down. check() ties a gate to the current start receipt, reads the
 * history, lets the gate pick an entry, asks whether notices are on and then publishes through
 * changed(). Its waits can outlast the object or the receipt, so both are tested again after each
 * one. life_ covers destruction, hideGeneration_ covers outdated hide timers.
 */
#include "app/widgets/split_block/blocked_site_notice.h"

#include <QGuiApplication>
#include <algorithm>

#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/split_blocked_sites.h"

namespace tolvan::app {

using services::SplitBlockedSites;
using std::chrono::milliseconds;

// Takes the first entry in list order that is newer than lastSeen_ and whose host is not quiet,
// then moves lastSeen_ to the highest seq read. With lastSeen_ at 5 and entries 8, 7, 6 of fresh
// hosts, 8 is returned and 7 and 6 are not offered later.
std::optional<models::BlockedSite> BlockedSiteNoticeGate::next(
    const std::vector<models::BlockedSite>& sites) {
  if (sites.empty()) {
    // An empty first read is a baseline too: with 0 in place of -1, a later entry with seq 1
    // counts as new instead of being swallowed as history.
    if (lastSeen_ < 0) lastSeen_ = 0;
    return std::nullopt;
  }
  std::int64_t top = sites.front().seq;
  for (const auto& s : sites) top = std::max(top, s.seq);
  // What the history held when the watch began is never shown.
  if (lastSeen_ < 0) {
    lastSeen_ = top;
    return std::nullopt;
  }
  const milliseconds now = clock_();
  std::optional<models::BlockedSite> chosen;
  for (const auto& s : sites) {
    if (s.seq <= lastSeen_) continue;
    const auto shown = hostTimes_.find(s.host);
    // A host chosen at 0 ms is passed over at 599,999 ms and eligible again at 600,000 ms.
    if (shown != hostTimes_.end() && now - shown->second < kHostQuiet) continue;
    chosen = s;
    break;
  }
  lastSeen_ = top;
  if (chosen) hostTimes_[chosen->host] = now;
  return chosen;
}

BlockedSiteNoticeState::Ports BlockedSiteNoticeState::Ports::real() {
  Ports p;
  p.clock = MyVPN::clock();
  p.activeServiceId = [] { return MyVPN::activeServiceId; };
  // The hook is read at the tap, so the root may set it after this object is built.
  p.openBlockedSites = [] {
    if (openPageHook) openPageHook();
  };
  return p;
}

BlockedSiteNoticeState::BlockedSiteNoticeState(QObject* parent)
    : BlockedSiteNoticeState(Ports::real(), parent) {}

BlockedSiteNoticeState::BlockedSiteNoticeState(Ports ports, QObject* parent)
    : QObject(parent), ports_(std::move(ports)) {
  gate_ = std::make_unique<BlockedSiteNoticeGate>(ports_.clock.now);
  start();
}

BlockedSiteNoticeState::~BlockedSiteNoticeState() {
  *life_ = false;
  services::MyAPI::accountRevision().removeListener(revisionListener_);
  SplitBlockedSites::availabilityChanged().removeListener(availabilityListener_);
}

void BlockedSiteNoticeState::start() {
  revisionListener_ =
      services::MyAPI::accountRevision().addListener([this](const int&) { withdrawStale(); });
  availabilityListener_ =
      SplitBlockedSites::availabilityChanged().addListener([this](const int&) { withdrawStale(); });
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(
        app, &QGuiApplication::applicationStateChanged, this,
        [this](Qt::ApplicationState state) { setResumed(state == Qt::ApplicationActive); });
  }
  schedulePoll();
}

void BlockedSiteNoticeState::schedulePoll() {
  std::weak_ptr<bool> life = life_;
  // The timer holds only a weak reference, and the flag is tested as well because a suspended
  // check() can keep it allocated after destruction.
  ports_.clock.after(kPoll, [this, life] {
    const auto alive = life.lock();
    if (!alive || !*alive) return;
    async::detach(check());
    schedulePoll();
  });
}

void BlockedSiteNoticeState::setResumed(bool resumed) {
  if (resumed == resumed_) return;
  resumed_ = resumed;
  Q_EMIT changed();
}

void BlockedSiteNoticeState::hide() {
  // Raised even when nothing is shown, so that a pending hide timer no longer matches.
  ++hideGeneration_;
  if (!site_) return;
  site_.reset();
  Q_EMIT changed();
}

void BlockedSiteNoticeState::withdrawStale() {
  if (!hasWatched_ || SplitBlockedSites::isCurrentReceipt(watched_)) return;
  ++hideGeneration_;
  gate_ = std::make_unique<BlockedSiteNoticeGate>(ports_.clock.now);
  hide();
}

async::Task<> BlockedSiteNoticeState::check() {
  auto life = life_;
  if (checking_ || !resumed_ || ports_.activeServiceId().empty()) co_return;
  const std::shared_ptr<const void> start = SplitBlockedSites::currentStart();
  if (!hasWatched_ || start != watched_) {
    watched_ = start;
    hasWatched_ = true;
    gate_ = std::make_unique<BlockedSiteNoticeGate>(ports_.clock.now);
    hide();
  }
  // Remembered so that the later tests catch a receipt that lapsed during a wait, not one that was
  // already not current here.
  const bool tracked = SplitBlockedSites::isCurrentReceipt(start);
  checking_ = true;
  struct Clear {
    std::shared_ptr<bool> life;
    bool* flag;
    // Runs on every exit of the coroutine; the flag lies inside the object, so it is written only
    // while that lives.
    ~Clear() {
      if (*life) *flag = false;
    }
  } clear{life, &checking_};
  auto fetching = SplitBlockedSites::fetch();
  const std::vector<models::BlockedSite> sites = co_await std::move(fetching);
  if (!*life) co_return;
  if (tracked && !SplitBlockedSites::isCurrentReceipt(start)) co_return;
  if (ports_.activeServiceId().empty()) co_return;
  // The gate records the entry as seen before the notices setting is known, so an entry dropped
  // below is not offered again by this gate.
  const std::optional<models::BlockedSite> next = gate_->next(sites);
  if (!next) co_return;
  auto asking = SplitBlockedSites::notificationsOn();
  const bool on = co_await std::move(asking);
  if (!*life || !on) co_return;
  if (tracked && !SplitBlockedSites::isCurrentReceipt(start)) co_return;
  site_ = next;
  // If banner 1 appears at 0 s and banner 2 at 3 s, the timer at 6 s finds a newer generation and
  // does nothing; the one at 9 s hides banner 2.
  const int generation = ++hideGeneration_;
  Q_EMIT changed();
  std::weak_ptr<bool> weak = life;
  ports_.clock.after(kShown, [this, weak, generation] {
    const auto alive = weak.lock();
    if (!alive || !*alive || generation != hideGeneration_) return;
    hide();
  });
}

void BlockedSiteNoticeState::close() {
  services::AppActionEvents::send("blocked_site_notice_action",
                                  {{"action", "close"}, {"service_id", ports_.activeServiceId()}});
  hide();
}

void BlockedSiteNoticeState::open() {
  services::AppActionEvents::send("blocked_site_notice_action",
                                  {{"action", "open"}, {"service_id", ports_.activeServiceId()}});
  hide();
  if (ports_.openBlockedSites) ports_.openBlockedSites();
}

}  // namespace tolvan::app
