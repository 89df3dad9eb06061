#pragma once

// The service history page's state: every service the account has or had,
// grouped by status, with each card's dates, reasons and events, and the
// card actions (renew a suspended service, pay or delete a pending order,
// delete a suspended service). A load holds a token; a card action holds
// the token of the list it was offered on and gives up once it changed.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/service_history.h"
#include "app/services/account_request_scope.h"
#include "app/services/data_or_failure.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

// The chip of an entry's status: its text key and colour (ARGB).
struct ServiceStatusChip {
  QString key;
  quint32 color = 0;
};
ServiceStatusChip serviceStatusChip(const models::ServiceHistoryItem& entry);
// The translated end reason for the seven known ones, else none.
std::optional<QString> serviceEndReasonText(const std::optional<std::string>& reason);

class ServiceHistoryPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant accountScope MEMBER accountScopeInput_)
  Q_PROPERTY(QVariant isCurrent MEMBER isCurrentInput_)
  Q_PROPERTY(QStringList initiallyExpanded MEMBER initiallyExpanded_)
  // Notifying: the page's binding reads the navigator through this very property.
  Q_PROPERTY(QObject* navigator MEMBER navigator_ NOTIFY inputsChanged)
  Q_PROPERTY(QQuickItem* dialogContext MEMBER dialogContext_ NOTIFY inputsChanged)

  // "loading", "error", "empty" or "list".
  Q_PROPERTY(QString view READ view NOTIFY changed)
  // [{key, title, color, count, entries: [card]}]
  Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)

 public:
  // The pending-order deletion's confirmation; tests replace it.
  using Confirm = std::function<async::Task<std::optional<bool>>(QQuickItem*, QString id)>;
  static Confirm& confirm();
  // The UI language the history is asked in; tests replace it.
  static std::function<QString()>& languageCode();

  explicit ServiceHistoryPageState(QObject* parent = nullptr);
  ~ServiceHistoryPageState() override;

  Q_INVOKABLE void start();
  Q_INVOKABLE void reload() { async::detach(load()); }
  Q_INVOKABLE void toggle(const QString& id);
  Q_INVOKABLE void renew(const QString& id);
  Q_INVOKABLE void pay(const QString& id);
  Q_INVOKABLE void remove(const QString& id);
  // The UI language changed: loads again when it is another one.
  void languageChanged();

  async::Task<> load();
  QString view() const;
  bool loading() const { return loading_; }
  QVariantList groups() const;
  bool busy(const QString& id) const { return busy_.contains(id); }
  const std::optional<std::vector<models::ServiceHistoryItem>>& shown() const { return items_; }

 Q_SIGNALS:
  void changed();
  void inputsChanged();

 private:
  using Token = std::shared_ptr<int>;
  bool consumerCurrent() const;
  std::function<bool()> listTest(const Token& shownToken) const;
  const models::ServiceHistoryItem* find(const QString& id) const;
  bool deletable(const models::ServiceHistoryItem& entry) const;
  QVariantMap card(const models::ServiceHistoryItem& entry) const;
  NavigatorState* navigatorState() const;
  async::Task<> renewTask(QString id, Token shownToken);
  async::Task<> payTask(QString id, Token shownToken);
  async::Task<> deletePendingTask(QString id, Token shownToken);
  async::Task<> afterDelete();

  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  QVariant accountScopeInput_;
  QVariant isCurrentInput_;
  QStringList initiallyExpanded_;
  QObject* navigator_ = nullptr;
  QPointer<QQuickItem> dialogContext_;
  bool started_ = false;

  services::ScopePtr consumerAccount_;
  std::function<bool()> openerCurrent_;
  std::optional<std::vector<models::ServiceHistoryItem>> items_;
  bool failed_ = false;
  bool loading_ = true;
  Token loadToken_, shownToken_, actionToken_;
  int attempts_ = 0;
  QSet<QString> busy_;
  QSet<QString> expanded_;
  std::optional<QString> language_;
  QMetaObject::Connection localeWatch_;
};

}  // namespace tolvan::app
