#pragma once

// The inbox page's state: the account's server notifications, newest first,
// each with its title, date, body and read state; loading, empty and error
// states. Shares its feed with the app bar's bell.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>
#include <memory>

#include "platform/async/task.h"

namespace tolvan::app {

class AnnouncementsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // The failure text while no entries could be read; empty otherwise.
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // {id, title, body, date, unread} per entry.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  Q_PROPERTY(int unread READ unread NOTIFY changed)

 public:
  explicit AnnouncementsPageState(QObject* parent = nullptr);
  ~AnnouncementsPageState() override;

  bool loading() const { return loading_; }
  QString error() const { return error_; }
  QVariantList entries() const;
  int unread() const;

  // Fetches the feed again; also the error state's retry.
  Q_INVOKABLE void load() { async::detach(reload()); }
  async::Task<> reload();

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  bool loading_ = false;
  QString error_;
  int itemsListener_ = 0;
  int unreadListener_ = 0;
};

}  // namespace tolvan::app
