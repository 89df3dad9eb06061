#pragma once

// The share VPN page: an invitation link made as the page opens, shown as a
// QR code and a short address, sent through the share sheet, copied or
// e-mailed by the server; the scope switch between this VPN and the whole
// account, and the count of shares in use. Only the answer to the latest
// link request is applied; an account switch meanwhile clears the link.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/active_services.h"
#include "app/models/service_share.h"
#include "platform/async/task.h"

namespace tolvan::app {

inline const QString kShareVpnRoute = QStringLiteral("Share VPN Page");
inline const QString kShareSubscriptionRoute = QStringLiteral("Share Subscription Page");

class ShareVpnPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool sharedTier READ sharedTier CONSTANT)
  Q_PROPERTY(bool hasService READ hasService CONSTANT)
  Q_PROPERTY(QString location READ location CONSTANT)
  Q_PROPERTY(QString address READ address CONSTANT)
  Q_PROPERTY(QString scope READ scope NOTIFY changed)
  Q_PROPERTY(bool creating READ creating NOTIFY changed)
  Q_PROPERTY(QString url READ url NOTIFY changed)
  Q_PROPERTY(QString shortUrl READ shortUrlText NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool emailOpen READ emailOpen NOTIFY changed)
  Q_PROPERTY(bool sendingEmail READ sendingEmail NOTIFY changed)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString usageText READ usageText NOTIFY changed)
  Q_PROPERTY(QQuickItem* dialogContext MEMBER dialogContext_)

 public:
  struct Ports {
    std::function<void(const QString&)> copyText;
    // The share sheet's answer: "success", "dismissed", "unavailable"; an
    // exception for a sheet that failed.
    std::function<async::Task<QString>(QString text, QString subject)> share;
    // The sharing page on its outgoing tab, with this page's service.
    std::function<async::Task<>(std::optional<models::ActiveService>)> openSharing;
  };

  ShareVpnPageModel(std::optional<models::ActiveService> service, Ports ports = {},
                    QObject* parent = nullptr);
  ~ShareVpnPageModel() override { *life_ = false; }

  bool sharedTier() const;
  bool hasService() const { return service_.has_value(); }
  QString location() const;
  QString address() const;
  QString scope() const;
  bool creating() const { return creating_; }
  QString url() const;
  QString shortUrlText() const { return shortUrl(url()); }
  QString error() const { return error_.value_or(QString()); }
  QString message() const { return message_.value_or(QString()); }
  bool emailOpen() const { return emailOpen_; }
  bool sendingEmail() const { return sendingEmail_; }
  QString email() const { return email_; }
  void setEmail(const QString& text);
  QString usageText() const;
  const std::optional<models::ShareInviteCreated>& invite() const { return invite_; }

  // Without the web scheme; longer than 34 characters: 22, "…" and the last 6.
  static QString shortUrl(const QString& url);

  Q_INVOKABLE void start() { async::detach(startNow()); }
  Q_INVOKABLE void switchScope(const QString& scope) { async::detach(switchScopeNow(scope)); }
  Q_INVOKABLE void createInviteAgain() { async::detach(createInvite()); }
  Q_INVOKABLE void copyLink() { async::detach(copyLinkNow()); }
  Q_INVOKABLE void sendLink() { async::detach(sendLinkNow()); }
  Q_INVOKABLE void openEmail();
  Q_INVOKABLE void closeEmail();
  Q_INVOKABLE void sendEmailInvite() { async::detach(sendEmailInviteNow()); }
  Q_INVOKABLE void openManage();

  async::Task<> startNow();
  async::Task<> switchScopeNow(QString scope);
  async::Task<> createInvite();
  async::Task<> copyLinkNow();
  async::Task<> sendLinkNow();
  async::Task<> sendEmailInviteNow();
  async::Task<> loadUsage();

 Q_SIGNALS:
  void changed();

 private:
  std::optional<QString> serviceIdForScope() const;
  void inviteEvent(const std::string& name, const std::string& via,
                   std::optional<std::int64_t> inviteId);
  // The current link resolved, when the page, the account and the link held.
  async::Task<std::optional<QString>> resolvedLinkForAction();

  std::optional<models::ActiveService> service_;
  Ports ports_;
  models::ShareScope scope_;
  std::optional<models::ShareInviteCreated> invite_;
  std::optional<QString> resolvedUrl_;
  int requestSeq_ = 0;
  bool creating_ = true;
  std::optional<QString> error_, message_;
  bool emailOpen_ = false, sendingEmail_ = false;
  QString email_;
  int usedCount_ = 0;
  bool usageLoaded_ = false;
  QPointer<QQuickItem> dialogContext_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
