/*
 * Holds the state behind the two recovery dialogs and the coroutines that show them. Each show
 * function creates a state object, hands it to runCheckoutDialog and waits; the QML side reads
 * texts and rows from the state and reports the user's choice back to it. Every choice ends in
 * finish, which stores the result and emits closed, and that wakes the waiting coroutine to read
 * the result. ruClosedAnswerOf decides beforehand whether a failed request calls for the
 * closed-location dialog at all.
 */
#include "app/widgets/checkout/checkout_recovery_dialogs.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>

#include "app/localization/translations.h"
#include "app/widgets/checkout/checkout_dialog.h"
#include "platform/async/completer.h"

namespace tolvan::app {

namespace {

// buttons() hands out the pay-once and alternative keys and pick() matches against the same
// constants. The retry key has no entry in buttons(), since that button's text comes from
// retryText(), so the QML must send it in exactly this spelling.
const QString kPayOnce = QStringLiteral("gateway-pay-once");
const QString kRetry = QStringLiteral("gateway-retry");
const QString kAlternative = QStringLiteral("gateway-alternative-");

}  // namespace

GatewayUnavailableSheetState::GatewayUnavailableSheetState(
    QString failedMethod, QString failedLabel, std::vector<GatewayMethodOption> alternatives,
    std::optional<GatewayMethodOption> oneTime, std::optional<QString> price, QObject* parent)
    : QObject(parent),
      failedMethod_(std::move(failedMethod)),
      failedLabel_(std::move(failedLabel)),
      alternatives_(std::move(alternatives)),
      oneTime_(std::move(oneTime)),
      price_(std::move(price)) {}

QString GatewayUnavailableSheetState::title() const {
  return app::tr(QStringLiteral("checkout_gateway_unavailable_title"),
                 {{QStringLiteral("method"), failedLabel_}});
}

QString GatewayUnavailableSheetState::body() const {
  // The "all down" text needs both offers to be missing; a one-time payment alone still counts as
  // a way forward.
  const bool nothingElse = alternatives_.empty() && !oneTime_;
  return app::tr(nothingElse ? QStringLiteral("checkout_gateway_all_down")
                             : QStringLiteral("checkout_gateway_unavailable_body"));
}

QVariantList GatewayUnavailableSheetState::buttons() const {
  QVariantList out;
  if (oneTime_) {
    const QString text = price_ ? app::tr(QStringLiteral("checkout_gateway_pay_once_price"),
                                          {{QStringLiteral("method"), oneTime_->label},
                                           {QStringLiteral("price"), *price_}})
                                : app::tr(QStringLiteral("checkout_gateway_pay_once"),
                                          {{QStringLiteral("method"), oneTime_->label}});
    out.append(QVariantMap{{"key", kPayOnce}, {"text", text}, {"filled", true}});
  }
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    const auto& a = alternatives_[i];
    // At most one button is filled: the pay-once button when there is one, otherwise the first
    // alternative. The method id is appended to the key so that pick() can find the alternative
    // again.
    out.append(QVariantMap{{"key", kAlternative + a.method},
                           {"text", app::tr(QStringLiteral("checkout_gateway_pay_with"),
                                            {{QStringLiteral("method"), a.label}})},
                           {"filled", i == 0 && !oneTime_}});
  }
  return out;
}

QString GatewayUnavailableSheetState::retryText() const {
  return app::tr(QStringLiteral("checkout_gateway_retry"),
                 {{QStringLiteral("method"), failedLabel_}});
}

// A key that matches nothing leaves the sheet open. That includes the pay-once key when no
// one-time offer was given, because the alternatives' keys have a different prefix.
void GatewayUnavailableSheetState::pick(const QString& key) {
  if (key == kRetry) return finish(GatewaySheetResult{"retry_same_method", failedMethod_, false});
  if (key == kPayOnce && oneTime_)
    return finish(GatewaySheetResult{"one_time_same_method", oneTime_->method, true});
  for (const auto& a : alternatives_) {
    if (key == kAlternative + a.method)
      return finish(GatewaySheetResult{"other_method", a.method, false});
  }
}

void GatewayUnavailableSheetState::dismiss() {
  finish(std::nullopt);
}

void GatewayUnavailableSheetState::finish(std::optional<GatewaySheetResult> result) {
  // The first outcome wins: a dismiss that follows a pick, or a second tap, neither replaces the
  // result nor emits closed again. The result is stored before the signal because closed is what
  // lets the waiting coroutine go on to read it.
  if (finished_) return;
  finished_ = true;
  result_ = std::move(result);
  Q_EMIT closed();
}

