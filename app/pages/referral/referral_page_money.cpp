// The referral page's money side (payouts and spending the balance) and the
// pages and sheets it reaches.

#include <QQmlEngine>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/checkout_window.h"
#include "app/features/renewal/service_renewal_action.h"
#include "app/localization/translations.h"
#include "app/models/free_vpn_capabilities.h"
#include "app/models/suspended_service.h"
#include "app/pages/referral/referral_page.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/share_sheet.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

namespace {

const QString kPayoutSheet = QStringLiteral("qrc:/Tolvan/Pages/ReferralPayoutSheet.qml");
const QString kQrSheet = QStringLiteral("qrc:/Tolvan/Pages/ReferralQrSheet.qml");
const QString kSpendDialog = QStringLiteral("qrc:/Tolvan/Pages/ReferralSpendDialog.qml");

// With no navigator the task simply finishes, so a caller goes on as if the page had been opened
// and left.
async::Task<> pushReferralRoute(QString route, PageSpec page) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator) co_return;
  auto pushing = MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
  co_await std::move(pushing);
}

}  // namespace

// Fills ports_ with the app's real services and dialogs, the only way the page's methods here
// reach the clipboard, sheets, other pages and links. Several of the callbacks capture this, so
// they must not be called once the page is gone.
void ReferralPageState::defaultPorts() {
  ports_.checkoutAllowed = [] { return GatewayCheckoutAccess::allowed(); };
  ports_.copyText = [](const QString& text) { shareClipboard()(text); };
  ports_.resolve = [](QString text) { return TolvanOutboundLinks::resolveText(std::move(text)); };
  ports_.share = [this](QString text, QString subject) -> async::Task<std::optional<QString>> {
    // Copied to a local before the await. A lambda coroutine's captures live in the lambda object,
    // not in the coroutine, so nothing captured is read after the sheet is awaited. The QPointer
    // turns null if the item is destroyed meanwhile.
    QPointer<QQuickItem> context = dialogContext_;
    auto shown = showShareSheet(context, std::move(text), std::move(subject));
    co_return co_await std::move(shown);
  };
  ports_.showQr = [this](QString link, QString code) {
    QPointer<QQuickItem> context = dialogContext_;
    // Detached, as the QR sheet has no answer that the page waits for.
    async::detach(showKitDialogForResult(context, kQrSheet, {{"link", link}, {"code", code}}));
  };
  ports_.payoutSheet = [this](double balance, double minPayout) -> async::Task<bool> {
    QPointer<QQuickItem> context = dialogContext_;
    auto shown = showKitDialogForResult(context, kPayoutSheet,
                                        {{"balance", balance}, {"minPayout", minPayout}});
    const QVariant result = co_await std::move(shown);
    // The type is tested as well as the value, because QVariant converts freely: the string "true"
    // would also give true. Anything but a real bool true means that no payout was made.
    co_return result.typeId() == QMetaType::Bool && result.toBool();
  };
  ports_.spendDialog = [this](QVariantList choices) -> async::Task<std::optional<QString>> {
    QPointer<QQuickItem> context = dialogContext_;
    auto shown = showKitDialogForResult(context, kSpendDialog, {{"choices", choices}});
    const QVariant result = co_await std::move(shown);
    // An empty string is a valid answer here and leads spendNow() to a new VPN. A variant without
    // a value also turns into an empty string, so without this type test a dismissed dialog would
    // open that page.
    if (result.typeId() != QMetaType::QString) co_return std::nullopt;
    co_return result.toString();
  };
  ports_.openRenewal = [](QString serviceId) -> async::Task<> {
    RenewalPageArgs args;
    args.serviceId = std::move(serviceId);
    // Captured when the page is opened, which ties the renewal to the account that is current at
    // that moment.
    args.accountScope = services::MyAPI::captureAccountRequestScope();
    args.useReferralBalance = true;
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServiceRenewalPage.qml")), args.properties()};
    // Named, never built inside the co_await: g++ 12 destroys such temporaries twice.
    auto pushing =
        pushReferralRoute(QString::fromLatin1(ServiceRenewalAction::kRouteName), std::move(page));
    co_await std::move(pushing);
  };
  ports_.openNewVpn = []() -> async::Task<> {
    routes::ChangeLocationInputs inputs;
    inputs.scope = QVariant::fromValue(services::MyAPI::captureAccountRequestScope());
    PageSpec page = routes::changeLocationPage(routes::kChangeLocation, inputs);
    // Set on the finished page description, since the property is not passed through the inputs
    // given to changeLocationPage.
    page.properties[QStringLiteral("initialUseReferral")] = true;
    auto pushing = pushReferralRoute(routes::kChangeLocation, std::move(page));
    co_await std::move(pushing);
  };
  ports_.launch = [](QString url) { async::detach(launchUrl(std::move(url))); };
  ports_.snack = [](QString text) {
    SnackBars::instance().show(text, QStringLiteral("referral-save-failed"),
                               QStringLiteral("operation_failed"), QStringLiteral("error"));
  };
  // Holds the life flag weakly, so the callback neither keeps it alive nor needs the page itself.
  // The guard handed to the request is true only while the flag exists and is still set.
  ports_.freeInviteAllowed = [life = std::weak_ptr<bool>(life_)]() -> async::Task<bool> {
    const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
    services::Guard mounted = [life] {
      const auto alive = life.lock();
      return alive && *alive;
    };
    auto asking = services::MyAPI::freeVpnRequest(QStringLiteral("capabilities"), scope, mounted);
    const auto answer = co_await std::move(asking);
    // A failed request, an answer without data and data that does not parse all count as "not
    // allowed", so the free plan is offered only on a clear yes.
    if (!answer.isSuccess() || !answer.data) co_return false;
    const auto capabilities = models::FreeVpnCapabilities::fromJson(*answer.data);
    co_return capabilities && capabilities->available && capabilities->invitePlansFree;
  };
}

