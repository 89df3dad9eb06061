#pragma once

// The accounts page: the accounts saved on this device with the switch
// between them, the sign-in of one more account, the organizations of the
// current account and its pending invitations. One add or switch at a time;
// a switch that does not finish within 25 s fails with a retry, and a VPN
// stop that ends later never goes on to change the account.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/services/store_clock.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The steps of one account switch and their times, for its event.
class SwitchTiming {
 public:
  SwitchTiming() { clock_.start(); }
  void mark(const QString& label);
  nlohmann::ordered_json props() const;

 private:
  QElapsedTimer clock_;
  QStringList steps_;
  qint64 last_ = 0;
};

class BusinessPageModel : public QObject {
  Q_OBJECT
  // {id, email, current ("true"/"false")} per saved account.
  Q_PROPERTY(QVariantList accounts READ accounts NOTIFY changed)
  // {name, role} per organization of the current account.
  Q_PROPERTY(QVariantList organizations READ organizations NOTIFY changed)
  // {id, company} per pending invitation.
  Q_PROPERTY(QVariantList invitations READ invitations NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString retryId READ retryId NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString switchingId READ switchingId NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)

 public:
  static constexpr std::chrono::seconds kSwitchTimeout{25};
  using StepMark = std::function<void(QString)>;
  // The account operations the page runs; the app's own by default.
  struct Ports {
    std::function<async::Task<std::vector<std::map<QString, QString>>>()> savedAccounts;
    std::function<async::Task<void>(StepMark)> disconnectForAccountSwitch;
    std::function<async::Task<void>(QString, StepMark)> selectSavedAccount;
    std::function<async::Task<void>()> prepareAdditionalAccount;
    std::function<void()> afterAdditionalAccount;
    // Shows the sign-in page and ends when it closes.
    std::function<async::Task<void>()> signIn;
    // Opens the details of one organization for the account revision.
    std::function<void(nlohmann::json organization, int revision)> openCompany;
    static Ports app();
  };

  BusinessPageModel(Ports ports, std::function<void()> onSignedOut = {},
                    std::shared_ptr<services::StoreClock> clock = services::StoreClock::system(),
                    QObject* parent = nullptr);
  ~BusinessPageModel() override;

  QVariantList accounts() const;
  QVariantList organizations() const;
  QVariantList invitations() const;
  QString error() const { return error_.value_or(QString()); }
  QString retryId() const { return retryId_.value_or(QString()); }
  bool busy() const { return busy_; }
  QString switchingId() const { return switchingId_.value_or(QString()); }
  bool loading() const;
  bool loadFailed() const;

  Q_INVOKABLE void switchTo(const QString& id) { async::detach(switchNow(id)); }
  Q_INVOKABLE void retry() {
    if (retryId_) switchTo(*retryId_);
  }
  Q_INVOKABLE void addAccount() { async::detach(addNow()); }
  Q_INVOKABLE void openCompany(int index);
  Q_INVOKABLE void refresh();
  async::Task<> switchNow(QString id);
  async::Task<> addNow();
  async::Task<> loadAccounts();

 Q_SIGNALS:
  void changed();

 private:
  async::Task<> switchBody(QString id, int generation, std::shared_ptr<SwitchTiming> timing);

  Ports ports_;
  std::function<void()> onSignedOut_;
  std::shared_ptr<services::StoreClock> clock_;
  std::vector<std::map<QString, QString>> accounts_;
  std::optional<QString> error_, retryId_, switchingId_;
  int switchGeneration_ = 0;
  bool busy_ = false;
  int builtRevision_ = 0;
  int stateListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
