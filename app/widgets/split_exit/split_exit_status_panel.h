#pragma once

// The split-exit repair panel of a service's settings: why part of its
// traffic has no exit, and the numbered steps the host page offers (their
// texts and actions are the host's). Holds no state of its own beyond what
// the host hands in.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <vector>

#include "app/models/split_exits.h"

namespace tolvan::app {

class SplitExitStatusPanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString exitName READ exitName NOTIFY changed)
  Q_PROPERTY(QString serviceId READ serviceId NOTIFY changed)
  Q_PROPERTY(bool othersExit READ othersExit NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  // {number, title, text, buttonLabel, key, enabled, primary, isLast} per
  // step, numbered from 1; only step 1's button is filled.
  Q_PROPERTY(QVariantList steps READ steps NOTIFY changed)

 public:
  SplitExitStatusPanelModel(QString exitName, QString serviceId, bool othersExit,
                            std::vector<models::SplitExitStep> steps, QObject* parent = nullptr);

  QString exitName() const { return exitName_; }
  QString serviceId() const { return serviceId_; }
  bool othersExit() const { return othersExit_; }
  QString body() const;
  QVariantList steps() const;
  // The host rebuilds its steps whenever what they may do changes.
  void setSteps(std::vector<models::SplitExitStep> steps);
  // Runs the action of the step with that key; false when it has none.
  Q_INVOKABLE bool press(const QString& key);

 Q_SIGNALS:
  void changed();

 private:
  QString exitName_;
  QString serviceId_;
  bool othersExit_ = false;
  std::vector<models::SplitExitStep> steps_;
};

}  // namespace tolvan::app