async::Task<std::optional<GatewaySheetResult>> showGatewayUnavailableSheet(
    QQuickItem* context, std::vector<GatewayMethodOption> alternatives, QString failedMethod,
    QString failedLabel, std::optional<GatewayMethodOption> oneTime, std::optional<QString> price) {
  // The state starts without a parent, and runDialogAt gives it to the dialog once that exists.
  // The dialog belongs to the page, so the state can be destroyed during the wait; the QPointer
  // then turns null and the check after it returns none.
  QPointer<GatewayUnavailableSheetState> state = new GatewayUnavailableSheetState(
      std::move(failedMethod), std::move(failedLabel), std::move(alternatives), std::move(oneTime),
      std::move(price));
  const bool shown =
      co_await runCheckoutDialog(context, "GatewayUnavailableSheet.qml", state.data());
  if (!state) co_return std::nullopt;
  std::optional<GatewaySheetResult> result = shown ? state->result() : std::nullopt;
  // Still without a parent means the dialog was never created, for example when context has no
  // window, so the state is deleted here. Otherwise the dialog owns it and takes it along in its
  // own deleteLater; deleting it regardless would pull it from under a dialog that is still
  // closing.
  if (!state->parent()) delete state.data();
  co_return result;
}

RuClosedDialogState::RuClosedDialogState(models::RuClosedAnswer answer, bool alternativesSelectable,
                                         QString languageCode, QObject* parent)
    : QObject(parent),
      answer_(std::move(answer)),
      selectable_(alternativesSelectable),
      languageCode_(std::move(languageCode)) {}

QString RuClosedDialogState::text() const {
  return app::tr(hasAlternatives() ? QStringLiteral("ru_closed_text")
                                   : QStringLiteral("ru_closed_text_none"));
}

QVariantList RuClosedDialogState::rows() const {
  QVariantList out;
  // Keeps the order of the answer's alternatives, because choose() takes a position in that same
  // list.
  for (const auto& a : answer_.alternatives) {
    out.append(
        QVariantMap{{"key", QStringLiteral("ru-closed-alt-") + QString::fromStdString(a.packageId)},
                    {"label", QString::fromStdString(a.label(languageCode_.toStdString()))},
                    {"flag", QString::fromStdString(a.flag).toUpper()},
                    {"tappable", selectable_}});
  }
  return out;
}

void RuClosedDialogState::choose(int index) {
  // The index comes from QML, so it is checked against the list before use; with two alternatives
  // only 0 and 1 are accepted. A rejected call leaves the dialog open.
  if (!selectable_ || index < 0 || index >= static_cast<int>(answer_.alternatives.size())) return;
  finish(RuClosedChoice{answer_.alternatives[static_cast<std::size_t>(index)], false});
}

void RuClosedDialogState::anyway() {
  finish(RuClosedChoice::anywayChoice());
}

void RuClosedDialogState::cancel() {
  finish(std::nullopt);
}

void RuClosedDialogState::finish(std::optional<RuClosedChoice> choice) {
  if (finished_) return;
  finished_ = true;
  result_ = std::move(choice);
  Q_EMIT closed();
}

async::Task<std::optional<RuClosedChoice>> showRuClosedDialog(QQuickItem* context,
                                                              models::RuClosedAnswer answer,
                                                              bool alternativesSelectable) {
  QPointer<RuClosedDialogState> state = new RuClosedDialogState(
      std::move(answer), alternativesSelectable, Translations::instance().locale());
  const bool shown = co_await runCheckoutDialog(context, "RuClosedDialog.qml", state.data());
  if (!state) co_return std::nullopt;
  std::optional<RuClosedChoice> result = shown ? state->result() : std::nullopt;
  if (!state->parent()) delete state.data();
  co_return result;
}

std::optional<models::RuClosedAnswer> ruClosedAnswerOf(
    const std::optional<QString>& code, const std::optional<nlohmann::json>& details) {
  // An absent code compares unequal to the string, so a result without a code gives none as well.
  // The caller passes no HTTP status, hence the fixed 409 below.
  if (code != QStringLiteral("location_not_open_from_russia") || !details) return std::nullopt;
  return models::RuClosedAnswer::fromResponse(409, *details);
}

}  // namespace tolvan::app
