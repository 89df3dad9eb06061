#pragma once

// The server settings tile that opens a service's protocols-and-ports page
// and tells in one line whether its ports are changing, customised or all
// at their defaults. It loads the ports on its own and again after the page
// closes; a failed load keeps the last line.

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/protocol_ports/protocol_ports_page.h"
#include "app/models/active_services.h"

namespace tolvan::app {

class ProtocolPortsEntryModel : public QObject {
  Q_OBJECT
  // "", "applying", "custom" or "default"
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString line READ line NOTIFY changed)
  // The tile's QML, for the page that hosts it.
  Q_PROPERTY(QUrl view READ view CONSTANT)

 public:
  using Fetch = std::function<async::Task<PortsResult>(QString)>;
  using OpenPage = std::function<async::Task<>(QString serviceId, QString locationLabel)>;
  ProtocolPortsEntryModel(models::ActiveService service, Fetch fetch, OpenPage open = {});
  ~ProtocolPortsEntryModel() override;

  QString state() const;
  QString line() const;
  QString locationLabel() const;
  QUrl view() const;

  Q_INVOKABLE void load() { async::detach(loadNow()); }
  async::Task<> loadNow();
  Q_INVOKABLE void open() { async::detach(openNow()); }
  async::Task<> openNow();

 Q_SIGNALS:
  void changed();

 private:
  models::ActiveService service_;
  Fetch fetch_;
  OpenPage open_;
  std::optional<models::ProtocolPortsState> state_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
