#pragma once

// The referral page's state: the account's invitation link and code from
// the backend, copied on request; a spinner while the first load runs and an
// error state with a retry when it fails.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <memory>
#include <optional>

#include "app/models/referral.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ReferralPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  // What was copied last: "link", "code" or empty.
  Q_PROPERTY(QString copied READ copied NOTIFY changed)

 public:
  using QObject::QObject;
  ~ReferralPageState() override { *life_ = false; }

  bool loading() const { return loading_; }
  bool loaded() const { return summary_.has_value(); }
  QString error() const { return error_; }
  QString link() const;
  QString code() const;
  QString copied() const { return copied_; }

  // Also the error state's retry; a failure keeps a summary shown before.
  Q_INVOKABLE void load() { async::detach(reload()); }
  async::Task<> reload();
  Q_INVOKABLE void copyLink();
  Q_INVOKABLE void copyCode();

 Q_SIGNALS:
  void changed();

 private:
  void copy(const QString& what, const QString& text);
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  std::optional<models::ReferralSummary> summary_;
  bool loading_ = false;
  QString error_;
  QString copied_;
};

}  // namespace tolvan::app
