/*
 * Builds the last-minute sheet's content from the engine's home view and turns the way it closed
 * into a choice. While the sheet is open, its state object rebuilds the model on each engine
 * change and asks for closing once the stage no longer allows the sheet. The coroutine that opens
 * it logs the opening before the wait and the closing after it.
 */
#include "app/features/nopay/screens/nopay_last_minute.h"

#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

QString memberName(NopayLastMinuteChoice choice) {
  switch (choice) {
    case NopayLastMinuteChoice::keep:
      return QStringLiteral("keep");
    case NopayLastMinuteChoice::signin:
      return QStringLiteral("signin");
    case NopayLastMinuteChoice::later:
      return QStringLiteral("later");
  }
  return QStringLiteral("later");
}

bool nopayLastMinuteStays(NopayHomeStage stage) {
  return stage == NopayHomeStage::running || stage == NopayHomeStage::vpnOff;
}

QVariantMap nopayLastMinuteModel(const NopayHomeView& view) {
  // Entry city and direct-routing country are joined only when they apply, so a single VPN without
  // direct routing has an empty detail line. A country code becomes a flag only at two letters, as
  // "DE" gives "de". A missing countdown shows as zero.
  const NopayPlace& exit = view.exitPlace;
  QStringList details;
  if (view.isPair())
    details << npTr(QStringLiteral("row_entry"), {{"city", view.entryPlace->cityName}});
  if (view.directRouting)
    details << npTr(QStringLiteral("check_direct"), {{"country", view.directCountryName}});
  std::optional<NopayPriceLine> perMonth;
  if (view.prices) perMonth = view.isPair() ? view.prices->perMonthPair() : view.prices->perMonthOne();
  return {{"countdown", npCountdown(view.secondsLeft.value_or(0))},
          {"flag", exit.countryCode.size() == 2 ? exit.countryCode.toLower() : QString()},
          {"label", nopayPlaceLabel(exit)},
          {"detail", details.join(QStringLiteral(" · "))},
          {"price", perMonth ? npPrice(*perMonth) : QString()},
          {"priceUnit", npTr(view.isPair() ? QStringLiteral("two_vpn") : QStringLiteral("one_vpn"))},
          {"signinShown", !view.signedIn},
          {"title", npTr(QStringLiteral("last_title"))},
          {"text", npTr(QStringLiteral("last_text"))},
          {"keepLabel", npTr(QStringLiteral("cta_keep"))},
          {"signinLabel", npTr(QStringLiteral("signin_bonus"))},
          {"laterLabel", npTr(QStringLiteral("not_now"))}};
}

void NopayLastMinuteState::setEngine(QObject* engine) {
  // The old connection goes first, so setting an engine again never leaves two connections that
  // rebuild the model twice per change.
  QObject::disconnect(listening_);
  engine_ = &nopayEngineOf(engine);
  listening_ = connect(engine_.data(), &NopayEngine::changed, this, &NopayLastMinuteState::follow);
  view_ = nopayLastMinuteModel(engine_->view());
  Q_EMIT changed();
}

void NopayLastMinuteState::follow() {
  if (!engine_) return;
  const NopayHomeView view = engine_->view();
  if (!nopayLastMinuteStays(view.stage)) {
    // Disconnected before the signal, so closing is requested once even if the engine changes
    // again while the sheet goes away. The last model stays on display.
    QObject::disconnect(listening_);
    Q_EMIT closeRequested();
    return;
  }
  view_ = nopayLastMinuteModel(view);
  Q_EMIT changed();
}

async::Task<NopayLastMinuteChoice> showNopayLastMinute(QQuickItem* context, NopayEngine& engine) {
  // The engine may be destroyed while the sheet is open, so the reference and `ui` serve only
  // before the wait; afterwards `owner` decides whether the closing can be logged.
  QPointer<NopayEngine> owner(&engine);
  NopayUiEvents& ui = nopayUiOf(engine);
  ui.sheetOpened(NpSheet::lastMinute);
  ui.screen(NpScreen::a5);
  ui.timerWarning(QStringLiteral("sheet"));
  auto shown = showNopaySheet<QString>(
      context, app::appQmlUrl(QStringLiteral("features/nopay/screens/NopayLastMinuteSheet.qml")),
      {{"engine", QVariant::fromValue<QObject*>(&engine)}});
  const std::optional<QString> picked = co_await shown;
  // A sheet closed without an answer gives an empty optional, which equals neither word, so the
  // choice stays `later`.
  NopayLastMinuteChoice choice = NopayLastMinuteChoice::later;
  if (picked == QStringLiteral("keep")) choice = NopayLastMinuteChoice::keep;
  if (picked == QStringLiteral("signin")) choice = NopayLastMinuteChoice::signin;
  if (owner) nopayUiOf(*owner).sheetClosed(NpSheet::lastMinute, memberName(choice));
  co_return choice;
}

}  // namespace tolvan::nopay
