/*
 * Holds the state of a dialog that asks why a subscription is cancelled, and opens that dialog
 * from C++. The QML side reports taps and edits to CancelReasonDialogState, whose finish stores
 * the answer and emits finished. showCancelReasonDialog waits for that signal, or for the dialog's
 * destruction, and gives the stored answer to its caller. The comment passes through
 * Utf8LengthLimit on its way into the input.
 */
#include "app/pages/subscription/cancel_reason_dialog.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "platform/async/completer.h"

namespace tolvan::app {

// Chooses between the new value, the old one and a shortened one. With 500 plain letters in place,
// one more is cut back to 500, which is no longer than the old text, so the old value stays with
// its cursor. With 498 letters and five added, the cut text of 500 is longer than the old one and
// is taken, cursor at its end.
TextEditingValue Utf8LengthLimit::formatEditUpdate(const TextEditingValue& oldValue,
                                                   const TextEditingValue& newValue) {
  // A text still being composed passes even when it is too long, since cutting it would disturb
  // the input method. The limit applies at the next edit that comes without a composing range.
  if (newValue.composingStart >= 0 && newValue.composingEnd >= 0 &&
      newValue.composingStart != newValue.composingEnd)
    return newValue;
  const QString cut = QString::fromStdString(models::truncateUtf8(newValue.text.toStdString()));
  if (cut == newValue.text) return newValue;
  if (oldValue.text.size() >= cut.size()) return oldValue;
  return {cut, static_cast<int>(cut.size()), static_cast<int>(cut.size()), -1, -1};
}

CancelReasonDialogState::CancelReasonDialogState(QObject* parent) : QObject(parent) {}

const QStringList& CancelReasonDialogState::reasonCodes() {
  static const QStringList codes = {QStringLiteral("too_expensive"), QStringLiteral("not_working"),
                                    QStringLiteral("slow"),          QStringLiteral("no_location"),
                                    QStringLiteral("found_other"),   QStringLiteral("not_needed"),
                                    QStringLiteral("testing"),       QStringLiteral("other")};
  return codes;
}

void CancelReasonDialogState::setOfferConnectionCheck(bool offer) {
  if (offer == offerConnectionCheck_) return;
  offerConnectionCheck_ = offer;
  Q_EMIT changed();
}

// An empty selection compares unequal to the code, so no separate test for a missing reason is
// needed.
bool CancelReasonDialogState::offerCheck_() const {
  return offerConnectionCheck_ && selectedReason_ == QLatin1String("not_working");
}

QString CancelReasonDialogState::retentionKey() const {
  if (!selectedReason_) return {};
  // The offer of a check has its own text. Otherwise the key is built from the code: "slow" gives
  // "cancel_offer_slow".
  if (offerCheck_()) return QStringLiteral("cancel_offer_not_working_no_failures");
  return QStringLiteral("cancel_offer_") + *selectedReason_;
}

void CancelReasonDialogState::setComment(const QString& comment) {
  if (comment == comment_) return;
  comment_ = comment;
  Q_EMIT commentChanged();
}

void CancelReasonDialogState::select(const QString& code) {
  if (!reasonCodes().contains(code) || selectedReason_ == code) return;
  selectedReason_ = code;
  Q_EMIT changed();
}

models::CancelReasonChoice CancelReasonDialogState::choice(bool help, bool check) const {
  return {selectedReason_.value_or(QString()).toStdString(), comment_.trimmed().toStdString(), help,
          check};
}

void CancelReasonDialogState::confirm_() {
  if (selectedReason_) finish(choice(false, false));
}

void CancelReasonDialogState::askHelp() {
  if (selectedReason_) finish(choice(true, false));
}

void CancelReasonDialogState::askCheck() {
  if (offerCheck_()) finish(choice(false, true));
}

void CancelReasonDialogState::keep() {
  finish(std::nullopt);
}

void CancelReasonDialogState::finish(std::optional<models::CancelReasonChoice> choice) {
  // The first answer wins. A tap outside that follows a button press can neither replace the
  // result nor emit the signal again.
  if (finished_) return;
  finished_ = true;
  result_ = std::move(choice);
  Q_EMIT finished();
}

QVariantMap CancelReasonDialogState::limitComment(const QString& oldText, int oldCursor,
                                                  const QString& newText, int newCursor,
                                                  bool composing) const {
  // The composing range ends at 1 at least: with an empty text the range would run from 0 to 0,
  // which formatEditUpdate takes for no composing at all.
  TextEditingValue next{newText, newCursor, newCursor, -1, -1};
  // Qt keeps the text being composed apart from the input's text; while it
  // composes, the whole new text counts as the composing range.
  if (composing) next.composingStart = 0, next.composingEnd = std::max<int>(1, newText.size());
  const TextEditingValue taken =
      Utf8LengthLimit::formatEditUpdate({oldText, oldCursor, oldCursor, -1, -1}, next);
  return {{QStringLiteral("text"), taken.text}, {QStringLiteral("cursor"), taken.selectionExtent}};
}

async::Task<std::optional<models::CancelReasonChoice>> showCancelReasonDialog(
    QQuickItem* context, QString title, QString body, QString confirmLabel, QString keepLabel,
    QString confirmKey, bool offerConnectionCheck) {
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  // Without an engine or a window there is nowhere to show the dialog, and the caller gets the
  // same empty answer as when the user keeps the subscription.
  if (!engine || !context->window()) co_return std::nullopt;
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Tolvan/Pages/CancelReasonDialog.qml")));
  QObject* dialog = component.createWithInitialProperties({
      {QStringLiteral("parent"), QVariant::fromValue<QObject*>(context->window()->contentItem())},
      {QStringLiteral("title"), title},
      {QStringLiteral("body"), body},
      {QStringLiteral("confirmLabel"), confirmLabel},
      {QStringLiteral("keepLabel"), keepLabel},
      {QStringLiteral("confirmKey"), confirmKey},
      {QStringLiteral("offerConnectionCheck"), offerConnectionCheck},
  });
  if (!dialog) {
    qWarning().noquote() << "[CancelReasonDialog] not created:" << component.errorString();
    co_return std::nullopt;
  }
  // Goes with the page that opened it.
  dialog->setParent(context);
  QPointer<QObject> guard(dialog);
  auto* state = dialog->property("dialogState").value<CancelReasonDialogState*>();
  if (!state) {
    dialog->deleteLater();
    co_return std::nullopt;
  }
  auto done = async::Completer<>::create();
  QObject::connect(state, &CancelReasonDialogState::finished, dialog, [done] { done->complete(); });
  // The page that owns the dialog may go while it is open. Without this second connection the
  // coroutine would then wait for ever.
  QObject::connect(dialog, &QObject::destroyed, [done] { done->complete(); });
  QMetaObject::invokeMethod(dialog, "open");
  co_await *done;
  if (!guard) co_return std::nullopt;
  // The answer is copied out while the dialog still exists, and the dialog is closed and deleted
  // after that.
  auto result = state->result();
  QMetaObject::invokeMethod(dialog, "close");
  dialog->deleteLater();
  co_return result;
}

}  // namespace tolvan::app
