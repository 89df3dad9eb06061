#pragma once

// Flow C's gate: a guest's first segment has run out while the second is
// still open. It shows what the first proved and offers sign-in for the
// second, keep or later; it only records the choice and closes with it.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayBcEvents;

// The sign-in choices come first.
enum class NopayGateChoice { apple, google, email, keep, later };
QString memberName(NopayGateChoice choice);
std::optional<NopayGateChoice> nopayGateChoiceNamed(const QString& name);
bool nopayGateSignsIn(NopayGateChoice choice);

// {label, title, checkedShown, checkedTitle, chips [..], text, google, email, keep, later,
// termsPrefix, terms, and, privacy}
QVariantMap nopayGateModel(const NopayHomeView& view);

class NopayCGatePageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit NopayCGatePageState(QObject* parent = nullptr);
  ~NopayCGatePageState() override;
  // Logs the gate's screen once.
  Q_INVOKABLE void start(QQuickItem* page, QObject* engine);
  QVariantMap view() const { return view_; }
  // Logs the choice and closes the page with it.
  Q_INVOKABLE void close(const QString& choice);
  Q_INVOKABLE void openSitePage(const QString& path);

 Q_SIGNALS:
  void changed();

 private:
  QPointer<QQuickItem> page_;
  QPointer<NopayEngine> engine_;
  std::unique_ptr<NopayBcEvents> log_;
  QVariantMap view_;
  bool closed_ = false;
};

// The page under the route name "Nopay Gate Page".
app::PageSpec nopayCGatePage(NopayEngine& engine);
// Pushes it and answers its choice; none when the route went without one.
async::Task<std::optional<NopayGateChoice>> showNopayCGatePage(app::NavigatorState* navigator,
                                                               NopayEngine& engine);

}  // namespace tolvan::nopay
