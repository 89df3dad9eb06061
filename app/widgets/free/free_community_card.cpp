/*
 * Decides when a community card appears for a free service and carries out its actions. Starting
 * it captures the account scope and launches a check that asks for the tunnel status, then reads
 * the stored times, and shows the card if neither forbids it. Clock, network calls, clipboard and
 * link opening are reached through replaceable ports. After an awaited step the code looks again
 * at whether the card still exists, and mostly also at its account and service, because these can
 * change during the wait.
 */
#include "app/widgets/free/free_community_card.h"

#include <QDateTime>
#include <QUrl>
#include <algorithm>

#include "app/localization/translations.h"
#include "app/services/api_deployment.h"
#include "app/services/free_analytics.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/outbound_links.h"
#include "app/services/shared_preferences.h"
#include "app/widgets/share_sheet.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

using services::MyAPI;

FreeCommunityCardState::Ports FreeCommunityCardState::Ports::real() {
  Ports p;
  p.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  p.activeServiceId = [] { return MyVPN::activeServiceId; };
  p.captureScope = [] { return MyAPI::captureAccountRequestScope(); };
  p.tunnelStatus = [](Check isCurrent) { return MyVPN::status(std::move(isCurrent), true); };
  p.referralSummary = [](services::ScopePtr scope, Check isCurrent) {
    return MyAPI::getReferralSummary(std::move(scope), std::move(isCurrent));
  };
  p.copy = [](const QString& text) { shareClipboard()(text); };
  p.open = [](const QString& url) { async::detach(launchUrl(url)); };
  p.snack = [](const QString& text) { SnackBars::instance().show(text); };
  p.track = [](const std::string& name, nlohmann::ordered_json props) {
    services::FreeAnalytics::track(name, std::move(props));
  };
  const auto& deployment = services::ApiDeployment::current();
  p.telegramUrl = deployment.communityTelegramUrl;
  p.siteDomains = deployment.referralSiteDomains;
  return p;
}

// Returned by reference so another factory can be put in place; it affects cards built afterwards
// through the default constructor.
std::function<FreeCommunityCardState::Ports()>& FreeCommunityCardState::portsFactory() {
  static std::function<Ports()> factory = &Ports::real;
  return factory;
}

// Begins with an empty service id, so the card does not count as current until setServiceId gives
// it one, which has to happen before start.
FreeCommunityCardState::FreeCommunityCardState(QObject* parent)
    : FreeCommunityCardState(QString(), portsFactory()(), parent) {}

FreeCommunityCardState::FreeCommunityCardState(QString serviceId, Ports ports, QObject* parent)
    : QObject(parent), serviceId_(std::move(serviceId)), ports_(std::move(ports)) {
  // An account change hides the card at once.
  revisionListener_ = MyAPI::accountRevision().addListener([this](const int&) { Q_EMIT changed(); });
}

// Coroutines that are still suspended hold their own copy of the flag and see it turn false; the
// listener has to go too because it captures this.
FreeCommunityCardState::~FreeCommunityCardState() {
  *life_ = false;
  MyAPI::accountRevision().removeListener(revisionListener_);
}

void FreeCommunityCardState::setServiceId(const QString& id) {
  if (started_ || id == serviceId_) return;
  serviceId_ = id;
  Q_EMIT changed();
}

bool FreeCommunityCardState::current() const {
  return *life_ && scope_ && scope_->isCurrent() && serviceId_.startsWith(QLatin1String("free:")) &&
         serviceId_.toStdString() == ports_.activeServiceId();
}

std::string FreeCommunityCardState::snoozeKey(const QString& owner) {
  return "free.community.dismiss.v1." + owner.toStdString();
}

std::string FreeCommunityCardState::shownKey(const QString& owner) {
  return snoozeKey(owner) + ".shown";
}

void FreeCommunityCardState::start() {
  if (started_) return;
  started_ = true;
  scope_ = ports_.captureScope();
  async::detach(check());
}

async::Task<> FreeCommunityCardState::check() {
  // The copy lives in the coroutine frame, so it can be read after the card is destroyed; after a
  // wait it has to be tested before any member is touched.
  auto life = life_;
  if (!current()) co_return;
  const Check isCurrent = [this, life] { return *life && current(); };
  auto asking = ports_.tunnelStatus(isCurrent);
  const vpn::ConnectionStatus status = co_await std::move(asking);
  if (!isCurrent() || status != vpn::ConnectionStatus::connected) co_return;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!isCurrent() || !prefs) co_return;
  const QString owner = scope_->owner;
  const qint64 snoozed = prefs->getInt(snoozeKey(owner)).value_or(0);
  const qint64 lastShown = prefs->getInt(shownKey(owner)).value_or(0);
  const qint64 now = ports_.nowMs();
  // A missing snooze reads as 0 and blocks nothing. Both limits end exactly on time: now equal to
  // the snooze end passes, and so does a gap of exactly kShowEveryMs.
  if (now < snoozed || now - lastShown < kShowEveryMs) co_return;
  co_await prefs->setInt(shownKey(owner), now);
  if (!isCurrent()) co_return;
  visible_ = true;
  Q_EMIT changed();
}

void FreeCommunityCardState::telegram() {
  ports_.track("free_community_click", {{"target", "telegram"}});
  ports_.open(ports_.telegramUrl);
}

bool FreeCommunityCardState::acceptedInvite(const QString& link, const QStringList& siteDomains) {
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty())
    return false;
  const QString host = url.host().toLower();
  const bool ownHost = std::any_of(siteDomains.begin(), siteDomains.end(), [&](const QString& d) {
    const QString domain = d.toLower();
    return !domain.isEmpty() && (host == domain || host == QStringLiteral("www.") + domain);
  });
  // Compared in encoded form, so an escaped slash does not count as one: /r/abc passes, /r and
  // /r%2Fabc do not.
  return ownHost && url.path(QUrl::FullyEncoded).startsWith(QLatin1String("/r/"));
}

async::Task<> FreeCommunityCardState::invite() {
  auto life = life_;
  if (!current()) co_return;
  ports_.track("free_community_click", {{"target", "invite"}});
  const Check isCurrent = [this, life] { return *life && current(); };
  auto asking = ports_.referralSummary(scope_, isCurrent);
  const auto summary = co_await std::move(asking);
  if (!isCurrent() || !summary.isSuccess()) co_return;
  const QString link =
      summary.data ? QString::fromStdString(summary.data->link).trimmed() : QString();
  // Missing data gives an empty link, which is not a valid URL and ends here with the clipboard
  // untouched.
  if (!acceptedInvite(link, ports_.siteDomains)) co_return;
  ports_.copy(link);
  if (isCurrent()) ports_.snack(app::tr(QStringLiteral("free_community_link_copied")));
}

async::Task<> FreeCommunityCardState::dismiss() {
  auto life = life_;
  if (!current()) co_return;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!*life || !current() || !prefs) co_return;
  co_await prefs->setInt(snoozeKey(scope_->owner), ports_.nowMs() + kDismissSnoozeMs);
  // Here the life flag alone is tested: the card hides after the write even if the account or
  // service changed meanwhile.
  if (!*life) co_return;
  visible_ = false;
  Q_EMIT changed();
}

}  // namespace tolvan::app
