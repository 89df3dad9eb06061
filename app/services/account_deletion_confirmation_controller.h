#pragma once

// The state machine behind the delete-account page: it reads how the account
// must confirm its deletion, runs an outside provider's browser challenge
// (polled every 3 s while the app is in the foreground, never past its
// deadline, which only moves earlier), completes an identity enrolment with
// the mailed code, and deletes the account. Every step that waits captures a
// generation and changes nothing once a later step or an identity change
// outdated it. Single-threaded, on the UI event loop; nothing throws.

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/services/account_deletion_api_gateway.h"

namespace tolvan::services {

enum class AccountDeletionStage {
  loading,
  ready,
  browserPending,
  emailCode,
  enrolled,
  providerVerified,
  deleted,
  failed,
  outcomeUnknown
};
const char* accountDeletionStageName(AccountDeletionStage stage);

class AccountDeletionController : public QObject {
  Q_OBJECT
 public:
  using Launch = std::function<async::Task<bool>(QUrl uri)>;
  AccountDeletionController(std::shared_ptr<AccountDeletionApiGateway> gateway, Launch launch);
  ~AccountDeletionController() override;

  async::Task<void> load();
  async::Task<void> start(QString language);
  async::Task<void> poll();
  async::Task<void> enroll(QString code);
  async::Task<void> deleteAccount(std::optional<QString> password);
  void foreground(bool resumed);
  void sessionChanged();
  void dispose();

  std::optional<models::AccountDeletionConfirmation> confirmation;
  AccountDeletionStage stage = AccountDeletionStage::loading;
  std::optional<QString> error;
  bool busy = false;

  // The poll spacing and the clock, for tests.
  std::chrono::milliseconds pollInterval{3000};
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

  bool pollScheduled() const { return timer_.isActive(); }
  bool hasChallenge() const { return challenge_.has_value(); }
  std::optional<QDateTime> deadline() const { return deadline_; }

 Q_SIGNALS:
  void changed();

 private:
  void emit_();
  bool alive() const;
  bool current(int generation);
  bool expired() const;
  void forget();
  void fail(QString code);
  void schedule();
  static QString codeOr(const std::optional<QString>& code);

  std::shared_ptr<AccountDeletionApiGateway> gateway_;
  Launch launch_;
  AccountDeletionSession session_;
  bool disposed_ = false;
  bool foreground_ = true;
  std::optional<int> pollGeneration_;
  int generation_ = 0;
  QTimer timer_;
  std::optional<AccountDeletionChallenge> challenge_;
  std::optional<QDateTime> deadline_;
  // Outlives this object in the continuations of steps still waiting.
  std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);
};

}  // namespace tolvan::services
