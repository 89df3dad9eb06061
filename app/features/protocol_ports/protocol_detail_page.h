#pragma once

// One protocol's ports, changed slot by slot through the edit sheet on a
// working copy of the edited plan, which goes back to the ports page when the
// user leaves. The core protocol also shows its device-side port pool and
// port-22-only mode (stored at once, applied by reconnecting) and its extra
// port (also set as the service's port override at once); the tolvan protocol
// shows its masking state.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/protocol_ports/protocol_ports_page.h"

namespace tolvan::app {

class ProtocolDetailPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString kind READ kindKey CONSTANT)
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString desc READ desc CONSTANT)
  Q_PROPERTY(bool orvixExtraSupported READ orvixExtraSupported CONSTANT)
  Q_PROPERTY(bool filesCard READ filesCard CONSTANT)
  // [{index, title, tag {key, tone} or null, pill {port, proto, highlighted, fixed},
  //   range, locked}]
  Q_PROPERTY(QVariantList slotCards READ slotCards NOTIFY changed)
  Q_PROPERTY(QVariantList fallback READ fallback NOTIFY changed)
  // "" while not loaded, else "standard" or "custom"
  Q_PROPERTY(QString mask READ mask NOTIFY changed)
  // The core protocol: {main {port, proto}, only22, custom, chips [{port, selected}],
  //  extra {port, proto} or null}
  Q_PROPERTY(QVariantMap orvix READ orvix NOTIFY changed)

 public:
  // The sheet that edits slot `index`: a new plan, or none when dismissed.
  using EditSheet = std::function<async::Task<std::optional<models::PortPlan>>(
      models::PortPlan, models::ProtocolKind, size_t)>;
  using AdvancedPage = std::function<async::Task<>(QString)>;

  ProtocolDetailPageModel(ProtocolDetailArgs args, ProtocolPortsOps ops, EditSheet editSheet = {},
                          AdvancedPage advanced = {});
  ~ProtocolDetailPageModel() override;

  // Loads what the protocol shows beside its slots.
  void start();

  QString kindKey() const { return QString::fromStdString(models::protocolKindKey(kind_)); }
  QString name() const;
  QString desc() const;
  bool orvixExtraSupported() const { return orvixExtraSupported_; }
  bool filesCard() const;
  QVariantList slotCards() const;
  QVariantList fallback() const;
  QString mask() const;
  QVariantMap orvix() const;
  const models::PortPlan& plan() const { return plan_; }

  Q_INVOKABLE void editSlot(int index) { async::detach(editSlotNow(static_cast<size_t>(index))); }
  async::Task<> editSlotNow(size_t index);
  Q_INVOKABLE void removeExtra();
  Q_INVOKABLE void openAdvanced() { async::detach(openAdvancedNow()); }
  async::Task<> openAdvancedNow();
  // The core protocol's mode switch: true for port 22 only.
  Q_INVOKABLE void setMode(bool only22);
  Q_INVOKABLE void togglePoolPort(int port);
  Q_INVOKABLE void selectWholePool();
  async::Task<> setOrvixDistribution(std::vector<int> ports, bool only22);
  // Going back: the page closes with its working plan.
  Q_INVOKABLE void leave();

 Q_SIGNALS:
  void changed();
  void closed(const models::PortPlan& plan);
  void closeRequested();  // for QML

 private:
  async::Task<> loadAwg();
  async::Task<> loadOrvixDistribution();
  const models::ProtocolPorts& entry() const { return plan_.of(kind_); }

  models::ProtocolKind kind_;
  models::PortPlan plan_;
  QString serviceId_;
  bool orvixExtraSupported_;
  ProtocolPortsOps ops_;
  EditSheet editSheet_;
  AdvancedPage advanced_;
  std::optional<models::TolvanAWGParams> awg_;
  bool left_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// Pushes the detail page and ends with the plan it was left with.
async::Task<std::optional<models::PortPlan>> openProtocolDetailPage(ProtocolDetailArgs args,
                                                                   ProtocolPortsOps ops);

}  // namespace tolvan::app
