#pragma once

// The sharing page: the load of the user's shared VPNs, the people who use
// them and the invitations nobody accepted yet (outgoing tab), the VPNs
// other accounts share with the user and the share-code entry (incoming
// tab), and the per-share speed limits. One action at a time (the busy
// marker); after each wait the page checks that it is still shown.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/active_services.h"
#include "app/models/service_share.h"
#include "app/utils/date_time.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ShareLoadView;

inline const QString kSharingPageRoute = QStringLiteral("Sharing Page");
inline const QString kShareSpeedLimitRoute = QStringLiteral("Share Speed Limit Page");

// What the share speed limit page is opened with.
struct ShareSpeedLimitTarget {
  models::OutgoingShare share;
  QString serviceId;
  QString serviceName;
  std::function<void()> recreate;  // none: the recreate hint is plain text
};

// The first Latin or Cyrillic (А–Я, а–я) letter or digit, upper-cased; "?" without one.
QString shareAvatarLetter(const std::string& maskedEmail);
// "—" without expiry, "0" once passed, whole minutes under an hour, else whole hours.
QString shareRemainingTime(const std::optional<models::DateTime>& expiry,
                           const models::DateTime& now);

class SharingPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool incoming READ incoming WRITE setIncoming NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(int outgoingCount READ outgoingCount NOTIFY changed)
  Q_PROPERTY(int incomingCount READ incomingCount NOTIFY changed)
  Q_PROPERTY(bool speedLimitAvailable READ speedLimitAvailable NOTIFY changed)
  // ShareLoadView per own service that carries a share load.
  Q_PROPERTY(QVariantList loadCards READ loadCards NOTIFY changed)
  // {id, avatar, title, scopeLine, badges [{key, text}], lastUse, speedButton, busy}
  Q_PROPERTY(QVariantList shareCards READ shareCards NOTIFY changed)
  // {id, title, scopeLine, expiry, busy}
  Q_PROPERTY(QVariantList inviteCards READ inviteCards NOTIFY changed)
  // {id, avatar, title, scopeLine, servicesCount, speedLines [{key, text}], chips, busy}
  Q_PROPERTY(QVariantList incomingCards READ incomingCards NOTIFY changed)
  Q_PROPERTY(QQuickItem* dialogContext MEMBER dialogContext_)

 public:
  struct Ports {
    // A confirmation: true from its confirm button, false or none otherwise.
    std::function<async::Task<std::optional<bool>>(QString title, QString body, QString confirm,
                                                   QString key, bool danger, bool showCancel)>
        confirm;
    std::function<async::Task<>()> openShareVpn;
    std::function<async::Task<>(ShareSpeedLimitTarget)> openSpeedLimit;
    // Rows {key, text, subtitle, value}; the chosen value, none when closed.
    std::function<async::Task<std::optional<QString>>(QString title, QVariantList rows)> pick;
    // The typed share code, trimmed; none when cancelled.
    std::function<async::Task<std::optional<QString>>()> askCode;
    // The accept share page's answer.
    std::function<async::Task<QVariant>(QString token)> acceptShare;
    // The change-location page in its buy-another-VPN mode.
    std::function<void()> buyMore;
    // The server settings page of a service, offering the redeploy.
    std::function<void(models::ActiveService)> openRecreate;
    std::function<models::DateTime()> now;
  };

  SharingPageModel(bool initialIncoming, std::optional<models::ActiveService> service,
                   Ports ports = {}, QObject* parent = nullptr);
  ~SharingPageModel() override;

  bool incoming() const { return incoming_; }
  void setIncoming(bool on);
  bool loading() const { return loading_; }
  QString message() const { return message_.value_or(QString()); }
  QString error() const { return error_.value_or(QString()); }
  bool busy() const { return busyId_.has_value(); }
  int outgoingCount() const { return static_cast<int>(outgoing_.shares.size()); }
  int incomingCount() const { return static_cast<int>(incomingShares_.size()); }
  bool speedLimitAvailable() const { return speedLimitAvailable_; }
  QVariantList loadCards() const;
  QVariantList shareCards() const;
  QVariantList inviteCards() const;
  QVariantList incomingCards() const;

  Q_INVOKABLE void start();
  Q_INVOKABLE void reload() { async::detach(reloadNow()); }
  Q_INVOKABLE void revoke(qint64 shareId);
  Q_INVOKABLE void cancelInvite(qint64 inviteId);
  Q_INVOKABLE void leave(qint64 shareId);
  Q_INVOKABLE void openSpeedLimit(qint64 shareId);
  Q_INVOKABLE void pasteCode() { async::detach(pasteCodeNow()); }
  Q_INVOKABLE void shareSubscription() { async::detach(shareSubscriptionNow()); }
  Q_INVOKABLE void buyMore();

  async::Task<> load();
  async::Task<> reloadNow();
  async::Task<> revokeNow(models::OutgoingShare share);
  async::Task<> cancelInviteNow(models::PendingShareInvite invite);
  async::Task<> leaveNow(models::IncomingShare share);
  async::Task<> openSpeedLimitNow(models::OutgoingShare share);
  async::Task<> pasteCodeNow();
  async::Task<> shareSubscriptionNow();

  // The speed-limit rules of a share (exposed for their tests).
  std::optional<std::string> speedLimitServiceOf(const models::OutgoingShare& share) const;
  std::vector<std::string> speedLimitChoices(const models::OutgoingShare& share) const;
  QString serviceName(const std::string& serviceId, const models::OutgoingShare& share) const;
  // {key, text} per badge.
  QVariantList speedBadges(const models::OutgoingShare& share) const;
  std::function<void()> recreateAction(const std::string& serviceId) const;
  // {key, text} per line of an incoming share.
  QVariantList incomingSpeedLines(const models::IncomingShare& share) const;

 Q_SIGNALS:
  void changed();

 private:
  // A share action's request: its failure text (empty for none), or none on success.
  using ShareActionRequest = std::function<async::Task<std::optional<QString>>()>;
  // One action at a time: marks the row busy, clears the notes, runs the request, then shows
  // its failure, or sends the event, shows `done` and reloads. True when it succeeded and
  // the page is still shown.
  async::Task<bool> runShareAction(std::int64_t busyId, ShareActionRequest request,
                                   std::string event, nlohmann::ordered_json props, QString done);
  async::Task<> probeSpeedLimit();
  async::Task<std::optional<std::string>> pickSpeedLimitService(models::OutgoingShare share);
  QString scopeLine(models::ShareScope scope, const std::optional<std::string>& location) const;
  QString incomingServiceName(const models::IncomingShare& share,
                              const std::string& serviceId) const;
  void rebuildLoadCards();

  std::optional<models::ActiveService> service_;
  Ports ports_;
  bool started_ = false;
  bool incoming_ = false;
  bool loading_ = true;
  models::OutgoingShares outgoing_;
  std::vector<models::IncomingShare> incomingShares_;
  std::vector<models::ActiveService> loadServices_, ownedServices_;
  std::vector<std::unique_ptr<ShareLoadView>> loadViews_;
  std::optional<std::int64_t> busyId_;
  bool speedLimitAvailable_ = false;
  std::optional<QString> message_, error_;
  QPointer<QQuickItem> dialogContext_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