async::Task<> ReferralPageState::cancelPayoutNow(qint64 payoutId) {
  auto life = life_;
  const services::ScopePtr scope = services::MyAPI::captureAccountRequestScope();
  const auto result = co_await services::MyAPI::cancelReferralPayout(payoutId, scope);
  // If the account changed meanwhile, both success and failure are dropped: neither message would
  // concern the account now shown.
  if (!*life || !scope->isCurrent()) co_return;
  if (!result.isSuccess()) {
    // A missing message and an empty one are treated alike, so a failure always leaves some text
    // to show.
    const QString message = result.message.value_or(QString());
    error_ = message.isEmpty() ? app::tr(QStringLiteral("unknown_error_2")) : message;
    Q_EMIT changed();
    co_return;
  }
  services::AppActionEvents::send("referral_payout_cancelled");
  // The notice is published before the reload, so the user sees the outcome without waiting for
  // the new figures.
  notice_ = app::tr(QStringLiteral("referral_payout_canceled"));
  Q_EMIT changed();
  co_await reload();
}

async::Task<> ReferralPageState::openPayoutNow() {
  if (!summary_) co_return;
  auto life = life_;
  services::AppActionEvents::send("referral_payout_requested_click",
                                  {{"balance_usd", summary_->balance}});
  // Balance and minimum are passed as they stand now. The summary may be replaced while the sheet
  // is open, so it is not read again after the await.
  auto showing = ports_.payoutSheet(summary_->balance, summary_->minPayout);
  const bool made = co_await std::move(showing);
  // A sheet closed without a payout changes nothing, so there is no notice and no reload.
  if (!made || !*life) co_return;
  services::AppActionEvents::send("referral_payout_submitted");
  notice_ = app::tr(QStringLiteral("referral_payout_created"));
  Q_EMIT changed();
  co_await reload();
}

async::Task<> ReferralPageState::spendNow() {
  auto life = life_;
  // Without a summary the event carries null, which keeps an unknown balance apart from a balance
  // of 0.
  nlohmann::ordered_json props{{"balance_usd", nullptr}};
  if (summary_) props["balance_usd"] = summary_->balance;
  services::AppActionEvents::send("referral_spend_click", std::move(props));
  // Access is asked for afresh at the click instead of relying on the checkoutAllowed_ value used
  // to draw the card.
  auto asking = ports_.checkoutAllowed();
  const bool allowed = co_await std::move(asking);
  if (!allowed || !*life) co_return;
  auto activeLoad = services::MyAPI::getActiveServices();
  auto suspendedLoad = services::MyAPI::getSuspendedServices();
  const auto active = co_await std::move(activeLoad);
  const auto suspended = co_await std::move(suspendedLoad);
  // One check after both loads is enough, because no member is touched between the two awaits.
  if (!*life) co_return;
  QVariantList choices;
  // The id is what the dialog is expected to hand back, and it also forms the subtitle: id "42"
  // reads "VPN #42".
  const auto choice = [](const std::string& id, const std::string& label) {
    return QVariantMap{{"id", QString::fromStdString(id)},
                       {"title", QString::fromStdString(label)},
                       {"subtitle", QStringLiteral("VPN #") + QString::fromStdString(id)}};
  };
  // A guest's VPN belongs to its owner: the balance never pays for it.
  for (const models::ActiveService& service : active.data.value_or(std::vector<models::ActiveService>{}))
    if (!service.isGuest())
      choices.push_back(choice(service.id, service.label.empty() ? service.location : service.label));
  // A failed load counts as an empty list, here and for the active services. The dialog still
  // opens with whatever was found, even with no choices at all.
  for (const models::SuspendedService& service : suspended.value_or(std::vector<models::SuspendedService>{}))
    choices.push_back(choice(service.id, service.locationName));
  auto dialog = ports_.spendDialog(choices);
  const std::optional<QString> picked = co_await std::move(dialog);
  // No value means the dialog was dismissed, so nothing opens and nothing is reloaded.
  if (!picked || !*life) co_return;
  // An empty id stands for a new VPN; any other string is the service to renew.
  if (picked->isEmpty()) {
    auto opening = ports_.openNewVpn();
    co_await std::move(opening);
  } else {
    auto opening = ports_.openRenewal(*picked);
    co_await std::move(opening);
  }
  // The balance may have been spent on the page just opened, so it is read again, unless this page
  // went away in the meantime.
  if (*life) co_await reload();
}

}  // namespace tolvan::app
