#pragma once

// The support page's state: the new-ticket form and its outcome, the user's
// tickets with their threads, replies and resolve, and the other channels.
// Everything belongs to the account the page was opened for: a switch empties
// it, and answers for another account, a superseded request or a closed page
// change nothing. The list reloads every 30 s while the page is in front.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QSet>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/services/store_clock.h"
#include "app/services/support_tickets.h"
#include "platform/async/task.h"

namespace tolvan::app {

class SupportPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "appSupport" or "appQel".
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY changed)
  Q_PROPERTY(QString initialMessage READ message WRITE setInitialMessage NOTIFY changed)
  Q_PROPERTY(QString initialCategory READ category WRITE setInitialCategory NOTIFY changed)
  Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
  Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY changed)
  // The page's route is the navigator's current one (the page sets it).
  Q_PROPERTY(bool current READ current WRITE setCurrent NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool showEmpty READ showEmpty NOTIFY changed)
  // "", "sent", "unavailable", "rateLimited", "failed", and its line.
  Q_PROPERTY(QString sendOutcome READ sendOutcome NOTIFY changed)
  Q_PROPERTY(QString sendText READ sendText NOTIFY changed)
  Q_PROPERTY(QString openHint READ openHint NOTIFY changed)
  // "", "sent", "unavailable", "failed".
  Q_PROPERTY(QString listOutcome READ listOutcome NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool listStale READ listStale NOTIFY changed)
  // The cards, each a map (see cards()).
  Q_PROPERTY(QVariantList tickets READ tickets NOTIFY changed)
  Q_PROPERTY(QString replyText READ replyText WRITE setReplyText NOTIFY changed)
  Q_PROPERTY(bool replySending READ replySending NOTIFY changed)

 public:
  explicit SupportPageState(QObject* parent = nullptr);
  ~SupportPageState() override;

  // The refresh's clock; tests give a manual one before the page starts.
  static inline std::shared_ptr<services::StoreClock> clock;
  // Opens a channel's link; the default is the outbound link layer.
  static inline std::function<async::Task<bool>(QString uri)> launch;
  static constexpr std::chrono::seconds kRefresh{30};

  QString source() const;
  void setSource(const QString& source);
  void setInitialMessage(const QString& text);
  void setInitialCategory(const QString& name);
  QString message() const { return message_; }
  void setMessage(const QString& text);
  QString category() const { return services::categoryName(category_); }
  void setCategory(const QString& name);
  bool current() const { return current_; }
  void setCurrent(bool current);
  bool signedIn() const;
  bool sending() const { return sending_; }
  bool showEmpty() const { return showEmpty_; }
  QString sendOutcome() const;
  QString sendText() const;
  QString openHint() const;
  QString listOutcome() const;
  bool loading() const { return loading_; }
  bool listStale() const { return listStale_; }
  QVariantList tickets() const;
  QString replyText() const { return replyText_; }
  void setReplyText(const QString& text) {
    replyText_ = text;
    Q_EMIT changed();
  }
  bool replySending() const { return replySending_; }

  // The page is up: the opening event, the first load and the refresh.
  Q_INVOKABLE void start();
  Q_INVOKABLE void send();
  Q_INVOKABLE void loadList();
  Q_INVOKABLE void toggleReply(const QString& number);
  Q_INVOKABLE void sendReply(const QString& number);
  Q_INVOKABLE void resolve(const QString& number);
  Q_INVOKABLE void openTelegram();
  Q_INVOKABLE void openEmail();

  async::Task<> send_();
  async::Task<> loadList_();
  async::Task<> sendReply_(QString number);
  async::Task<> resolve_(QString number);
  async::Task<bool> open_(QString uri, QString channel);
  // The channel links for the current form.
  QString telegramUri() const;
  QString emailUri() const;
  // The request ids of the pending send and reply (kept across retries).
  std::optional<QString> requestId() const { return requestId_; }
  const QSet<QString>& newReplies() const { return newReplies_; }
  // The foreground: resumed or not.
  void setForeground(bool foreground);

 Q_SIGNALS:
  void changed();
  // A channel could not be opened: "unexpected_error".
  void snack(const QString& text);

 private:
  enum class Resolve { applying, busy, failed };
  bool accountHolds();
  void resetForAccount();
  void scheduleRefresh();
  void applyList(services::SupportListResult next);
  const services::SupportTicket* shownTicket(const QString& number) const;
  QString replyLine(const QString& number, const services::SupportSendResult& result) const;

  services::SupportSource source_ = services::SupportSource::appSupport;
  services::SupportCategory category_ = services::SupportCategory::connection;
  QString message_;
  bool current_ = true;
  bool foreground_ = true;
  std::function<bool()> pageAccount_;
  std::optional<QString> requestId_;
  bool sending_ = false;
  bool showEmpty_ = false;
  std::optional<services::SupportSendResult> sendResult_;
  std::optional<services::SupportListResult> list_;
  bool loading_ = false;
  bool listStale_ = false;
  QSet<QString> newReplies_;
  std::map<QString, Resolve> resolveStates_;
  std::map<QString, std::shared_ptr<int>> resolveTokens_;
  std::shared_ptr<int> listToken_, sendToken_, replyToken_;
  std::optional<QString> replyOpen_;
  QString replyText_;
  std::optional<QString> replyRequestId_;
  bool replySending_ = false;
  std::optional<std::pair<QString, services::SupportSendResult>> replyResult_;
  std::shared_ptr<services::StoreClock> clock_;
  std::optional<int> timer_;
  int revisionListener_ = 0;
  int lifecycleListener_ = 0;
  bool started_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
