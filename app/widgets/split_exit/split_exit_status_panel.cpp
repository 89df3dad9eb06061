/*
 * Turns the host's exit data and steps into values QML can draw, and leads a button press back to
 * the host's action. The step's key is the link: steps() hands it out and press() looks it up
 * again.
 */
#include "app/widgets/split_exit/split_exit_status_panel.h"

#include "app/localization/translations.h"

namespace tolvan::app {

SplitExitStatusPanelModel::SplitExitStatusPanelModel(QString exitName, QString serviceId,
                                                     bool othersExit,
                                                     std::vector<models::SplitExitStep> steps,
                                                     QObject* parent)
    : QObject(parent),
      exitName_(std::move(exitName)),
      serviceId_(std::move(serviceId)),
      othersExit_(othersExit),
      steps_(std::move(steps)) {}

QString SplitExitStatusPanelModel::body() const {
  return app::tr(othersExit_ ? "split_exit_panel_body_others" : "split_exit_panel_body",
                 {{"0", exitName_}});
}

// Builds a fresh list on each read. With two steps, the first gets number 1 and primary, the
// second number 2 and isLast; a single step is both primary and isLast.
QVariantList SplitExitStatusPanelModel::steps() const {
  QVariantList out;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const auto& step = steps_[i];
    out.append(QVariantMap{{"number", static_cast<int>(i + 1)},
                           {"title", QString::fromStdString(step.title)},
                           {"text", QString::fromStdString(step.text)},
                           {"buttonLabel", QString::fromStdString(step.buttonLabel)},
                           {"key", QString::fromStdString(step.key)},
                           {"enabled", static_cast<bool>(step.action)},
                           {"primary", i == 0},
                           {"isLast", i + 1 == steps_.size()}});
  }
  return out;
}

void SplitExitStatusPanelModel::setSteps(std::vector<models::SplitExitStep> steps) {
  // The old steps and their actions are destroyed here, possibly while press() is still running
  // one of them.
  steps_ = std::move(steps);
  Q_EMIT changed();
}

// The first step with the key decides: if it has no action the result is false, and later steps
// are not tried.
bool SplitExitStatusPanelModel::press(const QString& key) {
  for (const auto& step : steps_) {
    if (QString::fromStdString(step.key) != key) continue;
    if (!step.action) return false;
    // The action may rebuild the steps: run a copy.
    const auto action = step.action;
    action();
    return true;
  }
  return false;
}

}  // namespace tolvan::app
