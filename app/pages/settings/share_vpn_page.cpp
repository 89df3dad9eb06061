/*
 * Creates an invitation link for one VPN or the whole account and hands it out by clipboard, share
 * sheet or e-mail. startNow() and switchScopeNow() both run createInvite() for the link and
 * loadUsage() for the count of shares. Copying and sending first go through
 * resolvedLinkForAction(), which resolves the link again and drops it if the page's state moved on
 * meanwhile. scope_ decides what is requested and counted, requestSeq_ marks the newest link
 * request, and state changes reach QML through changed().
 */
#include "app/pages/settings/share_vpn_page.h"

#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/widgets/share_sheet.h"

namespace tolvan::app {

using models::ShareScope;
using services::MyAPI;

// scope_ is worked out from the member service_, since the parameter has already been moved from;
// this relies on service_ being declared before scope_.
ShareVpnPageModel::ShareVpnPageModel(std::optional<models::ActiveService> service, Ports ports,
                                     QObject* parent)
    : QObject(parent), service_(std::move(service)), ports_(std::move(ports)),
      scope_(service_ ? ShareScope::service : ShareScope::account) {
  if (!ports_.copyText) ports_.copyText = [](const QString& text) { shareClipboard()(text); };
  if (!ports_.share) {
    // dialogContext_ is read when the sheet opens, not here, so QML can set it after construction.
    ports_.share = [this](QString text, QString subject) {
      return showShareSheet(dialogContext_, std::move(text), std::move(subject));
    };
  }
}

// The gate for inviting: on this tier startNow(), createInvite(), sendEmailInviteNow() and
// loadUsage() end without a request. False without a service.
bool ShareVpnPageModel::sharedTier() const {
  return service_ && service_->serviceTier == models::ConsumerVpnTier::shared;
}

QString ShareVpnPageModel::location() const {
  return service_ ? QString::fromStdString(service_->location) : QString();
}

QString ShareVpnPageModel::address() const {
  return service_ ? QString::fromStdString(service_->ipv4.value_or("")) : QString();
}

QString ShareVpnPageModel::scope() const {
  return scope_ == ShareScope::account ? QStringLiteral("account") : QStringLiteral("service");
}

QString ShareVpnPageModel::url() const {
  if (resolvedUrl_) return *resolvedUrl_;
  return invite_ ? QString::fromStdString(invite_->url) : QString();
}

void ShareVpnPageModel::setEmail(const QString& text) {
  // Stops a two-way binding from signalling again when it writes back the same text.
  if (text == email_) return;
  email_ = text;
  Q_EMIT changed();
}

QString ShareVpnPageModel::usageText() const {
  // Until a first answer has arrived the label carries no number, as usedCount_ would show 0
  // without having been counted.
  if (!usageLoaded_) return app::tr(QStringLiteral("share_manage"));
  return app::tr(QStringLiteral("share_manage_count"), {{"used", QString::number(usedCount_)}});
}

QString ShareVpnPageModel::shortUrl(const QString& url) {
  QString rest = url;
  for (const QLatin1String scheme : {QLatin1String("https://"), QLatin1String("http://")}) {
    if (rest.startsWith(scheme, Qt::CaseInsensitive)) {
      rest = rest.mid(scheme.size());
      break;
    }
  }
  // The scheme no longer counts here: an https address of 42 characters leaves 34 and is shown
  // whole, while one of 43 leaves 35 and becomes 22 + 1 + 6 = 29.
  if (rest.size() <= 34) return rest;
  return rest.left(22) + QStringLiteral("…") + rest.right(6);
}

std::optional<QString> ShareVpnPageModel::serviceIdForScope() const {
  if (scope_ != ShareScope::service || !service_) return std::nullopt;
  return QString::fromStdString(service_->id);
}

void ShareVpnPageModel::inviteEvent(const std::string& name, const std::string& via,
                                    std::optional<std::int64_t> inviteId) {
  nlohmann::ordered_json props{{"scope", scope().toStdString()}};
  if (const auto id = serviceIdForScope()) props["service_id"] = id->toStdString();
  // An id passed in wins; otherwise the event names the invitation held now. With neither,
  // invite_id is left out.
  if (!inviteId && invite_) inviteId = invite_->inviteId;
  if (inviteId) props["invite_id"] = *inviteId;
  props["via"] = via;
  services::AppActionEvents::send(name, std::move(props));
}

async::Task<> ShareVpnPageModel::startNow() {
  if (sharedTier()) {
    // creating_ starts as true and no request will follow to clear it, so the page would otherwise
    // stay in its creating state.
    creating_ = false;
    Q_EMIT changed();
    co_return;
  }
  auto link = createInvite();
  auto usage = loadUsage();
  co_await std::move(link);
  co_await std::move(usage);
}

async::Task<> ShareVpnPageModel::switchScopeNow(QString scope) {
  const models::Json wire = scope.toStdString();
  const ShareScope next = models::parseShareScope(&wire);
  // Choosing the current scope again must not create another invitation.
  if (next == scope_) co_return;
  scope_ = next;
  Q_EMIT changed();
  auto link = createInvite();
  auto usage = loadUsage();
  co_await std::move(link);
  co_await std::move(usage);
}

async::Task<> ShareVpnPageModel::createInvite() {
  if (sharedTier()) co_return;
  auto life = life_;
  creating_ = true;
  error_.reset();
  message_.reset();
  // Numbers this request. If a scope switch raises the counter from 1 to 2 during the wait, the
  // answer to request 1 finds 1 != 2 and is dropped, while creating_ stays true for request 2.
  const int seq = ++requestSeq_;
  const services::ScopePtr account = MyAPI::captureAccountRequestScope();
  Q_EMIT changed();
  const services::DataOrFailure<models::ShareInviteCreated> result =
      co_await MyAPI::createShareInvite(scope_, serviceIdForScope(), std::nullopt);
  std::optional<QString> resolved;
  if (result.isSuccess() && result.data) {
    const QString link = QString::fromStdString(result.data->url);
    resolved = co_await TolvanOutboundLinks::resolveText(link);
  }
  // One check after both waits covers the request and the resolving. The life flag comes first
  // because requestSeq_ is a member and may be gone.
  if (!*life || seq != requestSeq_) co_return;
  if (!account->isCurrent()) {
    // The answer belongs to the account that asked, so neither it nor the link held before may be
    // shown under another one.
    creating_ = false;
    invite_.reset();
    resolvedUrl_.reset();
    Q_EMIT changed();
    co_return;
  }
  creating_ = false;
  if (result.isSuccess() && result.data) {
    // Set before the event and together with resolvedUrl_, which url() prefers over the
    // invitation's own address.
    invite_ = result.data;
    resolvedUrl_ = resolved;
    inviteEvent("share_invite_create_submitted", "link", invite_->inviteId);
  } else {
    error_ = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  }
  Q_EMIT changed();
}

async::Task<std::optional<QString>> ShareVpnPageModel::resolvedLinkForAction() {
  const QString remembered = url();
  if (remembered.isEmpty()) co_return std::nullopt;
  auto life = life_;
  const services::ScopePtr account = MyAPI::captureAccountRequestScope();
  const QString resolved = co_await TolvanOutboundLinks::resolveText(remembered);
  // Comparing the address again catches a link that was replaced during the wait. Callers take
  // nullopt as nothing to do and show no error.
  if (!*life || !account->isCurrent() || url() != remembered) co_return std::nullopt;
  co_return resolved;
}

async::Task<> ShareVpnPageModel::copyLinkNow() {
  auto life = life_;
  const std::optional<QString> link = co_await resolvedLinkForAction();
  if (!link) co_return;
  ports_.copyText(*link);
  inviteEvent("share_invite_sent", "copy", std::nullopt);
  if (!*life) co_return;
  message_ = app::tr(QStringLiteral("share_link_copied"));
  Q_EMIT changed();
}

async::Task<> ShareVpnPageModel::sendLinkNow() {
  auto life = life_;
  const std::optional<QString> link = co_await resolvedLinkForAction();
  if (!link) co_return;
  // Named before the wait: g++ 12 mishandles temporaries of a co_await expression.
  const QString text = app::tr(QStringLiteral("share_message_text"), {{"url", *link}});
  const QString subject = app::tr(QStringLiteral("share_vpn"));
  auto shown = ports_.share(text, subject);
  std::optional<QString> failure;
  try {
    co_await std::move(shown);
  } catch (const std::exception& e) {
    // The text is copied out because the exception ends with the handler. The string the sheet
    // answers is not read; an exception is what counts as failure.
    failure = QString::fromUtf8(e.what());
  }
  inviteEvent("share_invite_sent", "share_sheet", std::nullopt);
  if (failure && *life) {
    error_ = failure;
    Q_EMIT changed();
  }
}

void ShareVpnPageModel::openEmail() {
  emailOpen_ = true;
  Q_EMIT changed();
}

void ShareVpnPageModel::closeEmail() {
  emailOpen_ = false;
  Q_EMIT changed();
}

async::Task<> ShareVpnPageModel::sendEmailInviteNow() {
  // sendingEmail_ keeps a second tap from sending a second invitation while the first is under
  // way.
  if (sharedTier() || sendingEmail_) co_return;
  const QString address = email_.trimmed();
  // A rough test that stops empty or plainly mistyped input; the trimmed copy is also what the
  // confirmation shows, whatever is typed meanwhile.
  if (address.isEmpty() || !address.contains(QLatin1Char('@'))) co_return;
  auto life = life_;
  sendingEmail_ = true;
  error_.reset();
  message_.reset();
  Q_EMIT changed();
  const services::DataOrFailure<models::ShareInviteCreated> result =
      co_await MyAPI::createShareInvite(scope_, serviceIdForScope(), address);
  const bool ok = result.isSuccess() && result.data;
  if (ok) {
    // The id is passed explicitly because invite_ still holds the earlier invitation at this
    // point.
    inviteEvent("share_invite_create_submitted", "email", result.data->inviteId);
    inviteEvent("share_invite_sent", "email", result.data->inviteId);
  }
  if (!*life) co_return;
  sendingEmail_ = false;
  if (ok) {
    // The card keeps showing the link invitation; later events name this one.
    invite_ = result.data;
    emailOpen_ = false;
    email_.clear();
    message_ = app::tr(QStringLiteral("share_email_sent"), {{"email", address}});
  } else {
    error_ = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  }
  Q_EMIT changed();
  co_await loadUsage();
}

async::Task<> ShareVpnPageModel::loadUsage() {
  if (sharedTier()) co_return;
  auto life = life_;
  const services::DataOrFailure<models::OutgoingShares> result =
      co_await MyAPI::getOutgoingShares();
  // A failed count stays silent and keeps the number shown before.
  if (!*life || !result.isSuccess() || !result.data) co_return;
  int count = 0;
  for (const models::OutgoingShare& share : result.data->shares) {
    // Account shares count in both scopes, shares of this VPN only in the service scope. With one
    // account share, two for this VPN and one for another, the service scope shows 3 and the
    // account scope 1.
    if (share.scope == ShareScope::account)
      ++count;
    else if (scope_ == ShareScope::service && service_ && share.serviceId == service_->id)
      ++count;
  }
  usedCount_ = count;
  usageLoaded_ = true;
  Q_EMIT changed();
}

void ShareVpnPageModel::openManage() {
  // Has no default port, so without one from the caller this does nothing. The service is passed
  // whichever scope is chosen.
  if (ports_.openSharing) async::detach(ports_.openSharing(service_));
}

}  // namespace tolvan::app
