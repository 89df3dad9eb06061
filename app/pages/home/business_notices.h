#pragma once

// What the home screen and the inbox show of the account's company: the
// strip of the first pending invitation, which opens the accounts page, and
// the administrators' replies, each marked read once its dialog closes.

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

class BusinessNoticesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Empty while there is no pending invitation.
  Q_PROPERTY(QString invitationText READ invitationText NOTIFY changed)
  Q_PROPERTY(bool hasInvitation READ hasInvitation NOTIFY changed)
  // {id, body, read} per administrator reply.
  Q_PROPERTY(QVariantList replies READ replies NOTIFY changed)
  Q_PROPERTY(QString replyTitle READ replyTitle CONSTANT)

 public:
  explicit BusinessNoticesState(QObject* parent = nullptr);
  ~BusinessNoticesState() override;

  QString invitationText() const;
  bool hasInvitation() const;
  QVariantList replies() const;
  QString replyTitle() const;

  Q_INVOKABLE void openInvitation();
  // The reply's dialog over `context`; its close marks the reply read.
  Q_INVOKABLE void openReply(QQuickItem* context, const QString& id) {
    async::detach(openReplyNow(context, id));
  }
  async::Task<> openReplyNow(QQuickItem* context, QString id);

 Q_SIGNALS:
  void changed();

 private:
  bool russian_;
  std::function<void()> unlisten_;
};

}  // namespace tolvan::app
