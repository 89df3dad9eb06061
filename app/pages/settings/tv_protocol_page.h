#pragma once

// The TV layouts' protocol page: the automatic choice or one fixed protocol
// for the selected service, in a list made for remote-control focus. The
// page changes nothing itself; it closes with the choice, or with nothing
// when the user leaves or picks what is already in force. While a tunnel is
// up a change is confirmed first.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/services/vpn_protocol/vpn_protocol_type.h"
#include "platform/async/task.h"

namespace tolvan::app {

inline const QString kTvProtocolRoute = QStringLiteral("TV Protocol Page");

// The page's answer: a protocol, or none for the automatic choice.
struct TvProtocolChoice {
  std::optional<vpn::VPNProtocolType> protocol;

  // The protocol's backend name, or "auto"; a plain text survives the trip through QML.
  QVariant toVariant() const;
  // The choice a page answered; none when it closed without one.
  static std::optional<TvProtocolChoice> fromVariant(const QVariant& value);
};

class TvProtocolPageModel : public QObject {
  Q_OBJECT
  // One row per protocol, in order: {wire, label, title, selected}.
  Q_PROPERTY(QVariantList rows READ rows CONSTANT)
  Q_PROPERTY(bool automatic READ automatic CONSTANT)
  // The automatic row's hint, naming the protocol in use.
  Q_PROPERTY(QString automaticHint READ automaticHint CONSTANT)
  // The row focused once the page shows: "auto" or a protocol's wire name.
  Q_PROPERTY(QString initialFocus READ initialFocus CONSTANT)

 public:
  // Asks whether to drop the running tunnel for the change; true only on confirm.
  using Confirm = std::function<async::Task<bool>(QQuickItem* page)>;
  using LabelBuilder = std::function<std::optional<QString>(vpn::VPNProtocolType)>;

  TvProtocolPageModel(std::vector<vpn::VPNProtocolType> protocols, vpn::VPNProtocolType current,
                      bool automatic, bool connected, LabelBuilder labelBuilder = {},
                      Confirm confirm = {});
  ~TvProtocolPageModel() override;

  QVariantList rows() const;
  bool automatic() const { return automatic_; }
  QString automaticHint() const;
  QString initialFocus() const;

  Q_INVOKABLE void attach(QQuickItem* page) { page_ = page; }
  // A tapped row: "" is the automatic row, else a protocol's wire name.
  Q_INVOKABLE void choose(const QString& wire);
  async::Task<> choose_(std::optional<vpn::VPNProtocolType> protocol);

  // The dialog before a change while connected: cancel false, confirm true,
  // a dismissal false.
  static async::Task<bool> confirmDisconnect(QQuickItem* page);

 Q_SIGNALS:
  // The page closes with `result` (invalid: no result).
  void done(QVariant result);

 private:
  bool inForce(const std::optional<vpn::VPNProtocolType>& protocol) const;

  std::vector<vpn::VPNProtocolType> protocols_;
  vpn::VPNProtocolType current_;
  bool automatic_;
  bool connected_;
  LabelBuilder labelBuilder_;
  Confirm confirm_;
  bool asking_ = false;
  QPointer<QQuickItem> page_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
