#pragma once

// The AmneziaWG obfuscation parameters of a service's tolvan protocol: loaded
// on opening, edited as eleven numbers or picked from three presets, checked
// here, sent, then read back until the server has applied exactly these
// values; only then does a running tunnel of the service reconnect.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/models/tolvan_awg_params.h"
#include "app/services/data_or_failure.h"
#include "platform/async/task.h"

namespace tolvan::app {

class TolvanAWGParamsPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
  // A set was received: the editing block shows.
  Q_PROPERTY(bool editing READ editing NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString saveError READ saveError NOTIFY changed)
  Q_PROPERTY(QString validationError READ validationError NOTIFY changed)
  // "applying", "applied" or empty.
  Q_PROPERTY(QString applyPhase READ applyPhase NOTIFY changed)
  // [{key, label, text}] in field order. Announced only when the texts are
  // replaced from a set: the fields are rebuilt then, and a rebuild on every
  // keystroke would take the focus from the field being typed in.
  Q_PROPERTY(QVariantList fields READ fields NOTIFY fieldsChanged)
  // [{key, label}]
  Q_PROPERTY(QVariantList presets READ presets CONSTANT)
  // The preset the typed values equal; empty for none.
  Q_PROPERTY(QString matchingPreset READ matchingPreset NOTIFY changed)

 public:
  using Result = services::DataOrFailure<models::TolvanAWGParams>;
  using Load = std::function<async::Task<Result>(QString)>;
  using Save = std::function<async::Task<Result>(QString, models::TolvanAWGParams)>;
  struct Verify {
    std::function<async::Task<>(std::chrono::milliseconds)> sleep;
    // Started, not awaited, once the values are confirmed.
    std::function<void(QString)> reconnect;
    int attempts = 60;
    std::chrono::milliseconds interval{3'000};
    static Verify real();
  };
  TolvanAWGParamsPageModel(QString serviceId, Load load, Save save, Verify verify = Verify::real());
  ~TolvanAWGParamsPageModel() override;

  QString title() const;
  bool loading() const { return loading_; }
  QString loadError() const { return loadError_.value_or(QString()); }
  bool editing() const { return params_.has_value(); }
  bool saving() const { return saving_; }
  QString saveError() const { return saveError_.value_or(QString()); }
  QString validationError() const { return validationError_.value_or(QString()); }
  QString applyPhase() const;
  QVariantList fields() const;
  QVariantList presets() const;
  QString matchingPreset() const;
  // The last received set with the typed integers, or none.
  std::optional<models::TolvanAWGParams> formValues() const;

  Q_INVOKABLE void load() { async::detach(loadNow()); }
  async::Task<> loadNow();
  // Keeps the digits of `text` only.
  Q_INVOKABLE void setField(const QString& key, const QString& text);
  Q_INVOKABLE void applyPreset(const QString& key);
  Q_INVOKABLE void save() { async::detach(saveNow()); }
  async::Task<> saveNow();

 Q_SIGNALS:
  void changed();
  void fieldsChanged();

 private:
  enum class Phase { none, applying, applied };
  async::Task<std::optional<models::TolvanAWGParams>> confirmApplied(models::TolvanAWGParams sent);
  void fill(const models::TolvanAWGParams& params);

  QString serviceId_;
  Load load_;
  Save save_;
  Verify verify_;
  std::optional<models::TolvanAWGParams> params_;
  std::map<QString, QString> texts_;
  bool loading_ = true;
  std::optional<QString> loadError_;
  bool saving_ = false;
  std::optional<QString> saveError_;
  std::optional<QString> validationError_;
  Phase phase_ = Phase::none;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// Pushes the page for the service and waits until it is closed.
async::Task<> openTolvanAWGParamsPage(QString serviceId, TolvanAWGParamsPageModel::Load load,
                                      TolvanAWGParamsPageModel::Save save);

}  // namespace tolvan::app
