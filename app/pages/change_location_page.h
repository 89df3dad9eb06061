#pragma once

// The change-location page's state: the locations the catalogue offers,
// read under the account scope the page was opened with, and the free tier's
// row when the caller offers it.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

Q_DECLARE_METATYPE(tolvan::services::ScopePtr)

namespace tolvan::app {

class ChangeLocationPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The scope the opener captured (a ScopePtr); without one the page captures its own.
  Q_PROPERTY(QVariant accountScope MEMBER accountScope_)
  // The service to move; empty when a new location is ordered.
  Q_PROPERTY(QString serviceId MEMBER serviceId_ NOTIFY changed)
  Q_PROPERTY(bool offerFree MEMBER offerFree_ NOTIFY changed)
  // "top", "bottom" or "hidden".
  Q_PROPERTY(QString freePosition MEMBER freePosition_ NOTIFY changed)
  Q_PROPERTY(bool sharedTab MEMBER sharedTab_ NOTIFY changed)
  // Rows: {key, name, flag}.
  Q_PROPERTY(QVariantList locations READ locations NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // Where the free row goes: "top", "bottom" or "" for none.
  Q_PROPERTY(QString freeRow READ freeRow NOTIFY changed)

 public:
  explicit ChangeLocationPageState(QObject* parent = nullptr);
  ~ChangeLocationPageState() override;

  QVariantList locations() const { return locations_; }
  bool loading() const { return loading_; }
  QString error() const { return error_; }
  QString freeRow() const;

  Q_INVOKABLE void load();
  async::Task<> load_();

 Q_SIGNALS:
  void changed();

 private:
  QVariant accountScope_;
  QString serviceId_;
  bool offerFree_ = false;
  QString freePosition_ = QStringLiteral("hidden");
  bool sharedTab_ = false;
  QVariantList locations_;
  bool loading_ = false;
  QString error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
