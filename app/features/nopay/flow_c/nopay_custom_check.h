#pragma once

// The sheet of flow C's own-address checks: an address, one HEAD check of it
// through the test's tunnel, the sheet's results newest first, and how many
// of the trial's five checks are left.

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/nopay/checks/nopay_check_run.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "platform/async/task.h"

class QQuickItem;

namespace tolvan::nopay {

// Where the sheet's checks run: the live engine's B/C state, counting per trial.
struct NopayCustomChecker {
  std::function<int()> left;
  std::function<async::Task<NopayCheckResult>(QString)> check;
};
// The live engine's checker; none for any other engine.
std::optional<NopayCustomChecker> nopayCustomCheckerOf(NopayEngine& engine);

class NopayCustomCheckState : public QObject {
  Q_OBJECT
  Q_PROPERTY(int left READ left NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool error READ error NOTIFY changed)
  Q_PROPERTY(QVariantList results READ results NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  explicit NopayCustomCheckState(QObject* parent = nullptr) : QObject(parent) {}
  ~NopayCustomCheckState() override { *alive_ = false; }

  Q_INVOKABLE void start(QObject* engine);
  int left() const;
  bool busy() const { return busy_; }
  QString status() const;
  bool error() const { return error_.has_value(); }
  QVariantList results() const { return results_; }
  QVariantMap texts() const;
  // Checks the field's text: a bad address sets the error, blanks do nothing.
  Q_INVOKABLE void check(const QString& text);

  // Tests put a checker of their own here; none: the engine's.
  static inline std::function<std::optional<NopayCustomChecker>(NopayEngine&)> checkerFor;

 Q_SIGNALS:
  void changed();
  // A check finished: the field is emptied.
  void checked();

 private:
  async::Task<> run(QString text, QString label);

  std::optional<NopayCustomChecker> checker_;
  bool busy_ = false;
  std::optional<QString> error_;
  QVariantList results_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

async::Task<> showNopayCustomCheck(QQuickItem* context, NopayEngine& engine);

}  // namespace tolvan::nopay
