#pragma once

// The state of the invitation shown after a payment: the user's reward
// rates, the referral link with copy and share. It records whether the user
// acted (a copy, or a share the share sheet took or could not offer); the
// caller reads that and the exit once the sheet closed. Copy and share
// resolve the link first and give up quietly when the account changed
// meanwhile.

#include <QObject>
#include <QQuickItem>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/models/referral.h"
#include "platform/async/task.h"

namespace tolvan::app {

class InviteFriendSheetState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString body READ body CONSTANT)
  // Empty when the user already earns the top rate.
  Q_PROPERTY(QString tiersLine READ tiersLine CONSTANT)
  Q_PROPERTY(QString linkShown READ linkShown CONSTANT)
  Q_PROPERTY(bool copied READ copied NOTIFY changed)
  Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
  // The share button, which anchors the share sheet.
  Q_PROPERTY(QQuickItem* shareAnchor MEMBER shareAnchor_)

 public:
  struct Ports {
    // False when the clipboard refused the text.
    std::function<bool(const QString&)> copyText;
    // The share sheet's answer ("success", "dismissed", "unavailable"); none when it failed.
    std::function<async::Task<std::optional<QString>>(QString text, QString subject)> share;
    std::function<async::Task<QString>(QString text)> resolve;
    std::function<void(const std::string& name, nlohmann::ordered_json props)> send;
  };

  InviteFriendSheetState(models::ReferralSummary summary, nlohmann::ordered_json baseProps,
                         Ports ports = {}, QObject* parent = nullptr);
  ~InviteFriendSheetState() override;

  QString body() const;
  QString tiersLine() const;
  QString linkShown() const;
  bool copied() const { return copied_; }
  bool sharing() const { return sharing_; }
  bool acted() const { return acted_; }

  // The percent text of basis points without its sign: 750 gives "7.5".
  static QString number(std::int64_t bps);
  // The largest of the rate and every level's rate.
  std::int64_t topBps() const;
  bool promoOn() const;
  QString shareMessage(const QString& url) const;

  Q_INVOKABLE void copy() { async::detach(copyNow()); }
  Q_INVOKABLE void share() { async::detach(shareNow()); }
  async::Task<> copyNow();
  async::Task<> shareNow();

 Q_SIGNALS:
  void changed();

 private:
  QString link() const;
  models::ReferralSummary summary_;
  nlohmann::ordered_json baseProps_;
  Ports ports_;
  bool copied_ = false;
  bool sharing_ = false;
  bool acted_ = false;
  QPointer<QQuickItem> shareAnchor_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
