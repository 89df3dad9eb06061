#pragma once

// The cancel-reason dialog: before a subscription or one of its services is
// cancelled, asks why, takes an optional comment and, for some answers,
// offers help or a connection check instead.
//
//   auto choice = co_await showCancelReasonDialog(item, title, body, ...);
//   if (!choice) co_return;  // the user keeps the subscription

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "app/models/cancel_reason.h"
#include "platform/async/task.h"

class QQuickItem;

namespace tolvan::app {

// What an input holds: its text, its selection and the range an input method
// is composing (both ends -1 when none).
struct TextEditingValue {
  QString text;
  int selectionBase = -1;
  int selectionExtent = -1;
  int composingStart = -1;
  int composingEnd = -1;
  bool operator==(const TextEditingValue&) const = default;
};

// Keeps the comment within the cancellation's 500 UTF-8 bytes, cutting only
// between whole characters and never while an input method composes.
struct Utf8LengthLimit {
  static TextEditingValue formatEditUpdate(const TextEditingValue& oldValue,
                                           const TextEditingValue& newValue);
};

class CancelReasonDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool offerConnectionCheck READ offerConnectionCheck WRITE setOfferConnectionCheck
                 NOTIFY changed)
  Q_PROPERTY(QStringList reasons READ reasons CONSTANT)
  Q_PROPERTY(QString selectedReason READ selectedReasonText NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(bool offerCheck READ offerCheck_ NOTIFY changed)
  // The translation key of the retention offer's text; empty without a selection.
  Q_PROPERTY(QString retentionKey READ retentionKey NOTIFY changed)
  Q_PROPERTY(QString comment READ comment WRITE setComment NOTIFY commentChanged)

 public:
  explicit CancelReasonDialogState(QObject* parent = nullptr);

  static const QStringList& reasonCodes();

  bool offerConnectionCheck() const { return offerConnectionCheck_; }
  void setOfferConnectionCheck(bool offer);
  QStringList reasons() const { return reasonCodes(); }
  const std::optional<QString>& selectedReason() const { return selectedReason_; }
  QString selectedReasonText() const { return selectedReason_.value_or(QString()); }
  bool hasSelection() const { return selectedReason_.has_value(); }
  bool offerCheck_() const;
  QString retentionKey() const;
  QString comment() const { return comment_; }
  void setComment(const QString& comment);

  Q_INVOKABLE void select(const QString& code);
  // Closes with the selected reason; nothing without one.
  Q_INVOKABLE void confirm_();
  Q_INVOKABLE void askHelp();
  Q_INVOKABLE void askCheck();
  // Keep button, a tap outside, back: closes with nothing.
  Q_INVOKABLE void keep();
  // The comment limit for the input: gives {text, cursor} of the value the
  // input takes after an edit from (oldText, oldCursor) to (newText, newCursor).
  Q_INVOKABLE QVariantMap limitComment(const QString& oldText, int oldCursor,
                                       const QString& newText, int newCursor, bool composing) const;

  bool isFinished() const { return finished_; }
  const std::optional<models::CancelReasonChoice>& result() const { return result_; }

 Q_SIGNALS:
  void changed();
  void commentChanged();
  void finished();  // once; result() holds the answer

 private:
  void finish(std::optional<models::CancelReasonChoice> choice);
  models::CancelReasonChoice choice(bool help, bool check) const;

  bool offerConnectionCheck_ = false;
  std::optional<QString> selectedReason_;
  QString comment_;
  bool finished_ = false;
  std::optional<models::CancelReasonChoice> result_;
};

// Opens the dialog as a modal popup over `context`'s window and completes
// with the user's choice, or nothing when the subscription is kept.
async::Task<std::optional<models::CancelReasonChoice>> showCancelReasonDialog(
    QQuickItem* context, QString title, QString body, QString confirmLabel, QString keepLabel,
    QString confirmKey, bool offerConnectionCheck);

}  // namespace tolvan::app
