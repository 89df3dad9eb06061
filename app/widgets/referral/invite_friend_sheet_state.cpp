/*
 * Builds the invitation's texts from the referral summary and runs its copy and share actions.
 * Both actions resolve the link through ports_, check that the account scope still holds, then act
 * and send an event built on baseProps_. The summary is taken once at construction, which lets the
 * text properties be constant, while copied_ and sharing_ change later and are announced by
 * changed(). life_ is a flag shared with running coroutines, so that they can notice the object's
 * end.
 */
#include "app/widgets/referral/invite_friend_sheet_state.h"

#include <QDebug>
#include <QRegularExpression>
#include <algorithm>

#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/widgets/share_sheet.h"

namespace tolvan::app {

InviteFriendSheetState::InviteFriendSheetState(models::ReferralSummary summary,
                                               nlohmann::ordered_json baseProps, Ports ports,
                                               QObject* parent)
    : QObject(parent),
      summary_(std::move(summary)),
      baseProps_(std::move(baseProps)),
      ports_(std::move(ports)) {
  // Each port left empty gets the real service, so a caller may replace just some of them. This
  // default for copying always answers true.
  if (!ports_.copyText)
    ports_.copyText = [](const QString& text) {
      shareClipboard()(text);
      return true;
    };
  if (!ports_.resolve) ports_.resolve = [](QString text) { return TolvanOutboundLinks::resolveText(text); };
  if (!ports_.share)
    ports_.share = [this](QString text, QString subject) -> async::Task<std::optional<QString>> {
      // The anchor is read when sharing starts, not when the port is made, because the property
      // can be set after construction.
      QPointer<QQuickItem> anchor = shareAnchor_;
      auto shown = showShareSheet(anchor, std::move(text), std::move(subject));
      co_return co_await std::move(shown);
    };
  if (!ports_.send)
    ports_.send = [](const std::string& name, nlohmann::ordered_json props) {
      services::AppActionEvents::send(name, std::move(props));
    };
}

// Coroutines hold their own copy of the shared pointer, so the flag can still be read after this
// object is gone.
InviteFriendSheetState::~InviteFriendSheetState() {
  *life_ = false;
}

QString InviteFriendSheetState::number(std::int64_t bps) {
  QString text = QString::fromStdString(models::referral::percent(bps));
  if (text.endsWith(QLatin1Char('%'))) text.chop(1);
  return text;
}

// Starting from the user's own rate means the result is never below it, even with no tiers. With a
// rate of 500 and tiers of 500 and 1000 it is 1000.
std::int64_t InviteFriendSheetState::topBps() const {
  std::int64_t top = summary_.rateBps;
  for (const models::ReferralTier& tier : summary_.tiers) top = std::max(top, tier.rateBps);
  return top;
}

// The callers read inviteePromo->percent only after this returned true, which also proves that the
// promo is present.
bool InviteFriendSheetState::promoOn() const {
  return summary_.inviteePromo && summary_.inviteePromo->enabled && summary_.inviteePromo->available;
}

QString InviteFriendSheetState::link() const {
  return QString::fromStdString(summary_.link).trimmed();
}

// Two choices give four texts: promo or not, and one rate or two. A first-payment rate below 1
// basis point means the one-rate form, which never names that rate.
QString InviteFriendSheetState::body() const {
  const QString rate = number(summary_.rateBps);
  const QString percent = promoOn() ? QString::number(summary_.inviteePromo->percent) : QString();
  if (summary_.firstPaymentRateBps < 1) {
    if (promoOn())
      return app::tr(QStringLiteral("invite_after_payment_body_promo"),
                     {{"percent", percent}, {"rate", rate}});
    return app::tr(QStringLiteral("invite_after_payment_body_plain"), {{"rate", rate}});
  }
  const QString first = number(summary_.firstPaymentRateBps);
  if (promoOn())
    return app::tr(QStringLiteral("invite_after_payment_body_promo_v2"),
                   {{"percent", percent}, {"first", first}, {"rate", rate}});
  return app::tr(QStringLiteral("invite_after_payment_body_plain_v2"),
                 {{"first", first}, {"rate", rate}});
}

QString InviteFriendSheetState::tiersLine() const {
  // topBps() is at least rateBps, so this holds exactly when no tier pays more.
  if (summary_.rateBps >= topBps()) return {};
  const QString key = summary_.firstPaymentRateBps > 0 ? QStringLiteral("invite_after_payment_tiers_v2")
                                                       : QStringLiteral("invite_after_payment_tiers");
  return app::tr(key, {{"top", number(topBps())}});
}

QString InviteFriendSheetState::linkShown() const {
  static const QRegularExpression scheme(QStringLiteral("^https?://"));
  QString shown = link();
  // Works on a copy and strips the scheme for display only; copying and sharing resolve the full
  // link().
  return shown.remove(scheme);
}

QString InviteFriendSheetState::shareMessage(const QString& url) const {
  if (promoOn())
    return app::tr(QStringLiteral("invite_after_payment_share_message_promo"),
                   {{"percent", QString::number(summary_.inviteePromo->percent)}, {"url", url}});
  return app::tr(QStringLiteral("referral_invite_message"), {{"url", url}});
}

async::Task<> InviteFriendSheetState::copyNow() {
  auto life = life_;
  // Taken before the first wait, so that a link resolved for one account is not copied after a
  // switch to another.
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  auto resolving = ports_.resolve(link());
  const QString resolved = co_await std::move(resolving);
  // life is tested first, since nothing of this object may be touched once it is false.
  if (!*life || !scope->isCurrent()) co_return;
  // A refusal leaves acted_ and copied_ as they were and sends no event.
  if (!ports_.copyText(resolved)) {
    qDebug().noquote() << "[INVITE] copy failed: the clipboard refused the link";
    co_return;
  }
  acted_ = true;
  ports_.send("invite_friend_copied", baseProps_);
  copied_ = true;
  Q_EMIT changed();
}

async::Task<> InviteFriendSheetState::shareNow() {
  // The flag is set before the first wait, so a second tap while the link resolves or the sheet is
  // open does nothing.
  if (sharing_) co_return;
  sharing_ = true;
  auto life = life_;
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  auto resolving = ports_.resolve(link());
  const QString resolved = co_await std::move(resolving);
  if (!*life) co_return;
  if (!scope->isCurrent()) {
    sharing_ = false;
    co_return;
  }
  // The signal for sharing_ comes only here, after the link is resolved; the account exit above
  // therefore resets the flag without one.
  Q_EMIT changed();
  const QString message = shareMessage(resolved);
  const QString subject = app::tr(QStringLiteral("referral_invite_subject"));
  auto sharingTask = ports_.share(message, subject);
  const std::optional<QString> answer = co_await std::move(sharingTask);
  // A missing answer is reported as "error", which, like "dismissed", does not count as acting.
  QString result = answer.value_or(QStringLiteral("error"));
  if (!answer) qDebug().noquote() << "[INVITE] share failed: the share sheet could not open";
  if (result == QLatin1String("success") || result == QLatin1String("unavailable")) acted_ = true;
  nlohmann::ordered_json props = baseProps_.is_object() ? baseProps_ : nlohmann::ordered_json::object();
  props["result"] = result.toStdString();
  props["method"] = "system_share";
  ports_.send("invite_friend_shared", std::move(props));
  if (!*life) co_return;
  sharing_ = false;
  Q_EMIT changed();
}

}  // namespace tolvan::app
