/*
 * Decides whether the gateway may be used and hands payment pages to the external browser. The
 * gateway answer combines the daemon session with the account record, and rests on the session
 * alone when the record cannot be had. Both ways of opening a page meet in open(), which remembers
 * an address the browser did not take, for browserRefused() to compare.
 */
#include "app/features/checkout/checkout_window.h"

#include <QUrl>

#include "app/features/checkout/checkout_limit.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"

namespace tolvan::app {

bool CheckoutWindow::payable(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

QString checkoutOutcomeText(CheckoutOutcome outcome) {
  // Indexed by the enum value, so the order must match CheckoutOutcome: external is 3 and gives
  // "CheckoutOutcome.external".
  static const char* names[] = {"success", "cancel", "closed", "external", "failed"};
  return QStringLiteral("CheckoutOutcome.") + QString::fromLatin1(names[static_cast<int>(outcome)]);
}

async::Task<GatewayContext> GatewayCheckoutAccess::context() {
  using services::MyAPI;
  const bool daemon = co_await MyAPI::syncLinuxDaemonSession();
  // Used for a late, failed or empty record: allowed is then the session's answer, the country is
  // blank and no catalog failure is reported.
  GatewayContext fallback{daemon, QString(), false};
  try {
    auto read = withinLimit(MyAPI::getAccountInfo(nullptr, true), std::chrono::seconds(6));
    const auto info = co_await std::move(read);
    if (!info || !info->isSuccess() || !info->data) co_return fallback;
    GatewayContext context;
    context.allowed = daemon || info->data->allowsGatewayCheckout();
    context.checkoutCountry =
        QString::fromStdString(info->data->checkoutCountry).trimmed().toUpper();
    context.storeCatalogFailed = info->data->storeCatalogFailed();
    co_return context;
  } catch (...) {
  }
  co_return fallback;
}

async::Task<bool> GatewayCheckoutAccess::allowed() {
  if (const auto awaited = co_await services::MyAPI::syncLinuxDaemonSession(); awaited)
    co_return true;
  const GatewayContext context = co_await GatewayCheckoutAccess::context();
  co_return context.allowed;
}

async::Task<CheckoutOutcome> CheckoutWindow::openPayment(QString url, QString, QString title,
                                                         QStringList successPrefixes,
                                                         QStringList cancelPrefixes, bool) {
  if (!payable(url)) co_return CheckoutOutcome::failed;
  // open() takes the cancel prefixes before the success ones, the reverse of this method.
  co_return co_await open(std::move(url), std::move(cancelPrefixes), std::move(successPrefixes),
                          std::move(title));
}

async::Task<CheckoutOutcome> CheckoutWindow::open(QString url, QStringList, QStringList, QString) {
  if (!payable(url)) co_return CheckoutOutcome::failed;
  const bool opened = co_await launchUrl(url, LaunchMode::externalApplication);
  // An address that is not payable returns above and leaves the last refused one in place; a
  // successful open clears it.
  refusedAddress_ = opened ? QString() : url;
  co_return opened ? CheckoutOutcome::external : CheckoutOutcome::failed;
}

}  // namespace tolvan::app
