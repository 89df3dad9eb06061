#pragma once

// The state of the assistant's entry button: what it shows (listening,
// speaking, unread replies, open) and its voice pulse. Its two members are
// made on first use: the pulse, a 900 ms animation that runs forward and
// back while the voice listens or reads, and one listenable over the
// controller and the voice engine, on whose changes the button rebuilds.

#include <QObject>
#include <QString>
#include <QVariantAnimation>
#include <functional>
#include <memory>
#include <optional>

namespace tolvan::app {

class QelTriggerState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool listening READ listening NOTIFY changed)
  Q_PROPERTY(bool speaking READ speaking NOTIFY changed)
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(int unread READ unread NOTIFY changed)
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
  Q_PROPERTY(QString accessibleLabel READ accessibleLabel NOTIFY changed)
  Q_PROPERTY(double pulseValue READ pulseValue NOTIFY pulseChanged)

 public:
  static constexpr int kPulseMs = 900;

  explicit QelTriggerState(QObject* parent = nullptr);
  ~QelTriggerState() override;

  bool listening() const;
  bool speaking() const;
  bool open() const;
  // Hidden while the panel is open.
  int unread() const;
  // The count below 10, else "9+".
  QString badgeText() const;
  // Empty when there is nothing to say.
  QString statusLabel() const;
  QString accessibleLabel() const;
  double pulseValue() const;

  // Opens or closes the panel; an opening is reported with the screen shown
  // and loads the conversation once per account.
  Q_INVOKABLE void tap();

  // Made on first use.
  QVariantAnimation& pulse();
  struct Inputs;
  Inputs& inputs();

 Q_SIGNALS:
  void changed();
  void pulseChanged();

 private:
  void syncPulse();
  // The translation of `key`, else the fallback.
  static QString label(const char* key, const char* fallback);

  std::unique_ptr<QVariantAnimation> pulse_;
  std::unique_ptr<Inputs> inputs_;
};

}  // namespace tolvan::app
