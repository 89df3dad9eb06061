/*
 * Derives the entry button's labels, badge and pulse from the controller and the voice engine
 * without keeping a copy of their state. A change in either one passes through Inputs, which
 * brings the pulse in line and then emits changed so that the properties are read again. The
 * constructor registers the listeners first and then syncs once, which covers a voice already
 * active at that point.
 */
#include "app/features/assistant/qel_trigger.h"

#include "app/features/assistant/qel_controller.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/assistant/qel_voice_engine.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"

namespace tolvan::app {

// Both notifiers merged: one listener each, removed with the state.
struct QelTriggerState::Inputs {
  explicit Inputs(std::function<void()> onChange) {
    // A notification under way may still call a listener removed with the state.
    const auto forward = [onChange, life = life](const int&) {
      if (*life) onChange();
    };
    controllerId = QelController::instance().changes.addListener(forward);
    voiceId = QelVoiceEngine::instance().changes.addListener(forward);
  }
  // The flag is cleared before the listeners are removed. Each callback shares ownership of it, so
  // one that still runs afterwards can read false without touching the destroyed Inputs.
  ~Inputs() {
    *life = false;
    QelController::instance().changes.removeListener(controllerId);
    QelVoiceEngine::instance().changes.removeListener(voiceId);
  }
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  std::shared_ptr<bool> life = std::make_shared<bool>(true);
  int controllerId = 0;
  int voiceId = 0;
};

QelTriggerState::QelTriggerState(QObject* parent) : QObject(parent) {
  inputs();
  syncPulse();
}

// Defined here because Inputs is complete only in this file, and unique_ptr needs the full type to
// delete it. Members go in reverse order, so the listeners are removed before the pulse is
// destroyed.
QelTriggerState::~QelTriggerState() = default;

QVariantAnimation& QelTriggerState::pulse() {
  if (!pulse_) {
    pulse_ = std::make_unique<QVariantAnimation>();
    pulse_->setDuration(kPulseMs);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    connect(pulse_.get(), &QVariantAnimation::valueChanged, this,
            [this] { Q_EMIT pulseChanged(); });
    // Forward, then back, for as long as the voice is busy.
    connect(pulse_.get(), &QAbstractAnimation::finished, this, [this] {
      // Each run covers one direction: 0 to 1 in 900 ms, then 1 to 0 in the next 900 ms. A voice
      // that has gone quiet ends the chain here.
      if (!listening() && !qelVoiceReading()) return;
      pulse_->setDirection(pulse_->direction() == QAbstractAnimation::Forward
                               ? QAbstractAnimation::Backward
                               : QAbstractAnimation::Forward);
      pulse_->start();
    });
  }
  return *pulse_;
}

QelTriggerState::Inputs& QelTriggerState::inputs() {
  if (!inputs_) {
    inputs_ = std::make_unique<Inputs>([this] {
      syncPulse();
      Q_EMIT changed();
    });
  }
  return *inputs_;
}

void QelTriggerState::syncPulse() {
  QVariantAnimation& p = pulse();
  if (qelVoiceListening() || qelVoiceReading()) {
    // A running pulse is left alone, so further notifications do not disturb its direction or
    // position.
    if (p.state() != QAbstractAnimation::Running) p.start();
    return;
  }
  // Already at rest at the start, so there is nothing to reset and no signal to send.
  if (p.state() == QAbstractAnimation::Stopped && p.currentTime() == 0) return;
  p.stop();
  // The direction may have been left backward, and the next start would then begin at 1 instead of
  // 0.
  p.setDirection(QAbstractAnimation::Forward);
  p.setCurrentTime(0);
  Q_EMIT pulseChanged();
}

double QelTriggerState::pulseValue() const {
  return pulse_ ? pulse_->currentValue().toDouble() : 0.0;
}

bool QelTriggerState::listening() const {
  return qelVoiceListening();
}

bool QelTriggerState::speaking() const {
  // Listening takes precedence, so the two states are never both shown.
  return !qelVoiceListening() && qelVoiceReading();
}

bool QelTriggerState::open() const {
  return QelController::instance().isOpen();
}

int QelTriggerState::unread() const {
  return open() ? 0 : QelController::instance().unread();
}

QString QelTriggerState::label(const char* key, const char* fallback) {
  const QString text = services::tr(QString::fromLatin1(key));
  // A result equal to the key is taken to mean that no translation exists.
  return text == QLatin1String(key) ? QString::fromUtf8(fallback) : text;
}

QString QelTriggerState::statusLabel() const {
  // The order sets the priority: voice activity hides the unread notice, and listening comes
  // before speaking.
  if (listening()) return label("qel_badge_listening", "Qel is listening…");
  if (speaking()) return label("qel_badge_speaking", "Qel is speaking…");
  if (unread() >= 1) return label("qel_badge_unread", "New replies from Qel");
  return {};
}

QString QelTriggerState::accessibleLabel() const {
  const QString status = statusLabel();
  return status.isEmpty() ? QStringLiteral("Ask Qel") : QStringLiteral("Ask Qel. ") + status;
}

void QelTriggerState::tap() {
  QelController& controller = QelController::instance();
  controller.toggle();
  // The toggle may just have closed the panel; only an opening is reported and may load.
  if (!controller.isOpen()) return;
  services::AppActionEvents::send(
      "qel_opened", {{"via", "button"}, {"screen", qelRouteObserver().screen().toStdString()}});
  // Without an authorised account the panel still opens, but no load starts. A conversation
  // already loaded is not fetched again.
  if (services::MyAPI::auth() && !controller.loaded()) async::detach(controller.load());
}

QString QelTriggerState::badgeText() const {
  const int count = unread();
  return count < 10 ? QString::number(count) : QStringLiteral("9+");
}

}  // namespace tolvan::app
