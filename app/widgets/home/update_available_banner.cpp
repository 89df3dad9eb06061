/*
 * Turns the updater's state into one decision, card shown or hidden, and hands the result to the
 * card. State changes enter through onState, which may first wait for the stored dismissal, and
 * end in rebuild, which reads the updater again and so uses the state as it is by then. Taps
 * travel the other way, through the callbacks set in the constructor. What the user closed is kept
 * in memory, and visibleFor checks it.
 */
#include "app/widgets/home/update_available_banner.h"

#include <QTimer>

#include "app/services/app_action_events.h"
#include "app/services/client_identity.h"
#include "app/utils/tv_device.h"

namespace tolvan::app {

UpdateBannerModel::UpdateBannerModel(QObject* parent)
    : UpdateBannerModel(&AppUpdater::instance(), [] { return services::ClientIdentity::version; },
                        services::TvDevice::isTv(), parent) {}

UpdateBannerModel::UpdateBannerModel(AppUpdater* updater, std::function<QString()> installedVersion, bool tvMode,
                                     QObject* parent)
    : QObject(parent), updater_(updater), installedVersion_(std::move(installedVersion)), tv_(tvMode) {
  card_.onUpdate = [this] {
    const UpdateState& s = updater_->value();
    if (s.offer) services::AppActionEvents::send("update_prompt_accepted", promptProperties(s), true);
    async::detach(updater_->download());
  };
  card_.onCancel = [this] { updater_->cancelDownload(); };
  card_.onRestart = [this] { async::detach(updater_->restartToUpdate()); };
  card_.onRetry = [this] { async::detach(updater_->retry()); };
  card_.onDismiss = [this] { closeCard(); };
  // In TV mode the banner neither listens nor asks for a check.
  if (tv_) return;
  // Listening starts before the check is requested, so a state change the check causes reaches
  // onState. The direct call below covers the state the updater already holds.
  listener_ = updater_->stateNotifier.addListener([this](const UpdateState&) { onState(); });
  async::detach(updater_->ensureChecked());
  onState();
}

// Lookups still waiting in onState test this flag before they touch the object. A TV model added
// no listener, so it has none to remove.
UpdateBannerModel::~UpdateBannerModel() {
  *alive_ = false;
  if (!tv_) updater_->stateNotifier.removeListener(listener_);
}

QString UpdateBannerModel::stepKey(const UpdateState& s) const {
  return QString::fromLatin1(updatePhaseName(s.phase)) + QLatin1Char('|') +
         (s.offer ? s.offer->version : QStringLiteral("null"));
}

nlohmann::ordered_json UpdateBannerModel::promptProperties(const UpdateState& s) const {
  return {{"version", s.offer->version.toStdString()}, {"target", services::updateTargetName(s.offer->target)}};
}

bool UpdateBannerModel::visibleFor(const UpdateState& s) const {
  // The key joins phase and version, so the same version moving from downloading to ready gives a
  // new key and can show the card again.
  if (closedStep_ == stepKey(s)) return false;
  switch (s.phase) {
    case UpdatePhase::downloading:
    case UpdatePhase::ready:
    case UpdatePhase::installing:
      return true;
    case UpdatePhase::failed:
      return s.failedStep != QStringLiteral("check") || s.trigger == UpdateTrigger::menu;
    case UpdatePhase::available:
      return s.offer && !dismissed_.contains(s.offer->version);
    case UpdatePhase::checking:
    case UpdatePhase::upToDate:
      return s.trigger == UpdateTrigger::menu;
    case UpdatePhase::idle:
      return false;
  }
  return false;
}

void UpdateBannerModel::onState() {
  const UpdateState s = updater_->value();
  if (s.phase == UpdatePhase::available && s.offer && !dismissed_.contains(s.offer->version)) {
    // The stored dismissed version is read before the card decides.
    std::weak_ptr<bool> alive = alive_;
    // Pointer, flag and version are parameters, not captures: parameters live in the coroutine
    // frame, while the lambda object is gone once onState returns.
    auto look = [](UpdateBannerModel* self, std::weak_ptr<bool> alive, QString version) -> async::Task<> {
      const bool dismissed = co_await services::UpdateCheck::isDismissed(version);
      if (alive.expired() || !*alive.lock()) co_return;
      if (dismissed) self->dismissed_.insert(version);
      self->rebuild();
    };
    async::detach(look(this, alive, s.offer->version));
    return;
  }
  rebuild();
}

void UpdateBannerModel::rebuild() {
  const UpdateState s = updater_->value();
  const bool visible = !tv_ && visibleFor(s);
  if (visible) {
    card_.show(s, installedVersion_(), true);
    // rebuild can run many times for one offer; the remembered version keeps the shown event from
    // repeating until a different version is offered.
    if (s.phase == UpdatePhase::available && s.offer && promptedVersion_ != s.offer->version) {
      promptedVersion_ = s.offer->version;
      services::AppActionEvents::send("update_prompt_shown", promptProperties(s), true);
    }
  } else {
    card_.show(UpdateState{}, installedVersion_(), true);
  }
  if (visible != cardShown_) {
    cardShown_ = visible;
    Q_EMIT changed();
  }
}

void UpdateBannerModel::closeCard() {
  const UpdateState s = updater_->value();
  if (s.phase == UpdatePhase::available && s.offer) {
    // Recorded before dismiss() and rebuild(), so visibleFor already rejects this version when
    // they run.
    dismissed_.insert(s.offer->version);
    async::detach(updater_->dismiss());
    services::AppActionEvents::send("update_prompt_dismissed", promptProperties(s), true);
  } else {
    closedStep_ = stepKey(s);
    if (s.phase == UpdatePhase::upToDate || (s.phase == UpdatePhase::failed && s.failedStep == QStringLiteral("check")))
      async::detach(updater_->dismiss());
  }
  rebuild();
}

}  // namespace tolvan::app
