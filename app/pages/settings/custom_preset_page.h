#pragma once

// The page on which the user names a custom traffic preset and types its
// domains and networks. It closes with the preset only when both fields pass.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/models/location_split_config.h"

namespace tolvan::app {

class CustomPresetPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool editing READ editing CONSTANT)
  Q_PROPERTY(QString initialName READ initialName CONSTANT)
  Q_PROPERTY(QString initialEntries READ initialEntries CONSTANT)
  Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
  Q_PROPERTY(QString entriesError READ entriesError NOTIFY changed)

 public:
  CustomPresetPageModel(std::optional<models::TrafficPreset> existing,
                        std::function<long long()> nowMicros);

  bool editing() const { return existing_.has_value(); }
  QString initialName() const;
  QString initialEntries() const;
  QString nameError() const { return nameError_; }
  QString entriesError() const { return entriesError_; }

  // Checks both fields; true (and result() set) when they pass.
  Q_INVOKABLE bool save(const QString& name, const QString& entries);
  const std::optional<models::TrafficPreset>& result() const { return result_; }

 Q_SIGNALS:
  void changed();

 private:
  std::optional<models::TrafficPreset> existing_;
  std::function<long long()> nowMicros_;
  QString nameError_;
  QString entriesError_;
  std::optional<models::TrafficPreset> result_;
};

}  // namespace tolvan::app
