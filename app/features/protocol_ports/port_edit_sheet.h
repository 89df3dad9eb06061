#pragma once

// The sheet that moves one slot of one protocol: the port typed or picked is
// checked against the whole plan as it changes, a conflict offers its fixes,
// and "done" hands back the plan with the move (and the fix) applied.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "app/models/protocol_ports.h"

namespace tolvan::app {

class PortEditSheetModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString kind READ kindKey CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString proto READ proto CONSTANT)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
  Q_PROPERTY(QString manualText READ manualText WRITE setManualText NOTIFY changed)
  // "", "swap", "moveOther" or "manual"
  Q_PROPERTY(QString fix READ fixName NOTIFY changed)
  Q_PROPERTY(QVariantList popular READ popular CONSTANT)
  // "none", "unchanged", "free", "conflict" or "refused"
  Q_PROPERTY(QString state READ stateName NOTIFY changed)
  // The field's frame: "outline", "positive", "warning" or "error"
  Q_PROPERTY(QString tone READ tone NOTIFY changed)
  // {title, body} of the notice for unchanged, free and refused ports
  Q_PROPERTY(QVariantMap notice READ notice NOTIFY changed)
  // {headline, line, otherKind, options [{key, title, body, selected}] (swap, move,
  //  manual), other {port, title, body} (another port for the edited slot) or absent,
  //  manualHint, manualTone, manualLine, otherProto}
  Q_PROPERTY(QVariantMap conflict READ conflict NOTIFY changed)
  Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

 public:
  PortEditSheetModel(models::PortPlan plan, models::ProtocolKind kind, size_t index);

  QString kindKey() const { return QString::fromStdString(models::protocolKindKey(kind_)); }
  QString title() const;
  QString proto() const { return QString::fromStdString(current().protoLabel()); }
  QString text() const { return text_; }
  void setText(const QString& text);
  QString manualText() const { return manualText_; }
  void setManualText(const QString& text);
  QString fixName() const;
  std::optional<models::ConflictFix> fix() const { return fix_; }
  QVariantList popular() const;
  QString stateName() const;
  QString tone() const;
  QVariantMap notice() const;
  QVariantMap conflict() const;
  bool canSave() const;

  models::PortSlot current() const;
  // None while the field does not read as a number.
  std::optional<models::PortCheck> check() const;
  std::optional<models::PortCheck> manualCheck(const models::PortConflict& conflict) const;

  Q_INVOKABLE void setPort(int port);
  Q_INVOKABLE void chooseFix(const QString& fix);
  // The plan "done" closes with; none while it cannot save.
  std::optional<models::PortPlan> result() const;
  // "Done": closes the sheet with the new plan.
  Q_INVOKABLE void done();
  // The sheet was dismissed: nothing comes back.
  Q_INVOKABLE void dismiss();

 Q_SIGNALS:
  void changed();
  void closed(const std::optional<models::PortPlan>& plan);
  void closeRequested();  // for QML

 private:
  // The sheet's state in the log, after each change.
  void trace() const;
  std::optional<std::int64_t> port() const;
  std::optional<std::int64_t> manual() const;
  std::optional<std::int64_t> otherPort(const models::PortConflict& conflict) const;

  models::PortPlan plan_;
  models::ProtocolKind kind_;
  size_t index_;
  QString text_;
  QString manualText_;
  std::optional<models::ConflictFix> fix_;
  bool open_ = true;
};

}  // namespace tolvan::app
