/*
 * Runs the live trial for the screens: it merges controller state, feed answers, the offer and the
 * tunnel flags into one cached home view, and carries out starting, pausing, switching and ending.
 * Controller and feed signals go through onChanged, which drops the cached view, replans the
 * notices and emits changed; the next view() call rebuilds. Operations are coroutines that set
 * flags such as turningOn_, switchingTo_ or override_ for build() to read. The engine can be
 * destroyed while one is suspended, so members may be used after a co_await only once the weak
 * pointer to alive_ still locks.
 */
#include "app/features/nopay/engine/nopay_live_engine.h"

#include <QDebug>
#include <QUuid>
#include <algorithm>

#include "app/features/nopay/checkout/nopay_checkout.h"
#include "app/features/nopay/identity/nopay_binding_headers.h"
#include "app/features/nopay/store/nopay_memories.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/country_names.h"
#include "app/services/location_rtt_cache.h"

namespace tolvan::nopay {

namespace {

// An empty code stays empty, an empty language means "en", and a code without a known name is
// shown as the code itself.
QString countryName(const QString& code, const QString& language) {
  if (code.isEmpty()) return {};
  const std::string lang = language.isEmpty() ? std::string("en") : language.toStdString();
  const std::string c = code.toStdString();
  const auto name = localization::countryNameForCode(std::string_view(c), lang);
  return name ? QString::fromStdString(*name) : code;
}

// Reasons outside these four, such as paid or existingCustomer, give none. spentEnd() and build()
// then offer no end information at all.
std::optional<QString> endWord(std::optional<NopayEndReason> reason) {
  if (!reason) return std::nullopt;
  switch (*reason) {
    case NopayEndReason::expired:
      return QStringLiteral("expired");
    case NopayEndReason::stopped:
      return QStringLiteral("stopped");
    case NopayEndReason::trafficCap:
      return QStringLiteral("traffic_cap");
    case NopayEndReason::revoked:
      return QStringLiteral("revoked");
    default:
      return std::nullopt;
  }
}

bool sameIgnoringCase(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Takes the task by value, so it lives in this coroutine's frame until it finishes. Used for
// detached work and for calls whose failure must not stop the caller; the result is dropped with
// the exception.
template <typename T>
async::Task<> swallow(async::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

}  // namespace

// ensureOffer() asks this after a start turned out impossible. An offer that is eligible even so
// failed for another reason, a missing price, and becomes serverError; a missing or unlisted
// reason becomes disabled.
NopayErrorCode nopayErrorForOfferReason(const NopayOffer& offer) {
  if (offer.eligible) return NopayErrorCode::serverError;
  if (!offer.reason) return NopayErrorCode::disabled;
  switch (*offer.reason) {
    case NopayOfferReason::busy:
      return NopayErrorCode::busy;
    case NopayOfferReason::used:
      return NopayErrorCode::used;
    case NopayOfferReason::hasService:
      return NopayErrorCode::hasService;
    case NopayOfferReason::country:
      return NopayErrorCode::country;
    case NopayOfferReason::platform:
      return NopayErrorCode::platform;
    case NopayOfferReason::minBuild:
      return NopayErrorCode::minBuild;
    default:
      return NopayErrorCode::disabled;
  }
}

// Finds an entry that can still lead to the given exit country, so turning the pair on need not
// move the exit. The first match in list order wins: for " de ", entries A with exit FR and B with
// exit DE at rank 2 give B's cid and 2. A blank country matches nothing.
std::optional<std::pair<QString, std::int64_t>> nopayPairKeepingExit(
    const std::vector<EntryCandidate>& entries, const QString& exitCountry) {
  const QString wanted = exitCountry.trimmed().toUpper();
  if (wanted.isEmpty()) return std::nullopt;
  for (const EntryCandidate& e : entries)
    for (const ExitOption& x : e.exits)
      if (x.country.toUpper() == wanted) return std::make_pair(e.cid, x.rank);
  return std::nullopt;
}

// The clock handed to notices_ looks up p_.localNow when it is called, not now, so the default
// filled in below serves it as well.
NopayLiveEngine::NopayLiveEngine(Parts parts)
    : p_(std::move(parts)),
      notices_(p_.permission, [this] { return p_.localNow(); }),
      ui_(feedSink_) {
  feedSink_.feed = p_.feed;
  if (!p_.localNow) p_.localNow = [] { return QDateTime::currentDateTime(); };
  notices_.use(p_.scheduler, p_.noticePost);
  if (!p_.account) p_.account = [] { return QString(); };
  if (!p_.language) p_.language = [] { return QStringLiteral("en"); };
  connect(p_.controller, &NopayController::changed, this, [this] { onChanged(); });
  connect(p_.feed, &NopayFeed::changed, this, [this] { onChanged(); });
  // The bridge's word on whether the tunnel carries: a running test's tunnel
  // that redials its node is not shown as connected.
  if (p_.native)
    tunnelEvents_ = p_.native->listen(
        [this, alive = std::weak_ptr<bool>(alive_)](const NopayTunnelEvent& e) {
          // alive.lock() fails once the engine has released alive_, so a late tunnel event starts
          // no coroutine on a destroyed object.
          if (alive.lock() && e.kind == NopayTunnelEvent::Kind::stateChanged)
            async::detach(followTunnel());
        });
  connect(p_.controller, &NopayController::warning, this, [this](std::int64_t seconds) {
    ui_.timerWarning(QStringLiteral("notification"));
    Q_EMIT warned(seconds);
  });
  // There is one callback slot on the offers object, and it points into this engine; the
  // destructor clears it.
  p_.offers->onRecheck = [this, alive = std::weak_ptr<bool>(alive_)](NopayOfferState s) {
    if (alive.lock()) offerRechecked(std::move(s));
  };
  // Starts reading the kept cart early. A testCart() call that comes while this still runs waits
  // for the same load through cartLoad_.
  async::detach(loadKept());
  // The texts are made from view() when they are asked for, so they carry the price for the route
  // then in use, pair or single. The bonus hint is left out once the bonus is granted or the user
  // is signed in.
  notices_.setTexts([this] {
    const NopayHomeView v = view();
    std::optional<QString> price;
    if (v.prices) {
      const auto line = v.isPair() ? v.prices->keepPair() : v.prices->keepOne();
      if (line) price = npPrice(*line);
    }
    const bool bonusHint = v.bonusAvailable && !v.bonusGranted && !signedIn_;
    return nopayEndNoticeTexts(bonusHint, price);
  });
  notices_.setShown([this](const QString& kind, std::chrono::milliseconds delay) {
    if (kind == QLatin1String("warn")) ui_.timerWarning(QStringLiteral("notification"));
    ui_.notificationShown(kind, delay);
  });
}

NopayLiveEngine::~NopayLiveEngine() {
  *alive_ = false;
  if (bc_) bc_->dispose();
  // The price object is shared and may outlive the engine, so its listener is taken off by id; -1
  // means none was added.
  if (priceHandle_ && priceListener_ >= 0) priceHandle_->value().removeListener(priceListener_);
  p_.offers->onRecheck = nullptr;
}

// Built on first use, which build() reaches only for a flow other than a. The hooks below capture
// this engine, so the object is owned here and must not outlive it.
NopayBcLive& NopayLiveEngine::bc() {
  if (!bc_) {
    NopayBcLive::Parts b;
    b.controller = p_.controller;
    b.api = p_.api;
    b.feed = p_.feed;
    b.starter = p_.starter;
    b.native = p_.native;
    b.checks = p_.checks;
    b.keys = p_.keys;
    b.ui = &ui_;
    b.scheduler = p_.scheduler;
    b.clock = p_.clock;
    b.endSuppressed = [this] { return endSuppressed(); };
    b.pairShown = [this]() -> std::optional<bool> {
      const auto shown = priceShown();
      // No price on show means the pair question has no answer yet, which is different from false.
      if (!shown) return std::nullopt;
      return shown->hint.pairAvailable;
    };
    b.tunnelUpOn = [this](NopayConnect connect) { return tunnelUpOn(std::move(connect)); };
    b.start = [this](QString attemptId, bool otherVpnAccepted) {
      return start(std::move(attemptId), otherVpnAccepted);
    };
    b.setPlanHook = [this](NopayPlanHook hook) { setPlanHook(std::move(hook)); };
    bc_ = std::make_unique<NopayBcLive>(std::move(b));
  }
  return *bc_;
}

// A paused trial still counts as running: its tunnel may be down, but its session is not over.
bool NopayLiveEngine::running() const {
  return state().phase == NopayPhase::active || state().phase == NopayPhase::paused;
}

// Also covers the time when the controller is busy without a running session, such as a start that
// is still picking.
bool NopayLiveEngine::live() const { return running() || busy(); }

// The view is dropped first because the notice texts read view() and could otherwise be built from
// the old state. askWindowOnce() may detach a load that ends in another onChanged(), so it has its
// own once-per-trial mark.
void NopayLiveEngine::onChanged() {
  dropView();
  trackIpv6();
  planNotices();
  askWindowOnce();
  if (live() && !ticker_) {
    ticker_ = std::make_unique<QTimer>();
    ticker_->setInterval(1000);
    // The one-second tick only refreshes what counts down, such as the seconds left. It emits
    // changed directly instead of calling onChanged(), so notices are not planned again each
    // second.
    connect(ticker_.get(), &QTimer::timeout, this, [this] {
      dropView();
      Q_EMIT changed();
    });
    ticker_->start();
  } else if (!live() && ticker_) {
    ticker_.reset();
  }
  Q_EMIT changed();
}

// An end is planned only while the session runs and the tunnel has not been handed over. Expiry
// alone leads to ended(); a stopped, revoked or paid trial takes the last branch, which plans
// without an end time.
void NopayLiveEngine::planNotices() {
  const NopayState& s = state();
  if (running() && !handedOver_) {
    notices_.plan(localEnd());
  } else if (s.phase == NopayPhase::ended && s.endReason == NopayEndReason::expired) {
    notices_.ended();
  } else {
    // Called for its side effect: it fixes the local end time for an expiry not seen before.
    localEnd();
    notices_.plan(std::nullopt);
  }
}

// The pointer itself is never null, but the optional behind it may be empty, so callers test that.
// An offer that is no longer current is dropped here together with its store price, which is why
// readers come through this method and ask again after a suspension.
std::optional<NopayOfferState>* NopayLiveEngine::offerInUse() {
  if (offer_ && !p_.offers->isCurrent(*offer_)) {
    if (offer_->storePrice) offer_->storePrice->dispose();
    offer_.reset();
    dropView();
  }
  return &offer_;
}

// Makes a loaded offer the one in use. An offer that lost its validity while it was loading is
// ignored, so an answer for a former account cannot replace the present one.
void NopayLiveEngine::takeOffer(NopayOfferState next) {
  if (!p_.offers->isCurrent(next)) return;
  // A reload may bring the same price object again; disposing it then would break the offer about
  // to be stored.
  if (offer_ && offer_->storePrice && offer_->storePrice != next.storePrice)
    offer_->storePrice->dispose();
  if (priceHandle_ && priceListener_ >= 0) priceHandle_->value().removeListener(priceListener_);
  priceHandle_ = next.storePrice;
  priceListener_ = -1;
  if (priceHandle_) {
    // Store prices can arrive after the offer. The listener rebuilds the view at that moment, so
    // the price shown is not left at its first state.
    priceListener_ = priceHandle_->value().addListener(
        [this, alive = std::weak_ptr<bool>(alive_)](const NopayStorePriceResult&) {
          if (alive.lock()) onChanged();
        });
  }
  offer_ = std::move(next);
  // An error that asks for the offline screen may also mean that only the service is unreachable.
  // The check settles which of the two offlineStage() reports.
  if (!offer_->offer && offer_->error && offer_->error->action() == NopayErrorAction::showOffline)
    checkOffline();
  dropView();
}

// Without a network check the offline error is taken at its word. With one, only a finished check
// that answered true gives offline; while it is pending, or when it answered false, the stage is
// apiDown.
NopayHomeStage NopayLiveEngine::offlineStage() const {
  return !p_.offline || offlineChecked_ == true ? NopayHomeStage::offline : NopayHomeStage::apiDown;
}

void NopayLiveEngine::checkOffline() {
  // One check at a time. The former answer is cleared before asking, so an old "offline" does not
  // show while the new check runs.
  if (!p_.offline || offlineCheckRunning_) return;
  offlineCheckRunning_ = true;
  offlineChecked_.reset();
  async::detach(runOfflineCheck());
}

async::Task<> NopayLiveEngine::runOfflineCheck() {
  std::weak_ptr<bool> alive = alive_;
  // Stays false when the check throws, so a failed check reads as online and leads to apiDown.
  bool offline = false;
  try {
    auto asking = p_.offline();
    offline = co_await std::move(asking);
  } catch (...) {
  }
  if (!alive.lock()) co_return;
  qInfo().noquote() << "[NOPAY] network check" << (offline ? "offline" : "online");
  offlineCheckRunning_ = false;
  offlineChecked_ = offline;
  dropView();
  onChanged();
}

void NopayLiveEngine::offerRechecked(NopayOfferState next) {
  // A recheck must not swap the offer under a session or a start that is using it.
  if (live()) return;
  takeOffer(std::move(next));
  onChanged();
}

// Converts the expiry from p_.clock to the device's local time, once per expiry. With p_.clock at
// 12:00, an expiry of 12:10 and local time 12:03, the local end is 12:13. Keeping that result
// gives later calls the same instant instead of one that shifts with each reading of the two
// clocks.
std::optional<QDateTime> NopayLiveEngine::localEnd() {
  const auto& expiry = state().expiresAt;
  if (!expiry) return std::nullopt;
  if (expiry != lastExpiry_) {
    lastExpiry_ = expiry;
    const qint64 leftMs = p_.clock->now().msecsTo(*expiry);
    localEnd_ = p_.localNow().addMSecs(leftMs);
  }
  return localEnd_;
}

// Tells why the end of a trial should not be shown, and whether the server's status or the app's
// own knowledge says so. The first match wins, so a kept node is named before an active service.
std::optional<NopayLiveEngine::Suppression> NopayLiveEngine::suppression() const {
  const NopayState& s = state();
  if (s.phase != NopayPhase::ended) return std::nullopt;
  if (s.status && s.status->kept) return Suppression{"kept_node", "server"};
  if (s.endReason == NopayEndReason::paid) return Suppression{"kept_node", "app"};
  const std::optional<bool> has = s.status ? s.status->hasActiveService : std::nullopt;
  if (signedIn_ && has == true) return Suppression{"has_active_service", "server"};
  // The app's own count is used only when the server gave no answer. A clear false from the server
  // fails both tests and lets the end show.
  if (signedIn_ && !has && ownVpns_ > 0) return Suppression{"has_active_service", "app"};
  return std::nullopt;
}

// Tells refresh() whether a sign-in should resume the second session: the first one must have
// ended, its bonus window must be open, and nothing may suppress the end.
bool NopayLiveEngine::secondSessionDue() const {
  if (handedOver_) return false;
  const NopayState& s = state();
  return s.phase == NopayPhase::ended && s.trialId && s.sessionNo <= 1 && !busy() &&
         p_.controller->bonusWindowOpen() && !endSuppressed();
}

// Collects the price that start() passes along with the request. Without a hint there is no price
// to show; the store's own figures are added only when the offer has a store price.
std::optional<NopayPriceShown> NopayLiveEngine::priceShown() {
  const auto& o = *offerInUse();
  if (!o || !o->hint) return std::nullopt;
  NopayPriceShown shown;
  shown.hint = *o->hint;
  const auto inputs = o->priceInputs(p_.storeName);
  shown.trialAvailable = inputs ? inputs->trialAvailable() : false;
  if (o->storePrice) {
    shown.storeOne = o->storePrice->present().one;
    shown.storePair = o->storePrice->present().pair;
  }
  return shown;
}

// An eligible offer is not enough: without a price to show, a start is refused as "no_price".
bool NopayLiveEngine::startable() {
  const auto& o = *offerInUse();
  return o && o->offer && o->offer->eligible && priceShown().has_value();
}

// Gives the end of a test that cannot be repeated now. The engine's own ended session comes first
// and must have connected at some point; otherwise an offer marked used can supply it from its
// return window, reported as "expired".
std::optional<NopayEndInfo> NopayLiveEngine::spentEnd() {
  if (startable() || running() || busy() || endSuppressed()) return std::nullopt;
  const NopayState& s = state();
  if (s.phase == NopayPhase::ended && s.trialId && s.status && s.status->connectedAt) {
    const auto word = endWord(s.endReason);
    // A reason without a word stops here and does not fall back to the offer, which would report
    // the same end as "expired".
    if (!word) return std::nullopt;
    return NopayEndInfo{*word, false, s.endedAt, s.status->usedS};
  }
  const auto& o = *offerInUse();
  if (o && o->offer && o->offer->reason == NopayOfferReason::used) {
    const NopayReturnWindow w = NopayReturnWindow::of(*o->offer);
    if (w.actionable()) return NopayEndInfo{QStringLiteral("expired"), false, w.endedAt, w.usedS};
  }
  return std::nullopt;
}

// Merges two sources of IPv6 state: a connect answer brings both the state and what the tunnel
// profile carries, a status brings the state alone. Each answer is taken once, by request id or
// server time. Without those marks, an older connect would overwrite a newer status on the next
// call.
void NopayLiveEngine::trackIpv6() {
  const NopayState& s = state();
  // What was learnt belongs to one trial, so another trial id, or none, starts from nothing.
  if (s.trialId != ipv6Trial_) {
    ipv6Trial_ = s.trialId;
    ipv6_.reset();
    ipv6Profile_.reset();
  }
  if (!s.trialId) return;
  const auto before = std::make_pair(ipv6_, ipv6Profile_);
  const auto& connect = p_.feed->lastConnect();
  if (connect && connect->requestId != ipv6ConnectSeen_) {
    ipv6ConnectSeen_ = connect->requestId;
    // A connect answer without a status is taken as this trial's. One that names another trial is
    // marked as seen and otherwise ignored.
    if (connect->ipv6 && (!connect->status || connect->status->trialId == *s.trialId)) {
      ipv6_ = connect->ipv6;
      ipv6Profile_ = connect->ipv6->available && connect->ipv6->enabled;
    }
  }
  if (s.status && s.status->serverNow != ipv6StatusSeen_) {
    ipv6StatusSeen_ = s.status->serverNow;
    if (s.status->trialId == *s.trialId) ipv6_ = s.status->ipv6;
  }
  // Saving waits until the profile is known or refresh() has read the kept state. Otherwise the
  // first status after an app restart would overwrite the kept profile value with an empty one.
  if (ipv6Profile_) ipv6Confirmed_ = s.trialId;
  if (ipv6Confirmed_ == s.trialId && ipv6_ && before != std::make_pair(ipv6_, ipv6Profile_))
    async::detach(NopayIpv6Memory::save(*s.trialId, NopayIpv6Recall{*ipv6_, ipv6Profile_}));
}

// Serves the cached view while nothing has changed. The account scope is compared on each call,
// because a view built for one account must not be shown to another even if no change signal
// arrived.
NopayHomeView NopayLiveEngine::view() {
  const std::int64_t scope = p_.offers->accountScope();
  if (scope != viewScope_) {
    viewScope_ = scope;
    dropView();
  }
  if (view_) return *view_;
  NopayHomeView v = build();
  view_ = v;
  rememberCart(v);
  return v;
}

// Puts the view together from the freshest source that has a value: for route and place the trial
// status first, then the last connect answer, then the start answer. It reads the engine's flags
// but does not change them; the operations own those.
NopayHomeView NopayLiveEngine::build() {
  trackIpv6();
  const NopayState& s = state();
  const std::optional<TrialStatus>& status = s.status;
  const auto& start = p_.feed->start();
  const auto& connect = p_.feed->lastConnect();
  const auto& o = *offerInUse();
  const std::optional<NopayOffer> offer = o ? o->offer : std::nullopt;
  const QString language = p_.language();
  NopayHomeView v;
  v.signedIn = signedIn_;
  v.flow = offer && offer->flow ? *offer->flow : s.flow.value_or(NopayFlow::a);

  if (status && status->directCountry) {
    v.directCountryCode = *status->directCountry;
  } else if (start && start->directCountry) {
    v.directCountryCode = start->directCountry->code;
  }
  v.directCountryName = start && start->directCountry && !start->directCountry->name.isEmpty()
                            ? start->directCountry->name
                            : countryName(v.directCountryCode, language);
  v.directRouting = status ? status->ruDirect : connect ? connect->ruDirect : false;

  // Here the last connect answer comes before the status, the reverse of directRouting above. A
  // country code is needed too, as direct routing without a country cannot be shown as applied.
  const bool directApplied =
      !v.directCountryCode.isEmpty() &&
      (connect ? connect->ruDirect : status ? status->ruDirect : false);
  const auto& chips = p_.feed->chips();
  for (const NopayCheckCategory c : nopayChipOrder(v.directRouting)) {
    NopayChipState st = NopayChipState::pending;
    if (const auto it = chips.find(c); it != chips.end()) {
      st = it->second;
    } else if (c == NopayCheckCategory::localDirect &&
               ((p_.checks && !p_.checks->directTarget()) || !chips.empty())) {
      // The direct chip may have no result of its own. Once other chips have reported, it is
      // applied when direct routing is on and unverified when it is not; with no chip reported and
      // nothing applied it stays pending.
      st = directApplied    ? NopayChipState::applied
           : !chips.empty() ? NopayChipState::unverified
                            : NopayChipState::pending;
    }
    v.chips.push_back({c, st});
  }

  const bool picking =
      p_.controller->busy() == NopayBusy::starting || p_.controller->busy() == NopayBusy::picking;
  if (status && status->exit) {
    v.exitPlace = NopayPlace::of(*status->exit);
  } else if (connect && connect->route.exit) {
    v.exitPlace = NopayPlace::of(*connect->route.exit);
  }
  const std::optional<NopayMode> mode =
      status && status->mode ? status->mode
                             : (connect ? std::optional<NopayMode>(connect->mode) : std::nullopt);
  std::optional<NopayRouteNode> entryNode;
  // The entry is looked up only in pair mode, so an entry left in an answer does not turn a single
  // route into a pair.
  if (mode == NopayMode::pair) {
    if (status && status->entry) {
      entryNode = status->entry;
    } else if (connect && connect->route.entry) {
      entryNode = connect->route.entry;
    }
  }
  v.secondsLeft = p_.controller->remainingSeconds();

  // Stage and the ring's look.
  const bool keepCardDue = p_.controller->keepCardOpen() && !endSuppressed();
  // The order of these branches decides the stage. A handed-over tunnel hides the trial whatever
  // the phase, and picking is tested before running() so a start shows its search first.
  if (handedOver_) {
    v.stage = NopayHomeStage::hidden;
    v.tunnelLook = NopayTunnelLook::idle;
  } else if (picking) {
    v.stage = NopayHomeStage::picking;
    v.tunnelLook = NopayTunnelLook::connecting;
  } else if (running()) {
    // tunnelOff_ is still true while the tunnel is being turned on again, so turningOn_ is tested
    // with it; otherwise the page would stay on vpnOff until the connect finished.
    if (!tunnelOff_ || turningOn_) {
      v.stage = NopayHomeStage::running;
      // The user's own action hides the bridge's report: a redial during a switch shows as
      // connecting, and reconnecting appears only when nothing else is going on.
      v.tunnelLook = (turningOn_ || switchingTo_) ? NopayTunnelLook::connecting
                     : turningOff_                ? NopayTunnelLook::disconnecting
                     : !carrying_                 ? NopayTunnelLook::reconnecting
                                                  : NopayTunnelLook::connected;
    } else {
      v.stage = NopayHomeStage::vpnOff;
      v.tunnelLook = turningOff_ ? NopayTunnelLook::disconnecting : NopayTunnelLook::idle;
    }
  } else {
    v.tunnelLook = NopayTunnelLook::idle;
    const NopayCardState card = o ? o->card : NopayCardState::hidden;
    // Left by a failed start, it hides the offer card until the next start or clearFailureMarks()
    // removes it. An offline mark is resolved again on each build, since the network check may
    // finish later.
    if (override_) {
      v.stage = *override_ == NopayHomeStage::offline ? offlineStage() : *override_;
    } else if (signedIn_) {
      // A signed-in user gets the offer only when it is meant for accounts without a service. A
      // busy card does not count here, while a guest sees it as an offer.
      v.stage = offer && offer->audience == NopayAudience::signedInNoService && offer->eligible &&
                        card == NopayCardState::offer
                    ? NopayHomeStage::offer
                : keepCardDue ? NopayHomeStage::returnWindow
                              : NopayHomeStage::hidden;
    } else if (offerUnreached() && !keepCardDue) {
      // No answer about the test at all: said in its place, with a retry,
      // rather than a start row that silently is not there.
      v.stage = o->error->action() == NopayErrorAction::showOffline ? offlineStage()
                                                                    : NopayHomeStage::apiDown;
    } else {
      v.stage = (card == NopayCardState::offer || card == NopayCardState::busy)
                    ? NopayHomeStage::offer
                : (card == NopayCardState::returnWindow || keepCardDue)
                    ? NopayHomeStage::returnWindow
                    : NopayHomeStage::hidden;
    }
  }

  // The end of the session, once per trial and session.
  if (!handedOver_ && s.phase == NopayPhase::ended && status && s.trialId &&
      endSeenMark_ != QString::number(*s.trialId) + u':' + QString::number(s.sessionNo) &&
      !endSuppressed()) {
    // endSeen() stores the mark as trial and session, for example "42:1". The second session of
    // the same trial has the mark "42:2" and so still shows its own end.
    if (const auto word = endWord(s.endReason))
      v.end = NopayEndInfo{*word, status->endedUnseen, s.endedAt, status->usedS};
  }

  QString userCountry = start && start->country ? start->country->code : QString();
  // The start answer may be absent after a restart; the pair switch in the status then names the
  // user's country.
  if (userCountry.isEmpty() && status && status->pairSwitch) userCountry = status->pairSwitch->country;
  v.pick = p_.feed->view(userCountry, start && start->country ? start->country->name : QString());

  QString entryCountry;
  // Takes the entry in use first, then the one being tried while picking, then the one the pair
  // switch offers, and last the first entry of the start answer. The last two let the page speak
  // of an entry before any pair runs.
  if (entryNode) {
    entryCountry = !entryNode->country.isEmpty() ? entryNode->country
                                                 : status ? status->entryCountry.value_or(QString())
                                                          : QString();
  } else if (picking && v.pick.entryPlace && !v.pick.entryPlace->countryCode.isEmpty()) {
    entryCountry = v.pick.entryPlace->countryCode;
  } else if (status && status->pairSwitch) {
    entryCountry = status->pairSwitch->entryCountry;
  } else if (start && !start->entries.empty()) {
    entryCountry = start->entries.front().country;
  }
  // With no user country there is nothing to compare, so the server's own home flag decides.
  if (userCountry.isEmpty()) {
    v.entryAtHome = status && status->pairSwitch ? status->pairSwitch->home : false;
  } else {
    v.entryAtHome = !entryCountry.isEmpty() && sameIgnoringCase(userCountry, entryCountry);
  }
  if (status && status->pairSwitch && !status->pairSwitch->entryCountry.isEmpty()) {
    const auto& ps = *status->pairSwitch;
    v.pairSwitch = NopayPairSwitchView{
        ps.entryCountry,
        ps.entryCountryName.isEmpty() ? countryName(ps.entryCountry, language) : ps.entryCountryName,
        userCountry.isEmpty() ? ps.home : sameIgnoringCase(ps.entryCountry, userCountry)};
  }
  v.localEnd = localEnd();

  std::optional<NopayReturnWindow> window;
  if (offer) window = NopayReturnWindow::of(*offer);
  // The return card describes the past test, so its places come from the offer's window instead of
  // the route answers read above.
  if (v.stage == NopayHomeStage::returnWindow && window && window->actionable() && window->exit)
    v.exitPlace = NopayPlace::of(*window->exit);
  if (v.stage == NopayHomeStage::returnWindow) {
    // A window for a single route leaves the entry empty, even if a pair entry was found above.
    if (window && window->mode == NopayMode::pair && window->entry)
      v.entryPlace = NopayPlace::of(*window->entry);
  } else if (entryNode) {
    v.entryPlace = NopayPlace::of(*entryNode);
  }
  if (running()) v.ipv6 = ipv6_;
  // IPv6 is switched on but the tunnel runs on a profile without it. An unknown profile is not
  // pending, as comparing an empty optional with false gives false.
  v.ipv6Pending = ipv6_ && ipv6_->available && ipv6_->enabled && ipv6Profile_ == false;
  v.switchingTo = switchingTo_;
  v.switchWaitS = switchWaitS();
  v.pairTried = pairTried_;
  v.singlesProbed = singlesProbed_;
  if (v.stage == NopayHomeStage::returnWindow) {
    v.usedS = window ? window->usedS : std::nullopt;
    v.bonusAvailable = window && window->bonusAvailable;
  } else {
    if (status) v.usedS = status->usedS;
    // Before any status exists, a guest is shown the bonus as available and a signed-in user is
    // not.
    v.bonusAvailable = status ? status->bonusAvailable : !signedIn_;
  }
  if (status) {
    v.bonusGranted = status->bonusGranted;
    v.switchesLeft = status->switchesLeft;
    v.switchesUnlimited = status->switchesUnlimited;
  }
  if (o) {
    // Prices follow the user's country and fall back to the direct-routing country; the code is
    // trimmed and put in upper case before use.
    const QString country = (userCountry.isEmpty() ? v.directCountryCode : userCountry)
                                .trimmed()
                                .toUpper();
    if (const auto inputs = o->priceInputs(p_.storeName, country))
      v.prices = std::make_shared<const NopayPriceStrings>(*inputs, v.entryAtHome);
  }
  v.minutes = offer && offer->minutes ? *offer->minutes
              : start && start->minutes ? *start->minutes
                                        : 10;
  v.priceLoading = o && o->hint && o->hint->route == NopayPriceRoute::store && o->storePrice &&
                   o->storePrice->present().state == NopayPriceState::skeleton;
  if (v.flow != NopayFlow::a) {
    const std::optional<std::int64_t> minutes =
        offer && offer->minutes ? offer->minutes : start ? start->minutes : std::nullopt;
    v.bc = bc().view(v.flow, minutes);
  }
  // The hint belongs beside the start button, so it is held back in other stages although the mark
  // stays set.
  v.permissionHint = permissionDenied_ && v.stage == NopayHomeStage::offer;
  if (v.stage == NopayHomeStage::offer && sysext_)
    v.sysext = *sysext_ == NopaySysextIssue::approval ? QStringLiteral("approval")
                                                      : QStringLiteral("location");
  return v;
}

// Loads the return window after a guest's test has expired or been stopped, unless the offer in
// hand already has an open one.
void NopayLiveEngine::askWindowOnce() {
  const NopayState& s = state();
  if (handedOver_ || signedIn_ || s.phase != NopayPhase::ended || !s.trialId) return;
  if (s.endReason != NopayEndReason::expired && s.endReason != NopayEndReason::stopped) return;
  if (windowAsked_ == s.trialId) return;
  const auto& o = offer_;
  if (o && o->offer && NopayReturnWindow::of(*o->offer).open) return;
  // Set before the load is detached: loadWindow() ends in onChanged(), which comes back here and
  // would otherwise load again without end.
  windowAsked_ = s.trialId;
  async::detach(loadWindow());
}

async::Task<> NopayLiveEngine::loadWindow() {
  std::weak_ptr<bool> alive = alive_;
  try {
    const auto trial = state().trialId;
    // offerReset_ is shared with refresh() and start(), so the stored offer from before this trial
    // is forgotten once per trial, whichever of them gets there first.
    if (trial != offerReset_) {
      offerReset_ = trial;
      co_await p_.offers->forgetOffer();
      if (!alive.lock()) co_return;
    }
    NopayOfferState next = co_await p_.offers->load(true);
    if (!alive.lock()) co_return;
    if (!p_.offers->isCurrent(next)) co_return;
    takeOffer(std::move(next));
  } catch (...) {
  }
  if (alive.lock()) onChanged();
}

// Reports how long after its due time a notice was tapped. For an end at 12:10:00 the "warn"
// notice is due at 12:09:00, so a tap at 12:09:20 gives 20000 ms. Without a known due time the
// delay is 0.
void NopayLiveEngine::noticeTapped(const QString& kind) {
  std::optional<QDateTime> due;
  if (kind == QLatin1String("remind_2h") || kind == QLatin1String("remind_1d")) {
    const auto& o = *offerInUse();
    if (o && o->offer) {
      const NopayReturnWindow w = NopayReturnWindow::of(*o->offer);
      if (w.endedAt) due = nopayReminderDue(kind, *w.endedAt);
    }
  } else {
    due = localEnd();
    if (due && kind == QLatin1String("warn")) due = due->addSecs(-60);
  }
  const std::chrono::milliseconds delay(due ? due->msecsTo(p_.localNow()) : 0);
  ui_.notificationTapped(kind, delay);
}

async::Task<bool> NopayLiveEngine::noticesAnswered(bool answer) {
  auto answering = notices_.answered(state(), answer);
  const bool granted = co_await std::move(answering);
  // No member is used after the suspension, so this coroutine needs no alive check.
  co_return granted;
}

// ---- operations ----

async::Task<> NopayLiveEngine::refresh(bool signedIn) {
  // The steps build on each other: restore or resume the controller, bring back the kept start
  // answer and IPv6 state, look at a resumed tunnel, close an end that must not show, resume a
  // second session after sign-in, and only then load an offer. The later steps read the state that
  // restore() fills in.
  std::weak_ptr<bool> alive = alive_;
  // The first refresh after launch with a signed-in account is not a new sign-in; only a change
  // from signed out seen between two refreshes is.
  const bool justSignedIn = signedIn && refreshedOnce_ && !signedIn_;
  signedIn_ = signedIn;
  refreshedOnce_ = true;
  bool resumed = false;
  if (!restoreStarted_) {
    // Set before the wait, so a second refresh that arrives during the restore takes the
    // onResume() branch and does not restore twice.
    restoreStarted_ = true;
    try {
      co_await p_.controller->restore();
      if (!alive.lock()) co_return;
      resumed = running();
      if (resumed) resumedRunning_ = true;
    } catch (...) {
    }
  } else {
    co_await swallow(p_.controller->onResume());
  }
  if (!alive.lock()) co_return;

  if (const auto trial = state().trialId; trial && state().phase != NopayPhase::none) {
    if (!p_.feed->start() || p_.feed->start()->trialId != *trial) {
      auto loading = NopayStartMemory::load(*trial);
      const std::optional<NopayStart> kept = co_await std::move(loading);
      if (!alive.lock()) co_return;
      // The load was a suspension, and a start answer that reached the feed meanwhile is newer
      // than the kept one, so it stays.
      if (kept && !p_.feed->start()) p_.feed->onStart(*kept);
    }
  }
  if (const auto trial = state().trialId; trial && running()) {
    auto loading = NopayIpv6Memory::load(*trial);
    const std::optional<NopayIpv6Recall> recall = co_await std::move(loading);
    if (!alive.lock()) co_return;
    // The trial may have changed during the load, and the kept values would then belong to the
    // wrong one.
    if (state().trialId == trial) {
      ipv6Confirmed_ = trial;
      if (recall) {
        // Kept values only fill gaps. A state already learnt from a status or connect is fresher
        // and is not replaced.
        if (!ipv6_) ipv6_ = recall->state;
        if (!ipv6Profile_) ipv6Profile_ = recall->profile;
      }
      if (ipv6_) async::detach(NopayIpv6Memory::save(*trial, {*ipv6_, ipv6Profile_}));
      onChanged();
    }
  }
  if (resumed) {
    co_await afterRestore();
    if (!alive.lock()) co_return;
  }
  noteExistingCustomer();
  if (const auto why = suppression(); why && state().trialId && !busy()) {
    const std::int64_t trial = *state().trialId;
    // The event is logged once per trial, while the clearing and closing below are repeated on
    // each refresh that still finds a suppressed end.
    if (suppressedLogged_ != trial) {
      suppressedLogged_ = trial;
      p_.feed->log(QStringLiteral("nopay_end_suppressed"),
                   Json{{"reason", why->reason.toStdString()},
                        {"source", why->source.toStdString()},
                        {"end_reason", state().endReason
                                           ? wireWord(*state().endReason).toStdString()
                                           : std::string()},
                        {"session_no", state().sessionNo}});
    }
    async::detach(NopayStartMemory::clear());
    co_await swallow(p_.controller->closeEnded());
    if (!alive.lock()) co_return;
  }
  if (justSignedIn && secondSessionDue()) {
    auto resuming = bc().resumeStage2();
    co_await std::move(resuming);
    if (!alive.lock()) co_return;
  }
  // An offer is of use only when no test runs. Guests get one only if the engine was set up with
  // guestOffer.
  if (!running() && !busy() && (signedIn_ || p_.guestOffer)) {
    try {
      if (const auto trial = state().trialId; trial && trial != offerReset_) {
        offerReset_ = trial;
        co_await p_.offers->forgetOffer();
        if (!alive.lock()) co_return;
      }
      NopayOfferState next = co_await p_.offers->load(false);
      if (!alive.lock()) co_return;
      if (!p_.offers->isCurrent(next)) co_return;
      takeOffer(std::move(next));
    } catch (...) {
    }
    if (!alive.lock()) co_return;
  }
  onChanged();
}

// Picks up a trial that was already running when the app started: if its tunnel is connected the
// checks run again, otherwise the page shows the VPN as off.
async::Task<> NopayLiveEngine::afterRestore() {
  std::weak_ptr<bool> alive = alive_;
  const auto& start = p_.feed->start();
  // The checks need this address before they run, and after a restart it is known only from the
  // kept start answer.
  p_.checks->setDirectCheckAddress(start && start->directCountry ? start->directCountry->checkUrl
                                                                 : std::nullopt);
  try {
    const NopayTunnelState st = co_await p_.native->trialState();
    if (!alive.lock()) co_return;
    if (st.connected) {
      // The engine and the weak pointer are passed as arguments, not captured. Arguments are
      // stored in the coroutine's frame, while captures would vanish with the temporary lambda at
      // the first suspension.
      async::detach([](NopayLiveEngine* self, std::weak_ptr<bool> alive) -> async::Task<> {
        try {
          co_await self->p_.checks->run(NopayCheckRunKind::change, std::chrono::seconds(3));
        } catch (...) {
          if (alive.lock()) self->ui_.failure(QStringLiteral("checks"), std::current_exception());
        }
      }(this, alive));
    } else {
      tunnelOff_ = true;
    }
  } catch (...) {
    // A bridge that cannot answer is treated like a tunnel that is down, which leaves the user a
    // way to turn it on.
    tunnelOff_ = true;
  }
  onChanged();
}

// Logs once per trial that the test gave way to an existing service. customerNoted_ is shared with
// ownVpnFound(), so the two paths together report one event.
void NopayLiveEngine::noteExistingCustomer() {
  const NopayState& s = state();
  if (!s.trialId || s.phase != NopayPhase::ended ||
      s.endReason != NopayEndReason::existingCustomer || customerNoted_ == s.trialId)
    return;
  customerNoted_ = s.trialId;
  existingCustomer_ = true;
  p_.feed->log(QStringLiteral("nopay_service_switched"),
               Json{{"kind", "existing_customer"}, {"ok", true}});
  async::detach(NopayStartMemory::clear());
  async::detach(NopayIpv6Memory::clear());
}

// None means the start may go on; a value is the final result to give the user. It loads only when
// the offer in hand is not startable, and tests again afterwards.
async::Task<std::optional<NopayStartResult>> NopayLiveEngine::ensureOffer() {
  if (startable()) co_return std::nullopt;
  std::weak_ptr<bool> alive = alive_;
  try {
    NopayOfferState next = co_await p_.offers->load(true);
    if (!alive.lock()) co_return NopayStartResult::of(NopayStartResultKind::refused);
    if (!p_.offers->isCurrent(next)) co_return NopayStartResult::of(NopayStartResultKind::refused);
    takeOffer(std::move(next));
  } catch (...) {
    if (!alive.lock()) co_return NopayStartResult::of(NopayStartResultKind::refused);
    // After a failed load the code goes on to judge the offer still in hand, if there is one.
    ui_.failure(QStringLiteral("offer"), std::current_exception());
  }
  onChanged();
  if (startable()) co_return std::nullopt;
  const auto& o = *offerInUse();
  // No offer at all means the service gave no answer, so this is unreachable and not a refusal.
  if (!o || !o->offer) {
    ui_.error(QStringLiteral("start"), QStringLiteral("offer_unavailable"),
              o && o->error ? wireWord(o->error->code) : QStringLiteral("no_offer"));
    override_ = NopayHomeStage::apiDown;
    onChanged();
    co_return NopayStartResult::of(NopayStartResultKind::unreachable);
  }
  const NopayOffer& offer = *o->offer;
  // The last word tells the cases apart: an eligible offer that gets this far lacks a price, and
  // one without a reason is logged as "not_eligible".
  ui_.error(QStringLiteral("start"), QStringLiteral("offer_unavailable"),
            offer.eligible  ? QStringLiteral("no_price")
            : offer.reason ? wireWord(*offer.reason)
                           : QStringLiteral("not_eligible"));
  co_return refused(NopayError(nopayErrorForOfferReason(offer)));
}

// Asks whether the home page would show the offer. After loading, the built view decides, so
// account, audience and failure marks count as well as the offer itself.
async::Task<bool> NopayLiveEngine::offerAvailable() {
  if (startable()) co_return true;
  if (running() || busy()) co_return false;
  std::weak_ptr<bool> alive = alive_;
  try {
    NopayOfferState next = co_await p_.offers->load(true);
    if (!alive.lock()) co_return false;
    if (!p_.offers->isCurrent(next)) co_return false;
    takeOffer(std::move(next));
  } catch (...) {
  }
  if (!alive.lock()) co_return false;
  onChanged();
  co_return view().stage == NopayHomeStage::offer;
}

// Given to startTrial as its way to renew the offer. If the load brings none, the caller gets back
// the offer it began with; a load that throws passes its exception on.
async::Task<NopayOffer> NopayLiveEngine::freshOffer(NopayOffer given) {
  NopayOfferState next = co_await p_.offers->load(true);
  if (p_.offers->isCurrent(next)) {
    offer_ = next;
    dropView();
  }
  co_return next.offer ? *next.offer : given;
}

// Makes sure of an offer and a price, clears the marks of the last attempt, hands the work to the
// controller, and turns its outcome into a result for the screen and flags for build().
async::Task<NopayStartResult> NopayLiveEngine::start(QString attemptId, bool otherVpnAccepted) {
  std::weak_ptr<bool> alive = alive_;
  const std::optional<NopayStartResult> early = co_await ensureOffer();
  if (early) co_return *early;
  if (!alive.lock()) co_return NopayStartResult::of(NopayStartResultKind::cancelled);
  const auto shown = priceShown();
  const auto& o = *offerInUse();
  if (!o || !o->offer || !shown) {
    ui_.error(QStringLiteral("start"), QStringLiteral("offer_unavailable"),
              QStringLiteral("no_price"));
    co_return refused(NopayError(NopayErrorCode::serverError));
  }
  // These marks outrank or decorate the offer card in build(), so they must go before the new
  // attempt shows. A tunnelOff_ left from an earlier test would make the new one appear as vpnOff.
  override_.reset();
  permissionDenied_ = false;
  sysext_.reset();
  tunnelOff_ = false;
  p_.feed->reset();
  onChanged();

  NopayStartParams params;
  params.offer = *o->offer;
  params.priceShown = shown->toJson();
  params.attemptId = attemptId;
  params.otherVpnAccepted = otherVpnAccepted;
  params.pickPlan = planHook_;
  // The offer is copied into the hook because offer_ can be replaced while the start is still
  // under way.
  params.refreshOffer = [this, given = *o->offer]() { return freshOffer(given); };
  NopayStartOutcome outcome;
  try {
    outcome = co_await p_.controller->startTrial(std::move(params));
  } catch (...) {
    if (!alive.lock()) co_return NopayStartResult::of(NopayStartResultKind::unreachable);
    ui_.failure(QStringLiteral("start"), std::current_exception());
    override_ = NopayHomeStage::apiDown;
    onChanged();
    co_return NopayStartResult::of(NopayStartResultKind::unreachable);
  }
  if (!alive.lock()) co_return NopayStartResult::of(NopayStartResultKind::cancelled);
  switch (outcome.kind) {
    case NopayStartOutcomeKind::connected: {
      // refresh() reads this back after a restart; without it the location list has no nodes to
      // offer.
      if (p_.feed->start()) async::detach(NopayStartMemory::save(*p_.feed->start()));
      if (p_.feed->lastConnect()) keepProfile(*p_.feed->lastConnect());
      // Route switches later confirm under this id, not under their own.
      if (outcome.pick && outcome.pick->connect) trialConnectId_ = outcome.pick->connect->requestId;
      // The offer from before the test is out of date now. Marking the trial here keeps refresh()
      // and loadWindow() from forgetting the offer a second time.
      offerReset_ = state().trialId;
      async::detach(p_.offers->forgetOffer());
      onChanged();
      const bool pair = outcome.pick && outcome.pick->mode == NopayMode::pair;
      co_return NopayStartResult{NopayStartResultKind::connected, std::nullopt, std::nullopt, pair};
    }
    case NopayStartOutcomeKind::refused: {
      const NopayError error = outcome.error.value_or(NopayError(NopayErrorCode::unknown));
      if (error.action() == NopayErrorAction::showOffline) {
        override_ = NopayHomeStage::offline;
        checkOffline();
      }
      // The server wants the card gone, so a refresh brings in the present offer state before the
      // refusal is returned.
      if (error.action() == NopayErrorAction::hideCard) {
        co_await refresh(signedIn_);
        if (!alive.lock()) co_return refused(error);
      }
      onChanged();
      co_return refused(error);
    }
    // No failure mark is set: the attempt did not fail, and `details` carries the other VPN's
    // kind.
    case NopayStartOutcomeKind::otherVpn:
      co_return NopayStartResult{NopayStartResultKind::otherVpn, std::nullopt, outcome.otherVpnKind,
                                 false};
    case NopayStartOutcomeKind::pickFailed: {
      const QString kind =
          outcome.pick && outcome.pick->failure ? outcome.pick->failure->kind : QString();
      // A cancelled pick, a denied permission and the two system extension cases have their own
      // results and leave the offer in place. Any other kind, also an empty one, is a failed
      // search and moves the page to the failed stage.
      NopayStartResultKind result = NopayStartResultKind::pickFailed;
      if (kind == QLatin1String("cancelled")) {
        result = NopayStartResultKind::cancelled;
      } else if (kind == QLatin1String("permissionDenied")) {
        permissionDenied_ = true;
        result = NopayStartResultKind::permissionDenied;
      } else if (kind == QLatin1String("sysextApproval")) {
        sysext_ = NopaySysextIssue::approval;
        result = NopayStartResultKind::sysextApproval;
      } else if (kind == QLatin1String("sysextLocation")) {
        sysext_ = NopaySysextIssue::location;
        result = NopayStartResultKind::sysextLocation;
      } else {
        override_ = NopayHomeStage::failed;
        // These two tell the failed page what was tried: whether a pair was reached for, and how
        // many single nodes were probed.
        pairTried_ = (outcome.pick && outcome.pick->entriesOk > 0) || p_.feed->pair();
        singlesProbed_ = std::count_if(p_.feed->probes().begin(), p_.feed->probes().end(),
                                       [](const auto& r) { return r.second.kind == "single"; });
      }
      onChanged();
      co_return NopayStartResult::of(result);
    }
    case NopayStartOutcomeKind::unreachable:
      override_ = NopayHomeStage::apiDown;
      onChanged();
      co_return NopayStartResult::of(NopayStartResultKind::unreachable);
    case NopayStartOutcomeKind::busy:
      break;
  }
  co_return NopayStartResult::of(NopayStartResultKind::busy);
}

// Keeps the tunnel profile in memory for turnOn() and in the store for after a restart. A failed
// write is ignored, as the copy in memory still serves this run.
void NopayLiveEngine::keepProfile(const NopayConnect& connect) {
  envelope_ = connect.envelope;
  mode_ = connect.mode;
  if (const auto trial = state().trialId)
    async::detach(swallow(p_.store->saveProfile(*trial, wireWord(connect.mode),
                                                connect.envelope.object)));
}

// Memory comes first, then the store under the current trial id. A missing or unreadable profile
// gives none, which turnOn() reports as "no_profile".
async::Task<std::optional<std::pair<NopayEnvelope, NopayMode>>> NopayLiveEngine::profile() {
  if (envelope_) co_return std::make_pair(*envelope_, mode_);
  const auto trial = state().trialId;
  if (!trial) co_return std::nullopt;
  try {
    const auto kept = co_await p_.store->loadProfile(*trial);
    if (!kept) co_return std::nullopt;
    envelope_ = NopayEnvelope::fromJson(kept->envelope);
    // Any stored word other than "pair" is read as single.
    mode_ = kept->mode == QLatin1String("pair") ? NopayMode::pair : NopayMode::single;
    co_return std::make_pair(*envelope_, mode_);
  } catch (...) {
    co_return std::nullopt;
  }
}

void NopayLiveEngine::tellDeadline() {
  // Without an expiry there is no deadline to hand over, and the bridge keeps what it was told
  // before.
  if (!state().expiresAt) return;
  const std::int64_t ms = state().expiresAt->toMSecsSinceEpoch();
  async::detach(swallow(p_.native->setTrialDeadline(ms)));
}

async::Task<> NopayLiveEngine::turnOff() {
  if (tunnelOff_ || handedOver_) co_return;
  std::weak_ptr<bool> alive = alive_;
  turningOff_ = true;
  onChanged();
  // This bridge keeps the trial alive while its tunnel is down.
  co_await swallow(p_.native->pauseTrial());
  if (!alive.lock()) co_return;
  // Both flags change before one onChanged(), so the page goes from disconnecting to idle with no
  // connected look between. A failed pause ends here too, because swallow() hides its error.
  tunnelOff_ = true;
  turningOff_ = false;
  onChanged();
}

// Brings the tunnel of a paused test back with the kept profile; no new route is asked of the
// server.
async::Task<bool> NopayLiveEngine::turnOn() {
  if (handedOver_ || !state().status || !running()) co_return false;
  std::weak_ptr<bool> alive = alive_;
  turningOn_ = true;
  onChanged();
  bool result = false;
  try {
    const auto prof = co_await profile();
    if (!alive.lock()) co_return false;
    if (!prof) {
      ui_.error(QStringLiteral("turn_on"), QStringLiteral("no_profile"));
    } else {
      const NopayTunnelOutcome out =
          co_await p_.starter->start(prof->first, prof->second, std::chrono::seconds(12));
      if (!alive.lock()) co_return false;
      if (!out.ok) {
        const QString code = out.errCode.value_or(QString());
        setSysextFrom(out.errCode);
        ui_.error(QStringLiteral("turn_on"), code.isEmpty() ? QStringLiteral("tunnel_start") : code,
                  out.errStage);
      } else {
        sysext_.reset();
        tunnelOff_ = false;
        tellDeadline();
        // Set as soon as the tunnel is up. If the checks or the status refresh throw after that,
        // the error is reported but the turn-on still counts as done.
        result = true;
        p_.checks->markConnected();
        co_await p_.checks->run(NopayCheckRunKind::change, std::chrono::seconds(3), true);
        if (!alive.lock()) co_return true;
        co_await p_.controller->refreshStatus();
      }
    }
  } catch (...) {
    if (!alive.lock()) co_return result;
    ui_.failure(QStringLiteral("turn_on"), std::current_exception());
  }
  // Reached after success, failure and exceptions alike, so the page cannot stay in the connecting
  // look while the engine lives.
  turningOn_ = false;
  onChanged();
  co_return result;
}

// Extends the trial for the account now signed in and maps the server's refusals to what the
// screen can explain. Errors without a case of their own are logged and end as failed.
async::Task<NopayKeepResult> NopayLiveEngine::keepSignedIn() {
  std::weak_ptr<bool> alive = alive_;
  try {
    const std::optional<NopayExtend> extended = co_await p_.controller->extend();
    if (!alive.lock()) co_return NopayKeepResult::failed;
    if (!extended) {
      // Nothing stored to extend: the keep did not happen.
      ui_.error(QStringLiteral("extend"), QStringLiteral("no_trial"));
      onChanged();
      co_return NopayKeepResult::failed;
    }
    onChanged();
    co_return NopayKeepResult::ok;
  } catch (const NopayError& e) {
    if (!alive.lock()) co_return NopayKeepResult::failed;
    if (e.code == NopayErrorCode::hasService) {
      noteExistingCustomer();
      onChanged();
      co_return NopayKeepResult::hasService;
    }
    // An unauthorized answer means another account holds the trial if the server says so in
    // `detail`, or if the last status already shows the trial as linked.
    const bool linked = state().status && state().status->linked;
    if (e.code == NopayErrorCode::unauthorized &&
        (e.detail == QStringLiteral("other_account") || linked)) {
      ui_.error(QStringLiteral("extend"), QStringLiteral("unauthorized"),
                QStringLiteral("other_account"));
      otherAccountHint_ =
          std::make_pair(e.accountHint.value_or(QString()), e.accountHintKind.value_or(QString()));
      co_return NopayKeepResult::otherAccount;
    }
    ui_.error(QStringLiteral("extend"), wireWord(e.code));
  } catch (...) {
    if (!alive.lock()) co_return NopayKeepResult::failed;
    ui_.failure(QStringLiteral("extend"), std::current_exception());
  }
  onChanged();
  co_return NopayKeepResult::failed;
}

async::Task<> NopayLiveEngine::endSeen() {
  std::weak_ptr<bool> alive = alive_;
  // Marked before the controller is told, so the end disappears from the view at once even if the
  // server call is slow or fails.
  if (const auto trial = state().trialId)
    endSeenMark_ = QString::number(*trial) + u':' + QString::number(state().sessionNo);
  onChanged();
  co_await swallow(p_.controller->endSeen());
  if (!alive.lock()) co_return;
  co_await refresh(signedIn_);
}

void NopayLiveEngine::beginAttempt(const QString& attemptId) {
  // A running or starting test keeps its own attempt id, so its events are not split between two
  // attempts.
  if (running() || busy() || !p_.events) return;
  p_.events->beginAttempt(attemptId);
}

// True when the only thing known about a guest's offer is an error. An offer that arrived but is
// not eligible is an answer, not a failure to reach the service.
bool NopayLiveEngine::offerUnreached() {
  if (signedIn_ || !p_.guestOffer || override_ || running() || busy()) return false;
  const auto& o = *offerInUse();
  return o && !o->offer && o->error;
}

void NopayLiveEngine::clearFailureMarks() {
  override_.reset();
  permissionDenied_ = false;
  sysext_.reset();
  dropView();
  Q_EMIT changed();
}

// None until an offer is in hand and it can give a disclosure for the present time and store.
std::optional<Json> NopayLiveEngine::disclosureProps() {
  const auto& o = *offerInUse();
  if (!o) return std::nullopt;
  const auto d = o->disclosure(p_.clock->now(), p_.storeName);
  if (!d) return std::nullopt;
  return d->eventProps();
}

void NopayLiveEngine::dropAttempt(const QString& attemptId) {
  if (running() || busy()) return;
  // The id is compared so that a late call from a closed screen does not end an attempt begun
  // since.
  if (p_.events && p_.events->attemptId() == attemptId) p_.events->endAttempt();
}

// Called when the account turns out to have its own VPN. A trial that is already over is only
// noted; a live one is stopped with the reason signedInExisting.
async::Task<> NopayLiveEngine::ownVpnFound() {
  const NopayPhase phase = state().phase;
  if (phase == NopayPhase::none || phase == NopayPhase::ended) {
    noteExistingCustomer();
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  const std::int64_t began = p_.clock->monotonic().count();
  co_await swallow(p_.controller->stopTrial(NopayStopReason::signedInExisting));
  if (!alive.lock()) co_return;
  // Stopping changes the controller's state, and a refresh may note the customer during the wait,
  // so the mark is tested again before logging.
  if (const auto trial = state().trialId; trial && customerNoted_ != trial) {
    customerNoted_ = trial;
    existingCustomer_ = true;
    p_.feed->log(QStringLiteral("nopay_service_switched"),
                 Json{{"kind", "existing_customer"},
                      {"ok", true},
                      {"ms", (p_.clock->monotonic().count() - began) / 1000}});
  }
  async::detach(NopayStartMemory::clear());
  async::detach(NopayIpv6Memory::clear());
  onChanged();
}

async::Task<> NopayLiveEngine::handOverTunnel() {
  // Set before the tunnel is stopped: build() then hides the trial, and the stop does not appear
  // as a test with its VPN off.
  handedOver_ = true;
  onChanged();
  co_await swallow(p_.native->stopTrial());
}

async::Task<> NopayLiveEngine::paid() {
  // The cart is dropped whatever the phase, as a payment can also come after the test has ended.
  async::detach(forgetTestCart());
  const NopayPhase phase = state().phase;
  if (phase == NopayPhase::none || phase == NopayPhase::ended) co_return;
  std::weak_ptr<bool> alive = alive_;
  co_await swallow(p_.controller->stopTrial(NopayStopReason::paid));
  if (!alive.lock()) co_return;
  async::detach(NopayStartMemory::clear());
  async::detach(NopayIpv6Memory::clear());
  onChanged();
}

// A failed refresh is ignored, so the answer then comes from the last known status.
async::Task<std::optional<Carryover>> NopayLiveEngine::carryover() {
  co_await swallow(p_.controller->refreshStatus());
  co_return state().status ? state().status->carryover : std::nullopt;
}

// Pairs the carryover with the credentials and device key it belongs to. Each wait gives the
// trial, the secret or the key time to change, so all of them are compared again afterwards. None
// means no consistent picture was obtained; an empty snapshot means there is nothing to carry
// over.
async::Task<std::optional<NopayCarryoverSnapshot>> NopayLiveEngine::carryoverSnapshot() {
  std::weak_ptr<bool> alive = alive_;
  const auto trial = state().trialId;
  if (!trial) co_return NopayCarryoverSnapshot{};
  try {
    co_await p_.store->load();
  } catch (...) {
    co_return std::nullopt;
  }
  if (!alive.lock() || state().trialId != trial) co_return std::nullopt;
  const auto creds = p_.store->credentials();
  // Without credentials no session can be made, but a carryover in this trial's own status is
  // still passed on.
  if (!creds) {
    const auto& st = state().status;
    co_return NopayCarryoverSnapshot{
        st && st->trialId == *trial ? st->carryover : std::nullopt, std::nullopt};
  }
  if (creds->trialId != *trial) co_return std::nullopt;
  // Compares the secret as well as the trial id, so credentials renewed for the same trial also
  // count as changed.
  const auto same = [this, trial, creds] {
    const auto now = p_.store->credentials();
    return state().trialId == trial && now && now->trialId == creds->trialId &&
           now->secret == creds->secret;
  };
  NopayDeviceIdentity identity;
  try {
    identity = co_await p_.installKey->identity();
  } catch (...) {
    co_return std::nullopt;
  }
  if (!alive.lock() || !same()) co_return std::nullopt;
  std::optional<TrialStatus> captured;
  try {
    // Takes the status this very refresh delivers. Reading state() alone could pick up one stored
    // by another refresh in the meantime.
    const std::function<void(const TrialStatus&)> capture = [&captured](const TrialStatus& s) {
      captured = s;
    };
    auto refreshing = p_.controller->refreshStatus(capture);
    co_await std::move(refreshing);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!alive.lock() || !captured || !same() || captured->trialId != *trial ||
      !state().status || state().status->trialId != captured->trialId)
    co_return std::nullopt;
  if (!captured->carryover) co_return NopayCarryoverSnapshot{};
  // The key is read a second time, after the status arrived. If it differs from the first reading,
  // the status and the key may not belong together and the snapshot is given up.
  NopayDeviceIdentity again;
  try {
    again = co_await p_.installKey->identity();
  } catch (...) {
    co_return std::nullopt;
  }
  if (!alive.lock() || !same() || !state().status || state().status->trialId != *trial ||
      !state().status->carryover ||
      state().status->carryover->toJson() != captured->carryover->toJson() ||
      again.deviceKey != identity.deviceKey)
    co_return std::nullopt;
  auto session = services::NopayCarryoverSession::capture(creds->trialId, creds->secret,
                                                          identity.deviceKey, trial);
  if (!session) co_return std::nullopt;
  co_return NopayCarryoverSnapshot{captured->carryover, std::move(session)};
}

// ---- route switches ----

void NopayLiveEngine::setSysextFrom(const std::optional<QString>& code) {
  // Each issue has two spellings. Any other code, and none at all, clears the mark, so a
  // successful start also removes an old hint.
  const QString c = code.value_or(QString());
  if (c == "sysext_approval" || c == "SYSTEM_EXTENSION_APPROVAL_REQUIRED") {
    sysext_ = NopaySysextIssue::approval;
  } else if (c == "sysext_location" || c == "SYSTEM_EXTENSION_APP_LOCATION") {
    sysext_ = NopaySysextIssue::location;
  } else {
    sysext_.reset();
  }
}

// The wait left, rounded up so that the page does not show 0 while a switch is still refused: 2001
// ms gives (2001 + 999) / 1000 = 3. A wait that is over gives none.
std::optional<std::int64_t> NopayLiveEngine::switchWaitS() const {
  if (!switchWaitUntil_) return std::nullopt;
  const std::int64_t leftMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(*switchWaitUntil_ - p_.clock->monotonic())
          .count();
  if (leftMs <= 0) return std::nullopt;
  return (leftMs + 999) / 1000;
}

// Logs the refusal with its place and the time left, for example "switch:7s".
void NopayLiveEngine::showSwitchWait(const QString& where) {
  ui_.error(QStringLiteral("switch_wait"),
            switchWaitReason_.isEmpty() ? QStringLiteral("rate_limited") : switchWaitReason_,
            where + u':' + QString::number(switchWaitS().value_or(0)) + u's');
}

// Sends a route switch and deals with two failures itself: a server that asks to wait, and a
// request that got no answer. Other errors are thrown to the calling operation.
async::Task<NopaySwitchResult> NopayLiveEngine::sendSwitch(QString where,
                                                           NopaySwitchRequest request) {
  // The error is copied out of the handler because co_await is not allowed inside a catch block,
  // and the second attempt below needs one.
  std::optional<NopayError> failure;
  try {
    NopaySwitchResult r = co_await p_.api->switchRoute(request, std::chrono::seconds(12));
    co_return r;
  } catch (const NopayError& e) {
    failure = e;
  }
  const NopayError& e = *failure;
  if (e.isSwitchTooSoon()) {
    // The wait as the server gave it, bounded to a second and ten minutes.
    const std::int64_t seconds = std::clamp<std::int64_t>(e.retryAfterSeconds.value_or(10), 1, 600);
    // Kept on the monotonic clock, so setting the device's time neither shortens nor lengthens the
    // wait. A server value of 0 waits 1 second, 900 waits 600, and a missing one waits 10.
    switchWaitUntil_ = p_.clock->monotonic() + std::chrono::seconds(seconds);
    switchWaitReason_ = e.code == NopayErrorCode::unknown && e.httpStatus == 429
                            ? QStringLiteral("rate_limited")
                            : wireWord(e.code);
    showSwitchWait(where);
    throw e;
  }
  // Only a timeout or a network error is tried again; with any other code the request has had its
  // answer.
  if (e.code != NopayErrorCode::timeout && e.code != NopayErrorCode::network) throw e;
  // The request may not get out through a tunnel that no longer carries: once more without it.
  ui_.error(where, wireWord(e.code), QStringLiteral("retry_without_tunnel"));
  co_await p_.starter->stop();
  // The same request with the same requestId is sent again. The tunnel is down from here on, so
  // the caller has to bring it up or read its state with syncTunnel().
  NopaySwitchResult again = co_await p_.api->switchRoute(request, std::chrono::seconds(20));
  co_return again;
}

// Puts a switched route into use: start the tunnel, pass on the deadline, keep the profile, run
// the checks, confirm to the server, then fetch the new status. False means the tunnel did not
// start or the engine is gone; errors from the later calls are thrown to the operation that asked.
async::Task<bool> NopayLiveEngine::bringUp(NopayConnect connect) {
  std::weak_ptr<bool> alive = alive_;
  const NopayTunnelOutcome out =
      co_await p_.starter->start(connect.envelope, connect.mode, std::chrono::seconds(12));
  if (!alive.lock()) co_return false;
  setSysextFrom(out.ok ? std::nullopt : out.errCode);
  if (!out.ok) {
    ui_.error(QStringLiteral("tunnel"), out.errCode.value_or(QStringLiteral("tunnel_start")));
    co_return false;
  }
  tunnelOff_ = false;
  p_.checks->markConnected();
  tellDeadline();
  // Kept only once the tunnel has started, so a route that failed does not replace the profile
  // turnOn() would use.
  keepProfile(connect);
  const NopayCheckRun run =
      co_await p_.checks->run(NopayCheckRunKind::afterSwitch, std::chrono::seconds(3), true);
  if (!alive.lock()) co_return false;
  // trialConnectId_ comes from start() in this run of the app. When it is empty, the id of this
  // connect is the fallback.
  NopayConfirmRequest confirm;
  // The server confirms the connect the trial runs under; a switch changes
  // that connect's route and is not one of its own.
  confirm.requestId = trialConnectId_.value_or(connect.requestId);
  confirm.tunnelMs = out.ms;
  confirm.checks = run.confirmChecks();
  co_await p_.api->confirm(confirm);
  if (!alive.lock()) co_return false;
  co_await p_.controller->refreshStatus();
  co_return true;
}

async::Task<> NopayLiveEngine::followTunnel() {
  std::weak_ptr<bool> alive = alive_;
  // Numbers the questions so that only the latest answer counts. If two events arrive close
  // together and the first reply comes last, its number 1 no longer equals 2 and it is dropped.
  const int ask = ++tunnelAsks_;
  NopayTunnelState st;
  try {
    st = co_await p_.native->trialState();
  } catch (...) {
    co_return;
  }
  if (!alive.lock() || ask != tunnelAsks_) co_return;
  // A bridge that runs no tunnel (paused, stopped, ended) is not redialling:
  // the engine's own flags say what shows then.
  const bool carrying = !st.active || st.connected;
  // Tunnel events can repeat without a change, and a redraw for each of them would be wasted.
  if (carrying == carrying_) co_return;
  carrying_ = carrying;
  qInfo().noquote() << "[NOPAY] tunnel" << (carrying ? "carries" : "redials its node");
  onChanged();
}

// After a failed switch the tunnel may be up on the old route or stopped by sendSwitch(), so the
// bridge is asked. If it cannot answer, tunnelOff_ stays as it was.
async::Task<> NopayLiveEngine::syncTunnel() {
  try {
    const NopayTunnelState st = co_await p_.native->trialState();
    tunnelOff_ = !st.connected;
  } catch (...) {
  }
}

// Moves the running test to another exit. Each test that can be made locally comes first, so a
// switch with none left or still in its waiting time sends nothing to the server.
async::Task<bool> NopayLiveEngine::switchTo(NopayLocationOption option) {
  const auto& status = state().status;
  if (handedOver_ || !status || !running()) co_return false;
  if (!status->switchesUnlimited && status->switchesLeft <= 0) co_return false;
  if (switchWaitS()) {
    showSwitchWait(QStringLiteral("switch"));
    onChanged();
    co_return false;
  }
  std::weak_ptr<bool> alive = alive_;
  // Names the target on the page and gives the connecting look until the switch is over.
  switchingTo_ = NopayPlace{option.countryCode, option.countryName, option.cityName};
  onChanged();
  bool ok = false;
  try {
    const bool pair = status->mode == NopayMode::pair;
    NopaySwitchRequest request;
    request.requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    request.kind = NopaySwitchKind::exit;
    request.reason = NopaySwitchReason::user;
    // In pair mode the entry stays and only the exit's rank is sent. A single route names the new
    // node by its cid and, when a key provider is present, sends a freshly rotated key.
    if (pair) {
      request.exitRank = option.exitRank;
    } else {
      NopayKeyProvider* keys = p_.keys;
      if (keys) {
        const NopayTestKey key = co_await keys->rotate();
        request.keyId = key.keyId;
        request.publicKey = key.publicKey;
      }
      request.cid = option.id;
    }
    // Read before the request, since the status names the new exit after the switch.
    const QString from = state().status && state().status->exit ? state().status->exit->label
                                                                 : QString();
    const NopaySwitchResult result = co_await sendSwitch(QStringLiteral("switch"), request);
    if (!alive.lock()) co_return false;
    p_.feed->log(QStringLiteral("nopay_route_switched"),
                 Json{{"from", from.toStdString()},
                      {"to", result.changedTo.value_or(option.id).toStdString()},
                      {"reason", "user"},
                      {"auto", false}});
    ok = co_await bringUp(result.connect);
  } catch (...) {
    if (!alive.lock()) co_return false;
    ui_.failure(QStringLiteral("switch"), std::current_exception());
  }
  if (!alive.lock()) co_return false;
  if (!ok) co_await syncTunnel();
  switchingTo_.reset();
  onChanged();
  co_return ok;
}

// Turns direct routing on or off for the running test. It takes the same path as a location
// switch, but shows as turning on, with no target place.
async::Task<bool> NopayLiveEngine::setLocalDirect(bool on) {
  if (!state().status || !running()) co_return false;
  std::weak_ptr<bool> alive = alive_;
  switchingTo_.reset();
  turningOn_ = true;
  onChanged();
  bool ok = false;
  try {
    NopaySwitchRequest request;
    request.requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    request.kind = NopaySwitchKind::localDirect;
    request.localDirect = on;
    const NopaySwitchResult result = co_await sendSwitch(QStringLiteral("local_direct"), request);
    if (!alive.lock()) co_return false;
    // Must come before bringUp(), which runs the checks: they have to know the new setting to
    // judge the direct route.
    p_.checks->configure(state().status ? state().status->directCountry : std::nullopt, on);
    ok = co_await bringUp(result.connect);
  } catch (...) {
    if (!alive.lock()) co_return false;
    ui_.failure(QStringLiteral("local_direct"), std::current_exception());
  }
  if (!alive.lock()) co_return false;
  if (!ok) co_await syncTunnel();
  turningOn_ = false;
  onChanged();
  co_return ok;
}

// Turns IPv6 on or off for the running test and reports the outcome once, for success and failure
// alike; `err` stays empty on success.
async::Task<bool> NopayLiveEngine::setIpv6(bool on) {
  if (!state().status || !running()) co_return false;
  std::weak_ptr<bool> alive = alive_;
  // The signal sent below can reset ipv6_, so this value stands in for the report. An unknown
  // state counts as available.
  const bool availableBefore = ipv6_ ? ipv6_->available : true;
  switchingTo_.reset();
  turningOn_ = true;
  onChanged();
  bool ok = false;
  QString err;
  try {
    NopaySwitchRequest request;
    request.requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    request.kind = NopaySwitchKind::ipv6;
    request.ipv6 = on;
    const NopaySwitchResult result = co_await sendSwitch(QStringLiteral("ipv6"), request);
    if (!alive.lock()) co_return false;
    ok = co_await bringUp(result.connect);
    if (!ok) err = QStringLiteral("tunnel");
  } catch (const NopayError& e) {
    if (!alive.lock()) co_return false;
    err = wireWord(e.code);
    ui_.error(QStringLiteral("ipv6"), err);
  } catch (...) {
    if (!alive.lock()) co_return false;
    err = QStringLiteral("exception");
  }
  ui_.ipv6(ipv6_ ? ipv6_->available : availableBefore, err, ok, on);
  if (!ok) co_await syncTunnel();
  if (!alive.lock()) co_return false;
  turningOn_ = false;
  onChanged();
  co_return ok;
}

// Switches the running test between a single node and a pair. Already being in the wanted mode
// counts as success and sends no request.
async::Task<bool> NopayLiveEngine::setPairEntry(bool pair) {
  const auto& status = state().status;
  if (!status || !running()) co_return false;
  // A copy, because the final report needs the pair switch as it was offered before the route
  // changed.
  const NopayHomeView v = view();
  if (!v.pairSwitch) co_return false;
  if ((status->mode == NopayMode::pair) == pair) co_return true;
  std::weak_ptr<bool> alive = alive_;
  switchingTo_.reset();
  turningOn_ = true;
  onChanged();
  bool ok = false;
  QString err;
  try {
    NopaySwitchRequest request;
    request.requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    request.kind = NopaySwitchKind::route;
    request.pair = pair;
    if (pair) {
      const auto& start = p_.feed->start();
      const QString exitCountry =
          state().status && state().status->exit ? state().status->exit->country : QString();
      // Tries to keep the exit in its present country. If no entry leads there, the request asks
      // for a pair without naming an entry or a rank.
      if (const auto found = nopayPairKeepingExit(
              start ? start->entries : std::vector<EntryCandidate>{}, exitCountry)) {
        request.entryCid = found->first;
        request.exitRank = found->second;
      }
    }
    const NopaySwitchResult result = co_await sendSwitch(QStringLiteral("pair_entry"), request);
    if (!alive.lock()) co_return false;
    ok = co_await bringUp(result.connect);
    if (!ok) err = QStringLiteral("tunnel");
  } catch (const NopayError& e) {
    if (!alive.lock()) co_return false;
    err = wireWord(e.code);
    ui_.error(QStringLiteral("pair_entry"), err);
  } catch (...) {
    if (!alive.lock()) co_return false;
    err = QStringLiteral("exception");
  }
  ui_.pairToggled(v.pairSwitch->entryCountry, err, v.pairSwitch->home, ok, pair);
  if (!ok) co_await syncTunnel();
  if (!alive.lock()) co_return false;
  turningOn_ = false;
  onChanged();
  co_return ok;
}

// The hook bc() gets for a tunnel that came up on a new connect. It waits for the profile to be
// stored before the change is announced, where keepProfile() lets the write run on its own.
async::Task<> NopayLiveEngine::tunnelUpOn(NopayConnect connect) {
  std::weak_ptr<bool> alive = alive_;
  tunnelOff_ = false;
  envelope_ = connect.envelope;
  mode_ = connect.mode;
  if (const auto trial = state().trialId) {
    co_await swallow(
        p_.store->saveProfile(*trial, wireWord(connect.mode), connect.envelope.object));
    if (!alive.lock()) co_return;
  }
  onChanged();
}

// ---- test cart and location options ----

void NopayLiveEngine::rememberCart(const NopayHomeView& view) {
  // Notes what the test used each time a view is built. A view without an exit country changes
  // nothing, so the last good cart outlives the moment when the route is no longer known.
  const NopayState& s = state();
  if (handedOver_ || !s.trialId || view.exitPlace.countryCode.isEmpty()) return;
  // The former cart fills gaps only if it belongs to the same trial.
  const std::optional<NopayTestCart> base =
      cart_ && cart_->trialId == *s.trialId ? cart_ : std::nullopt;
  std::optional<NopayPlace> entry;
  if (s.status && s.status->mode == NopayMode::pair && s.status->entry)
    entry = NopayPlace::of(*s.status->entry);
  if (view.entryPlace) entry = view.entryPlace;
  // The old entry is reused only while the exit is the same; with another exit it would describe a
  // route that was never in use.
  if (!entry && base && base->exit == view.exitPlace) entry = base->entry;
  QString account = p_.account();
  // Once a cart is bound to an account it stays bound, even if someone else is signed in when the
  // view is rebuilt.
  if (base && !base->account.isEmpty()) account = base->account;
  std::optional<CarryoverDirect> direct;
  const QString code = view.directCountryCode.trimmed().toUpper();
  if (!code.isEmpty() && code != QLatin1String("UNKNOWN")) {
    CarryoverDirect d;
    d.country = code;
    d.on = view.directRouting;
    direct = nopayValidDirect(d);
  }
  if (!direct && base) direct = base->direct;
  NopayTestCart cart;
  cart.trialId = *s.trialId;
  cart.savedAtMs = p_.clock->now().toMSecsSinceEpoch();
  cart.exit = view.exitPlace;
  cart.entry = entry;
  cart.pair = entry.has_value();
  cart.direct = direct;
  cart.carryover = s.status && s.status->carryover ? s.status->carryover
                   : base                          ? base->carryover
                                                   : std::nullopt;
  cart.account = account;
  cart_ = cart;
  const QString signature = cart.signature();
  // While a test runs, the view is rebuilt each second; comparing signatures limits the writes to
  // real changes.
  if (signature != cartSignature_) {
    cartSignature_ = signature;
    async::detach(NopayTestCartMemory::save(cart));
  }
}

// A cart made as a guest is bound to the first account that asks for it. From then on another
// account gets none, though the cart itself stays in memory.
std::optional<NopayTestCart> NopayLiveEngine::cartForNow() {
  if (!cart_) return std::nullopt;
  const QString account = p_.account();
  if (cart_->account.isEmpty() && !account.isEmpty()) {
    cart_ = cart_->boundTo(account);
    cartSignature_ = cart_->signature();
    async::detach(NopayTestCartMemory::save(*cart_));
  }
  return cart_->belongsTo(account) ? cart_ : std::nullopt;
}

// Loads the stored cart with one read at a time: a second caller waits for the first one's
// completer.
async::Task<> NopayLiveEngine::loadKept() {
  if (cart_) co_return;
  if (cartLoad_) {
    auto waiting = cartLoad_;
    co_await *waiting;
    co_return;
  }
  auto done = async::Completer<>::create();
  cartLoad_ = done;
  std::weak_ptr<bool> alive = alive_;
  auto loading = NopayTestCartMemory::load(p_.clock->now().toMSecsSinceEpoch());
  const std::optional<NopayTestCart> kept = co_await std::move(loading);
  if (alive.lock()) {
    // A cart noted from a view during the load describes the present test and wins over the stored
    // one.
    if (!cart_ && kept) cart_ = kept;
    cartLoad_.reset();
  }
  // Completed even when the engine is gone, since a waiting caller would otherwise stay suspended
  // for good.
  done->complete();
}

// Looks in memory and the store first, and asks for the account's last test only when neither has
// a cart for this account. Whatever the source, a cart too old for freshAt() is not returned.
async::Task<std::optional<NopayTestCart>> NopayLiveEngine::testCart() {
  std::weak_ptr<bool> alive = alive_;
  const std::int64_t nowMs = p_.clock->now().toMSecsSinceEpoch();
  co_await loadKept();
  if (!alive.lock()) co_return std::nullopt;
  std::optional<NopayTestCart> cart = cartForNow();
  const QString account = p_.account();
  if (!cart && !account.isEmpty()) {
    std::optional<NopayTestCart> fetched;
    try {
      fetched = co_await NopayLastTest::fetch(account, nowMs);
    } catch (...) {
    }
    if (!alive.lock()) co_return std::nullopt;
    // The user may have changed accounts during the fetch; the answer is used only if it is for
    // the account signed in now.
    if (fetched && fetched->account == p_.account()) {
      cart = fetched;
      if (!cart_) cart_ = fetched;
    }
  }
  if (!cart || !cart->freshAt(nowMs)) co_return std::nullopt;
  co_return cart;
}

async::Task<> NopayLiveEngine::forgetTestCart() {
  cart_.reset();
  // Cleared with the cart, so that the same cart noted again later is written again and not taken
  // for already stored.
  cartSignature_.reset();
  co_await NopayTestCartMemory::clear();
}

// A rise within one account drops the cart: from 0 to 1 for the same user it is forgotten. When
// the account itself changes, the new count is only recorded, as a difference between two users
// says nothing about a purchase.
void NopayLiveEngine::setOwnVpns(int count) {
  const QString account = p_.account();
  if (account == ownVpnsAccount_ && !account.isEmpty() && count > ownVpns_)
    async::detach(forgetTestCart());
  ownVpnsAccount_ = account;
  if (count != ownVpns_) {
    ownVpns_ = count;
    dropView();
  }
}

// Lists the places the running test can switch to. For a pair these are the exits of its entry;
// for a single route, the single nodes ordered by speed, then further countries from the entries.
// Without a status or a start answer the list is empty.
std::vector<NopayLocationOption> NopayLiveEngine::locationOptions() {
  const auto& status = state().status;
  const auto& start = p_.feed->start();
  if (!status || !start) return {};
  std::vector<NopayLocationOption> out;
  const std::optional<NopayRouteNode>& exitNode = status->exit;
  if (status->mode == NopayMode::pair) {
    const EntryCandidate* entry = nullptr;
    for (const EntryCandidate& e : start->entries)
      if (status->entry && status->entry->cid == e.cid) entry = &e;
    // If the entry in use is not in the start answer, the first entry stands in.
    if (!entry && !start->entries.empty()) entry = &start->entries.front();
    if (!entry) return {};
    for (const ExitOption& x : entry->exits) {
      NopayLocationOption o;
      o.id = x.xid;
      o.countryCode = x.country;
      o.countryName = x.countryName;
      o.firstChoice = x.rank == 1;
      o.ruOpen = x.ruOpen.value_or(false);
      o.exitRank = x.rank;
      // The rank identifies an exit best, as two exits can share a country; the country is
      // compared only when the status gives no rank.
      if (exitNode)
        o.current = exitNode->rank ? *exitNode->rank == x.rank
                                   : sameIgnoringCase(exitNode->country, x.country);
      out.push_back(o);
    }
    return out;
  }
  std::vector<Candidate> singles = start->singles;
  // Takes the best figure at hand: a probe of this very place, then a cached round trip for its
  // region, then the server's hint. A node with none of these gets 1048576 and sorts behind those
  // with smaller figures.
  const auto measured = [this](const Candidate& c) -> std::int64_t {
    const NopayPlace place{c.country, c.countryName, c.cityName};
    for (const auto& [label, row] : p_.feed->probes())
      if (row.place == place && row.ms) return *row.ms;
    if (const auto cached = services::LocationRttCache::of(c.region)) return cached->ms;
    return c.rttHintMs.value_or(1048576);
  };
  // Stable, so nodes with equal figures keep the server's order.
  std::stable_sort(singles.begin(), singles.end(), [&](const Candidate& a, const Candidate& b) {
    return measured(a) < measured(b);
  });
  QStringList countries;
  for (const Candidate& c : singles) countries << c.country.toUpper();
  const QString current = exitNode && exitNode->cid ? *exitNode->cid : QString();
  for (const Candidate& c : singles) {
    NopayLocationOption o;
    o.id = c.cid;
    o.countryCode = c.country;
    o.countryName = c.countryName;
    o.cityName = c.cityName;
    // After sorting, the first node is the fastest known and becomes the first choice.
    o.firstChoice = out.empty();
    o.ruOpen = c.ruOpen.value_or(false);
    o.current = !current.isEmpty() && current == c.cid;
    o.label = c.label;
    o.region = c.region;
    o.probeUrl = c.probeUrl;
    out.push_back(o);
  }
  // Entries and their exits add only countries not listed yet. With singles in DE and NL, an entry
  // in FR with exits DE and US adds FR and US; DE is skipped.
  for (const EntryCandidate& e : start->entries) {
    const QString ec = e.country.toUpper();
    if (!ec.isEmpty() && !countries.contains(ec)) {
      countries << ec;
      NopayLocationOption o;
      o.id = e.cid;
      o.countryCode = e.country;
      o.countryName = e.countryName;
      o.cityName = e.cityName;
      o.current = !current.isEmpty() && current == e.cid;
      o.label = e.label;
      o.region = e.region;
      out.push_back(o);
    }
    // The exits are looked at even when the entry's own country was empty or already listed.
    for (const ExitOption& x : e.exits) {
      const QString xc = x.country.toUpper();
      if (xc.isEmpty() || countries.contains(xc)) continue;
      countries << xc;
      NopayLocationOption o;
      o.id = x.xid;
      o.countryCode = x.country;
      o.countryName = x.countryName;
      o.ruOpen = x.ruOpen.value_or(false);
      o.current = !current.isEmpty() && current == x.xid;
      out.push_back(o);
    }
  }
  return out;
}

}  // namespace tolvan::nopay
