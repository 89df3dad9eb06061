#pragma once

// Two recovery dialogs of the checkout. The gateway-unavailable sheet offers
// a one-time payment with the failed method, other methods and a retry of
// the failed one, and gives the choice back to the page. The closed-location
// dialog asks what to do about a location that refuses users from Russia:
// take an alternative, go ahead anyway, or cancel.
//
//   auto outcome = co_await requestAskingRuClosed<T>(page, request);
//   if (outcome.alternative) ...  // the caller switches to it itself

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/ru_closed_answer.h"
#include "app/services/data_or_failure.h"
#include "platform/async/task.h"

class QQuickItem;

namespace tolvan::app {

struct GatewayMethodOption {
  QString method;
  QString label;
};

struct GatewaySheetResult {
  QString kind;  // "one_time_same_method", "other_method" or "retry_same_method"
  QString method;
  bool oneTime = false;
  bool operator==(const GatewaySheetResult&) const = default;
};

class GatewayUnavailableSheetState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString body READ body CONSTANT)
  // {key, text, filled} of the pay-once and alternative buttons, in order.
  Q_PROPERTY(QVariantList buttons READ buttons CONSTANT)
  Q_PROPERTY(QString retryText READ retryText CONSTANT)

 public:
  GatewayUnavailableSheetState(QString failedMethod, QString failedLabel,
                               std::vector<GatewayMethodOption> alternatives,
                               std::optional<GatewayMethodOption> oneTime,
                               std::optional<QString> price, QObject* parent = nullptr);

  QString title() const;
  QString body() const;
  QVariantList buttons() const;
  QString retryText() const;
  bool finished() const { return finished_; }
  // None when closed without a choice.
  const std::optional<GatewaySheetResult>& result() const { return result_; }

  // A button's key: "gateway-pay-once", "gateway-alternative-<id>" or "gateway-retry".
  Q_INVOKABLE void pick(const QString& key);
  // The close button, a tap outside or Escape.
  Q_INVOKABLE void dismiss();

 Q_SIGNALS:
  void closed();

 private:
  void finish(std::optional<GatewaySheetResult> result);

  QString failedMethod_;
  QString failedLabel_;
  std::vector<GatewayMethodOption> alternatives_;
  std::optional<GatewayMethodOption> oneTime_;
  std::optional<QString> price_;
  bool finished_ = false;
  std::optional<GatewaySheetResult> result_;
};

// None when the sheet closes without a choice or `context` has no window.
async::Task<std::optional<GatewaySheetResult>> showGatewayUnavailableSheet(
    QQuickItem* context, std::vector<GatewayMethodOption> alternatives, QString failedMethod,
    QString failedLabel, std::optional<GatewayMethodOption> oneTime, std::optional<QString> price);

// An alternative taken (anyway false), or the anyway choice (no alternative).
struct RuClosedChoice {
  std::optional<models::RuClosedAlternative> alternative;
  bool anyway = false;
  static RuClosedChoice anywayChoice() { return {std::nullopt, true}; }
};

class RuClosedDialogState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text CONSTANT)
  // {key, label, flag, tappable} of each alternative, in the answer's order.
  Q_PROPERTY(QVariantList rows READ rows CONSTANT)
  Q_PROPERTY(bool hasAlternatives READ hasAlternatives CONSTANT)

 public:
  RuClosedDialogState(models::RuClosedAnswer answer, bool alternativesSelectable,
                      QString languageCode, QObject* parent = nullptr);

  QString text() const;
  QVariantList rows() const;
  bool hasAlternatives() const { return !answer_.alternatives.empty(); }
  bool finished() const { return finished_; }
  // None on cancel.
  const std::optional<RuClosedChoice>& result() const { return result_; }

  // Rows do nothing unless the alternatives are selectable.
  Q_INVOKABLE void choose(int index);
  Q_INVOKABLE void anyway();
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void closed();

 private:
  void finish(std::optional<RuClosedChoice> choice);

  models::RuClosedAnswer answer_;
  bool selectable_;
  QString languageCode_;
  bool finished_ = false;
  std::optional<RuClosedChoice> result_;
};

// None on cancel, or when `context` has no window.
async::Task<std::optional<RuClosedChoice>> showRuClosedDialog(QQuickItem* context,
                                                              models::RuClosedAnswer answer,
                                                              bool alternativesSelectable);

// At most one is set; neither means the user cancelled or the page went.
template <typename T>
struct RuClosedOutcome {
  std::optional<services::DataOrFailure<T>> result;
  std::optional<models::RuClosedAlternative> alternative;
};

// Asks the user; gives none when the dialog was cancelled or could not show.
using RuClosedAsk = std::function<async::Task<std::optional<RuClosedChoice>>(
    const models::RuClosedAnswer&, bool alternativesSelectable)>;

// The refusal's answer, when `result` is a closed-from-Russia refusal.
std::optional<models::RuClosedAnswer> ruClosedAnswerOf(
    const std::optional<QString>& code, const std::optional<nlohmann::json>& details);

// Runs `request` (its flag: accept a closed location) and, on a refusal for a
// location closed from Russia, asks through `ask` while `context` lives. An
// empty `ask` shows the dialog over `context`.
template <typename T>
async::Task<RuClosedOutcome<T>> requestAskingRuClosed(
    QPointer<QQuickItem> context,
    std::function<async::Task<services::DataOrFailure<T>>(bool acceptClosed)> request,
    bool alternativesSelectable = true, RuClosedAsk ask = {}) {
  auto asking = request(false);
  services::DataOrFailure<T> first = co_await std::move(asking);
  const auto answer = ruClosedAnswerOf(first.code, first.details);
  if (!answer) co_return RuClosedOutcome<T>{std::move(first), std::nullopt};
  if (!context) co_return RuClosedOutcome<T>{};
  std::optional<RuClosedChoice> choice;
  if (ask) {
    choice = co_await ask(*answer, alternativesSelectable);
  } else {
    choice = co_await showRuClosedDialog(context.data(), *answer, alternativesSelectable);
  }
  if (!choice) co_return RuClosedOutcome<T>{};
  if (choice->alternative) co_return RuClosedOutcome<T>{std::nullopt, choice->alternative};
  // Awaited on its own line: g++ 12 corrupts a result awaited inside a braced temporary.
  auto again = request(true);
  services::DataOrFailure<T> second = co_await std::move(again);
  co_return RuClosedOutcome<T>{std::move(second), std::nullopt};
}

}  // namespace tolvan::app
