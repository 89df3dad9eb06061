#pragma once

// The accept-share page's state: the preview of an invitation to another
// user's VPN, and its acceptance. The page closes with true after an
// acceptance (once the success has shown for a moment) and with false when
// the user declines or closes it; either way the pending token is cleared,
// except after a failed claim, which the user may try again.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>
#include <chrono>
#include <memory>
#include <optional>

#include "app/models/service_share.h"
#include "platform/async/task.h"

namespace tolvan::app {

class AcceptSharePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString token READ token WRITE setToken NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool accepting READ accepting NOTIFY changed)
  Q_PROPERTY(bool accepted READ accepted NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool hasPreview READ hasPreview NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // "loading", "signIn", "error" or "preview": the body the page shows.
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QString avatar READ avatar NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString scopeLine READ scopeLine NOTIFY changed)
  // One {location, protocols} per service shown (at most 6).
  Q_PROPERTY(QVariantList services READ services NOTIFY changed)
  // "+N" when more than 6 services are shared, else empty.
  Q_PROPERTY(QString moreServices READ moreServices NOTIFY changed)

 public:
  explicit AcceptSharePageState(QObject* parent = nullptr);
  ~AcceptSharePageState() override { *life_ = false; }

  QString token() const { return token_; }
  void setToken(const QString& token);
  bool loading() const { return loading_; }
  bool accepting() const { return accepting_; }
  bool accepted() const { return accepted_; }
  bool signedIn() const;
  bool hasPreview() const { return preview_.has_value(); }
  QString error() const { return error_.value_or(QString()); }
  QString body() const;
  QString avatar() const;
  QString title() const;
  QString scopeLine() const;
  QVariantList services() const;
  QString moreServices() const;
  const std::optional<models::SharePreview>& preview() const { return preview_; }

  // The first letter or digit of a masked e-mail, upper-cased, or "?".
  static QString avatarOf(const QString& maskedEmail);

  Q_INVOKABLE void shown();
  async::Task<> load_();
  Q_INVOKABLE void accept();
  async::Task<> accept_();
  Q_INVOKABLE void signIn();
  async::Task<> signIn_();
  Q_INVOKABLE void dismiss();
  async::Task<> dismiss_();
  Q_INVOKABLE void dispose() { *life_ = false; }

  // How long the success shows before the page closes; tests shorten it.
  static inline std::chrono::milliseconds acceptedPause{900};

 Q_SIGNALS:
  void changed();
  void closeRequested(bool result);

 private:
  QString token_;
  bool loading_ = true;
  bool accepting_ = false;
  bool accepted_ = false;
  bool started_ = false;
  std::optional<models::SharePreview> preview_;
  std::optional<QString> error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
