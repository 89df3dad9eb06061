/*
 * Builds the texts and chips of a sheet that either sends the user to a web page or hands over to
 * a payment callback. The presence of that callback alone picks the mode, and the getters branch
 * on it, so texts, keys and chips agree. showStoreUnavailableSheet() records the showing, creates
 * the state and runs it in a dialog. Button and chip presses start detached tasks, which record an
 * event and then either open the site and close, or close and pay.
 */
#include "app/widgets/store/store_unavailable_sheet_state.h"

#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/services/my_purch.h"
#include "app/services/outbound_links.h"
#include "app/services/site_endpoint.h"
#include "app/widgets/checkout/checkout_dialog.h"

namespace tolvan::app {

namespace {

// The reason field carries different things by caller: the mode when the sheet is shown, the
// chosen method id (or nothing) when paying in the app. Without a recordPurchase hook the event is
// dropped.
void recordSheetEvent(const char* name, const QString& productId, std::optional<QString> reason) {
  services::StorePurchaseEvent e{name, productId, QStringLiteral("Google Play"), std::move(reason),
                                 std::nullopt, std::nullopt};
  if (services::MyPurch::recordPurchase) services::MyPurch::recordPurchase(e);
}

}  // namespace

StoreUnavailableSheetState::StoreUnavailableSheetState(Props props, QObject* parent)
    : QObject(parent), props_(std::move(props)) {}

QString StoreUnavailableSheetState::title() const {
  return app::tr(QString(payHereMode() ? "store_unavailable_inapp_title" : "store_unavailable_title"),
                 QVariantMap{{"store", store()}});
}

QString StoreUnavailableSheetState::body() const {
  return app::tr(QString(payHereMode() ? "store_unavailable_inapp_body" : "store_unavailable_body"),
                 QVariantMap{{"store", store()}});
}

QStringList StoreUnavailableSheetState::steps() const {
  if (payHereMode()) return {};
  return {app::tr("store_unavailable_step_signin"), app::tr("store_unavailable_step_pay"),
          app::tr("store_unavailable_step_back")};
}

QString StoreUnavailableSheetState::caption() const {
  return app::tr(QString(payHereMode() ? "store_unavailable_inapp_methods" : "store_unavailable_methods"));
}

QVariantList StoreUnavailableSheetState::chips() const {
  QVariantList out;
  if (payHereMode()) {
    for (const auto& [id, label] : props_.payMethods)
      out << QVariantMap{{"key", "store-unavailable-pay-" + id},
                         {"label", label},
                         {"tappable", true},
                         {"methodId", id}};
  } else {
    // Labels have no id here, so the position makes each key unique: two labels get
    // store-unavailable-method-0 and store-unavailable-method-1, even if their texts are equal.
    int i = 0;
    for (const auto& label : props_.methodLabels)
      out << QVariantMap{{"key", "store-unavailable-method-" + QString::number(i++)},
                         {"label", label},
                         {"tappable", false},
                         {"methodId", QString()}};
  }
  return out;
}

QString StoreUnavailableSheetState::primaryText() const {
  return app::tr(QString(payHereMode() ? "store_unavailable_pay_in_app" : "store_unavailable_open_site"));
}

QString StoreUnavailableSheetState::primaryKey() const {
  return payHereMode() ? QStringLiteral("store-unavailable-pay-in-app")
                       : QStringLiteral("store-unavailable-open-site");
}

QString StoreUnavailableSheetState::closeText() const { return app::tr("store_unavailable_close"); }

void StoreUnavailableSheetState::close() {
  if (finished_) return;
  // Set before the signal, because closed() also notifies the finished property and a slot may
  // call back into close(). The guard above keeps the signal to one emission.
  finished_ = true;
  Q_EMIT closed();
}

void StoreUnavailableSheetState::dismiss() { close(); }

void StoreUnavailableSheetState::pressPrimary() {
  if (payHereMode())
    async::detach(payHere(std::nullopt));
  else
    async::detach(openSite());
}

void StoreUnavailableSheetState::tapChip(const QString& methodId) {
  // Chips in site mode are informational, so a tap there does nothing. In pay-here mode the tapped
  // id goes to the callback, whereas the primary button passes no method.
  if (payHereMode()) async::detach(payHere(methodId));
}

async::Task<> StoreUnavailableSheetState::openSite() {
  recordSheetEvent("store_unavailable_site_opened", props_.productId, std::nullopt);
  // The sheet can be destroyed while the launcher is awaited; the guarded pointer turns null then,
  // and close() is skipped.
  QPointer<StoreUnavailableSheetState> self(this);
  auto opening = openExternal ? openExternal(props_.siteUrl)
                              : launchUrl(props_.siteUrl, LaunchMode::externalApplication);
  co_await std::move(opening);
  if (self) self->close();
}

async::Task<> StoreUnavailableSheetState::payHere(std::optional<QString> methodId) {
  recordSheetEvent("store_unavailable_pay_in_app", props_.productId, methodId);
  // Copied into the coroutine before close(), whose signal may lead to this object's destruction.
  // Nothing after close() may touch a member; the callback and the method id are both locals by
  // then.
  auto pay = props_.onPayHere;
  close();
  if (pay) {
    auto paying = pay(std::move(methodId));
    co_await std::move(paying);
  }
}

QString storeSignInUrl(const QString& languageCode) {
  return services::SiteEndpoint::url(websiteLocalePrefix(languageCode) + "/sign-in");
}

async::Task<> showStoreUnavailableSheet(QQuickItem* context, QStringList methodLabels,
                                        StoreUnavailableSheetState::PayHere onPayHere,
                                        std::vector<std::pair<QString, QString>> payMethods,
                                        QString productId, QString siteUrl) {
  // Read before onPayHere is moved into the state below, since a moved-from function no longer
  // tells the mode reliably. The event likewise needs productId before its move.
  const bool payHere = bool(onPayHere);
  recordSheetEvent("store_unavailable_shown", productId,
                   payHere ? QStringLiteral("pay_in_app") : QStringLiteral("open_site"));
  auto* state = new StoreUnavailableSheetState(
      {std::move(methodLabels), std::move(siteUrl), std::move(productId), std::move(payMethods),
       std::move(onPayHere)});
  auto showing = runCheckoutDialog(context, "StoreUnavailableSheet.qml", state, "store/");
  const bool shown = co_await std::move(showing);
  // A dialog that was not shown and left the state without a parent has taken no ownership, so the
  // state is deleted here. The test of shown comes first, so a state that was shown is not touched
  // again.
  if (!shown && !state->parent()) state->deleteLater();
}

}  // namespace tolvan::app
