/*
 * Fetches the user's shares, invitations and services and turns them into the variant maps and
 * view objects that QML reads through the model's properties. load() fills the members and emits
 * changed(), on which QML reads the card lists again. Revoking and cancelling go through
 * runShareAction, which holds busyId_ while the request runs and then calls load() to refresh the
 * lists. The coroutines that use members after a wait keep their own copy of life_ and test it
 * first, because the model may be destroyed while they are suspended.
 */
#include "app/pages/settings/sharing_page.h"

#include <QQmlEngine>

#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/models/service_location_label.h"
#include "app/services/app_action_events.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/services/trial_offer_analytics.h"
#include "app/utils/service_dates.h"
#include "app/widgets/share_load/share_load_view.h"

namespace tolvan::app {

using models::ShareScope;
using services::MyAPI;

namespace {

// Any scope other than account becomes "service". The string goes into the event properties of
// revokeNow and cancelInviteNow.
const char* shareScopeWire(ShareScope scope) {
  return scope == ShareScope::account ? "account" : "service";
}

QString shareText(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

QString shareAvatarLetter(const std::string& maskedEmail) {
  for (const QChar c : QString::fromStdString(maskedEmail)) {
    const char16_t u = c.unicode();
    const bool latin = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    const bool cyrillic = u >= 0x0410 && u <= 0x044F;
    const bool digit = u >= '0' && u <= '9';
    if (latin || cyrillic || digit) return QString(c).toUpper();
  }
  return QStringLiteral("?");
}

QString shareRemainingTime(const std::optional<models::DateTime>& expiry,
                           const models::DateTime& now) {
  if (!expiry) return QStringLiteral("—");
  const auto left = *expiry - now;
  if (left <= std::chrono::microseconds(0)) return QStringLiteral("0");
  // The cast truncates: 59 min 59 s left shows 59 minutes, and 150 minutes shows 150 / 60 = 2
  // hours. With 30 seconds left the result is 0 with the minutes unit, unlike the bare "0" of a
  // passed expiry.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(left).count();
  if (minutes < 60)
    return QString::number(minutes) + QLatin1Char(' ') + app::tr(QStringLiteral("sharing_minutes_short"));
  return QString::number(minutes / 60) + QLatin1Char(' ') +
         app::tr(QStringLiteral("sharing_hours_short"));
}

SharingPageModel::SharingPageModel(bool initialIncoming,
                                   std::optional<models::ActiveService> service, Ports ports,
                                   QObject* parent)
    : QObject(parent), service_(std::move(service)),
      ports_(std::move(ports)), incoming_(initialIncoming) {
  // The clock is the one port with a fallback, since inviteCards calls it without a check. The
  // other ports may stay empty, and the code that uses them tests for that first.
  if (!ports_.now) ports_.now = [] { return models::DateTime::now(); };
}

// Suspended coroutines share ownership of this flag, so they can still read it after the model is
// gone and stop before touching a member.
SharingPageModel::~SharingPageModel() {
  *life_ = false;
}

void SharingPageModel::setIncoming(bool on) {
  if (on == incoming_) return;
  incoming_ = on;
  Q_EMIT changed();
}

// Later calls do nothing; refreshes go through reloadNow. loading_ is true from construction, so
// nothing has to be signalled before the first load.
void SharingPageModel::start() {
  if (started_) return;
  started_ = true;
  services::TrialOfferAnalytics::screenView(QStringLiteral("sharing"));
  async::detach(load());
}

// Shared by the first load, reloadNow and runShareAction. It leaves message_ alone, so a success
// note set by runShareAction is still shown after the lists are refreshed.
async::Task<> SharingPageModel::load() {
  auto life = life_;
  auto outgoing = co_await MyAPI::getOutgoingShares();
  auto incoming = co_await MyAPI::getIncomingShares();
  auto services = co_await MyAPI::getActiveServices();
  // The three requests above use no members, so one check here, before the first write, covers
  // them all.
  if (!*life) co_return;
  loading_ = false;
  // A failed request leaves the previous services and load cards in place, and unlike the two
  // share requests it sets no error text.
  if (services.isSuccess() && services.data) {
    loadServices_.clear();
    ownedServices_.clear();
    for (const models::ActiveService& s : *services.data) {
      // Guest services belong to someone else, so they are kept out of both lists. loadServices_
      // holds just those with a share load, which rebuildLoadCards relies on when it dereferences
      // shareLoad.
      if (s.isGuest()) continue;
      ownedServices_.push_back(s);
      if (s.shareLoad) loadServices_.push_back(s);
    }
    rebuildLoadCards();
  }
  // Replaces the whole list, so references into the old outgoing_ do not survive a load. The
  // actions therefore take their share or invitation by value.
  if (outgoing.isSuccess() && outgoing.data) outgoing_ = std::move(*outgoing.data);
  if (incoming.isSuccess() && incoming.data) {
    incomingShares_ = std::move(*incoming.data);
    // Hands the fresh list to the shared incoming speed limits service as well, so this page's
    // load also updates what that service works from.
    services::IncomingSpeedLimits::instance().take(incomingShares_);
  }
  // When both share requests fail, the outgoing message wins. When both succeed, an error left
  // from an earlier attempt is cleared.
  if (!outgoing.isSuccess())
    error_ = outgoing.message;
  else if (!incoming.isSuccess())
    error_ = incoming.message;
  else
    error_.reset();
  // Signals before the probe, so the lists appear without waiting for one more request. The probe
  // emits again if it changes the speed limit availability.
  Q_EMIT changed();
  co_await probeSpeedLimit();
}

// Unlike a bare load(), this shows the loading state and drops the last success note.
async::Task<> SharingPageModel::reloadNow() {
  loading_ = true;
  message_.reset();
  Q_EMIT changed();
  co_await load();
}

// Relies on one label per entry of loadServices_, in the same order, because both are read with
// the same index. The city is preferred for the card, and the label's title stands in when the
// city is absent or empty.
void SharingPageModel::rebuildLoadCards() {
  const auto labels = models::serviceLocationLabels(loadServices_, AppLocale::code().toStdString());
  loadViews_.clear();
  for (std::size_t i = 0; i < loadServices_.size(); ++i) {
    const models::ServiceLocationLabel& label = labels.at(i);
    const QString location =
        label.city && !label.city->empty() ? shareText(*label.city) : shareText(label.title);
    auto view = std::make_unique<ShareLoadView>(*loadServices_[i].shareLoad, location, false);
    // loadViews_ owns the views. Without this call the QML engine could take ownership of a
    // parentless object handed to it and delete it a second time.
    QQmlEngine::setObjectOwnership(view.get(), QQmlEngine::CppOwnership);
    loadViews_.push_back(std::move(view));
  }
}

// The raw pointers are valid until the next rebuildLoadCards or the end of the model.
QVariantList SharingPageModel::loadCards() const {
  QVariantList out;
  for (const auto& view : loadViews_) out.push_back(QVariant::fromValue<QObject*>(view.get()));
  return out;
}

// An account share has no single location, so the argument is ignored for it. A service share with
// an absent or empty location shows a dash.
QString SharingPageModel::scopeLine(ShareScope scope,
                                    const std::optional<std::string>& location) const {
  if (scope == ShareScope::account) return app::tr(QStringLiteral("sharing_scope_account_label"));
  return app::tr(QStringLiteral("sharing_scope_service_label"),
            {{"location", location && !location->empty() ? shareText(*location) : QStringLiteral("—")}});
}

QVariantList SharingPageModel::shareCards() const {
  QVariantList out;
  const QString locale = AppLocale::code();
  for (const models::OutgoingShare& share : outgoing_.shares) {
    QString lastUse = app::tr(QStringLiteral("sharing_never_used"));
    if (share.lastUsedAt) {
      const QDateTime at = QDateTime::fromMSecsSinceEpoch(
          std::chrono::duration_cast<std::chrono::milliseconds>(share.lastUsedAt->sinceEpoch())
              .count());
      const QDateTime local = at.toLocalTime();
      lastUse = app::tr(QStringLiteral("sharing_last_used"),
                   {{"date", formatSkeleton(local, locale, "MMMd") + QStringLiteral(", ") +
                                 formatSkeleton(local, locale, "Hm")}});
    }
    // Badges and the speed button depend on speedLimitAvailable_, which probeSpeedLimit sets, and
    // the button also needs a limit on the share itself. An empty busyId_ equals no id, so no card
    // is busy when idle.
    out.push_back(QVariantMap{
        {"id", QVariant::fromValue<qint64>(share.shareId)},
        {"avatar", shareAvatarLetter(share.granteeEmailMasked)},
        {"title", shareText(share.granteeEmailMasked)},
        {"scopeLine", scopeLine(share.scope, share.serviceLocation)},
        {"badges", speedLimitAvailable_ ? speedBadges(share) : QVariantList()},
        {"lastUse", lastUse},
        {"speedButton", speedLimitAvailable_ && share.speedLimit.has_value()},
        {"busy", busyId_ == share.shareId}});
  }
  return out;
}

QVariantList SharingPageModel::inviteCards() const {
  QVariantList out;
  const models::DateTime now = ports_.now();
  for (const models::PendingShareInvite& invite : outgoing_.invites) {
    const QString title =
        invite.invitedEmailMasked && !invite.invitedEmailMasked->empty()
            ? app::tr(QStringLiteral("sharing_pending_email"), {{"email", shareText(*invite.invitedEmailMasked)}})
            : app::tr(QStringLiteral("sharing_pending_link"));
    // An invitation without an expiry is not treated as expired; its remaining time reads "—". One
    // that expires exactly now is not below now and shows "0".
    const QString expiry =
        invite.expiresAt && *invite.expiresAt < now
            ? app::tr(QStringLiteral("sharing_expired"))
            : app::tr(QStringLiteral("sharing_expires_in"),
                 {{"time", shareRemainingTime(invite.expiresAt, now)}});
    out.push_back(QVariantMap{{"id", QVariant::fromValue<qint64>(invite.inviteId)},
                              {"title", title},
                              {"scopeLine", scopeLine(invite.scope, invite.serviceLocation)},
                              {"expiry", expiry},
                              {"busy", busyId_ == -invite.inviteId}});
  }
  return out;
}

// --- revoke and cancel

void SharingPageModel::revoke(qint64 shareId) {
  // Looks the share up by id and passes a copy to the coroutine. An id that a reload has removed
  // from the list is ignored.
  for (const models::OutgoingShare& share : outgoing_.shares)
    if (share.shareId == shareId) return async::detach(revokeNow(share));
}

void SharingPageModel::cancelInvite(qint64 inviteId) {
  for (const models::PendingShareInvite& invite : outgoing_.invites)
    if (invite.inviteId == inviteId) return async::detach(cancelInviteNow(invite));
}

// Asks for confirmation, revokes through runShareAction and, if the server recommends it, ends
// with a note about new keys.
async::Task<> SharingPageModel::revokeNow(models::OutgoingShare share) {
  if (busyId_ || !ports_.confirm) co_return;
  auto life = life_;
  const QString what = scopeLine(share.scope, share.serviceLocation);
  const QString title = app::tr(QStringLiteral("sharing_revoke_confirm_title"));
  const QString body = app::tr(QStringLiteral("sharing_revoke_confirm_body"),
                               {{"who", shareText(share.granteeEmailMasked)}, {"what", what}});
  const QString yesText = app::tr(QStringLiteral("sharing_revoke_confirm_yes"));
  const QString key = QStringLiteral("sharing-revoke-confirm-%1").arg(share.shareId);
  auto asked = ports_.confirm(title, body, yesText, key, true, true);
  const std::optional<bool> yes = co_await std::move(asked);
  // A closed dialog (no value) and a refusal both differ from true. busyId_ is tested again
  // because it is not held while the dialog is open, so another action may have started meanwhile.
  if (yes != true || !*life || busyId_) co_return;
  // Carries the server's recommendation out of the request, which is moved into runShareAction and
  // can report just success or a failure text. Sharing ownership keeps the flag valid on both
  // sides.
  const auto rekey = std::make_shared<bool>(false);
  const std::int64_t shareId = share.shareId;
  ShareActionRequest request = [shareId, rekey]() -> async::Task<std::optional<QString>> {
    const auto result = co_await MyAPI::revokeShare(shareId);
    // An empty string still means failure, just one without a text; success is the absent value.
    if (!result.isSuccess()) co_return result.message.value_or(QString());
    *rekey = result.data && result.data->rekeyRecommended;
    co_return std::nullopt;
  };
  nlohmann::ordered_json props{{"share_id", share.shareId}, {"scope", shareScopeWire(share.scope)}};
  if (share.serviceId) props["service_id"] = *share.serviceId;
  const QString done = app::tr(QStringLiteral("sharing_revoked_message"));
  auto running =
      runShareAction(share.shareId, std::move(request), "share_revoked", std::move(props), done);
  const bool revoked = co_await std::move(running);
  if (!revoked || !*life || !*rekey) co_return;
  const QString rekeyTitle = app::tr(QStringLiteral("sharing_rekey_title"));
  const QString rekeyBody = app::tr(QStringLiteral("sharing_rekey_body"));
  const QString rekeyOk = app::tr(QStringLiteral("sharing_rekey_ok"));
  auto note = ports_.confirm(rekeyTitle, rekeyBody, rekeyOk, QStringLiteral("sharing-rekey-note"),
                             false, false);
  co_await std::move(note);
}

// Needs no confirmation, and leaves the busy check to runShareAction.
async::Task<> SharingPageModel::cancelInviteNow(models::PendingShareInvite invite) {
  const qint64 inviteId = invite.inviteId;
  ShareActionRequest request = [inviteId]() -> async::Task<std::optional<QString>> {
    const auto result = co_await MyAPI::revokeShareInvite(inviteId);
    if (!result.isSuccess()) co_return result.message.value_or(QString());
    co_return std::nullopt;
  };
  nlohmann::ordered_json props{{"invite_id", invite.inviteId}, {"scope", shareScopeWire(invite.scope)}};
  if (invite.serviceId) props["service_id"] = *invite.serviceId;
  const QString done = app::tr(QStringLiteral("sharing_invite_cancelled"));
  // Invitations use the negated id as busy marker, matching inviteCards: cancelling invitation 7
  // sets -7, so share 7 is not shown as busy.
  auto running = runShareAction(-invite.inviteId, std::move(request), "share_invite_cancelled",
                                std::move(props), done);
  co_await std::move(running);
}

async::Task<bool> SharingPageModel::runShareAction(std::int64_t busyId, ShareActionRequest request,
                                                   std::string event, nlohmann::ordered_json props,
                                                   QString done) {
  if (busyId_) co_return false;
  auto life = life_;
  busyId_ = busyId;
  message_.reset();
  error_.reset();
  Q_EMIT changed();
  // The request object lives in this coroutine's frame, so the lambda's captures stay valid while
  // the coroutine it started is suspended.
  const std::optional<QString> failure = co_await request();
  if (!*life) co_return false;
  // Released before the reload, so a new action can start while the lists are still being fetched.
  busyId_.reset();
  if (failure) {
    // A failure without a text leaves error_ empty, yet the caller still gets false and no event
    // is sent.
    error_ = failure->isEmpty() ? std::nullopt : std::optional(*failure);
    Q_EMIT changed();
    co_return false;
  }
  services::AppActionEvents::send(event, std::move(props));
  message_ = std::move(done);
  Q_EMIT changed();
  co_await load();
  // The page may have been closed during the reload, so the flag is read again instead of
  // returning true.
  co_return *life;
}

async::Task<> SharingPageModel::shareSubscriptionNow() {
  if (!ports_.openShareVpn) co_return;
  auto life = life_;
  co_await ports_.openShareVpn();
  // Reloads however the share page ended, since it returns no result to tell whether something was
  // shared.
  if (*life) co_await reloadNow();
}

void SharingPageModel::buyMore() {
  if (ports_.buyMore) ports_.buyMore();
}

}  // namespace tolvan::app
