/*
 * Relays the state of other parts of the app to the home bar and its banners. A listener on each
 * followed notifier re-emits one shared changed signal, and the getters then read the current
 * value from its source, so no copy is kept here that could grow stale. The listeners live from
 * constructor to destructor.
 */
#include "app/pages/home/home_bar_state.h"

#include "app/services/app_action_events.h"

#include "app/features/desktop/desktop_services.h"
#include "app/features/links/business_links.h"
#include "app/features/links/referral_links.h"
#include "app/features/notifications/reminders.h"
#include "app/features/support/announcements.h"
#include "app/services/my_api.h"

namespace tolvan::app {

namespace {
// Returns the closure that undoes the registration. It holds the notifier by reference, so the
// notifier must outlive the bar.
template <typename T>
std::function<void()> follow(ValueNotifier<T>& notifier, HomeBarState* bar) {
  const int id = notifier.addListener([bar](const T&) { Q_EMIT bar->changed(); });
  return [&notifier, id] { notifier.removeListener(id); };
}
}  // namespace

HomeBarState::HomeBarState(QObject* parent) : QObject(parent) {
  // The bell counts announcements, server notifications, delivered
  // reminders and the company's items.
  removals_.push_back(follow(inboxUnreadListenable(), this));
  removals_.push_back(follow(services::MyAPI::accountRevision(), this));
  removals_.push_back(follow(BusinessLinks::instance().pendingValue, this));
  removals_.push_back(follow(ReferralLinks::inviteOffer(), this));
  removals_.push_back(follow(AppUpdater::instance().stateNotifier, this));
}

HomeBarState::~HomeBarState() {
  // The listeners hold a raw pointer to this bar; one left registered would emit on a destroyed
  // object.
  for (const auto& remove : removals_) remove();
}

bool HomeBarState::signedIn() const {
  return services::MyAPI::auth();
}
int HomeBarState::unread() const {
  return currentInboxUnread();
}
QVariantMap HomeBarState::inviteOffer() const {
  const auto& offer = ReferralLinks::inviteOffer().value();
  if (!offer) return {};
  return {{"plan", offer->plan}, {"code", offer->code}, {"percent", offer->percent}};
}

void HomeBarState::inviteOfferClicked() {
  // The offer can be gone by the time of the click; the event then carries an empty plan.
  const auto& offer = ReferralLinks::inviteOffer().value();
  services::AppActionEvents::send("invite_offer_clicked",
                        {{"plan", offer ? offer->plan.toStdString() : std::string()}});
}

void HomeBarState::dismissInviteOffer() {
  const auto& offer = ReferralLinks::inviteOffer().value();
  services::AppActionEvents::send("invite_offer_dismissed",
                        {{"plan", offer ? offer->plan.toStdString() : std::string()}});
  async::detach(ReferralLinks::dismissInviteBanner());
}

QString HomeBarState::updateVersion() const {
  const UpdateState& state = AppUpdater::instance().value();
  // An update in another phase, or a ready one without its offer, yields an empty string.
  return state.phase == UpdatePhase::ready && state.offer ? state.offer->version : QString();
}

}  // namespace tolvan::app
