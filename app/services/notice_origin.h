#pragma once

// The account context in which a notice was produced. A notice stops being
// relevant once the account revision or the signed-in owner changed, or its
// captured account scope went stale (for a guest: once someone signed in).

#include <QObject>
#include <QString>

#include "app/services/account_request_scope.h"

namespace tolvan::services {

class NoticeOrigin : public QObject {
  Q_OBJECT
  Q_PROPERTY(int accountRevision READ accountRevision CONSTANT)
  Q_PROPERTY(QString owner READ owner CONSTANT)

 public:
  NoticeOrigin(int accountRevision, QString owner, ScopePtr scope, QObject* parent = nullptr);
  // The account context now.
  static NoticeOrigin* capture(QObject* parent = nullptr);

  int accountRevision() const { return accountRevision_; }
  QString owner() const { return owner_; }
  Q_INVOKABLE bool isCurrent() const;

 private:
  int accountRevision_;
  QString owner_;
  ScopePtr scope_;
};

}  // namespace tolvan::services
