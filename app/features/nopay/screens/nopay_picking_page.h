#pragma once

// The page that follows the trial's server pick: the route being built, the
// pick's steps, the single servers' probe answers, and a stop. It keeps no
// pick state: every engine change rebuilds it from the home view.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <functional>
#include <vector>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

// Answered first, then waiting, then unanswered; each by milliseconds, a
// missing time after every timed row.
std::vector<NopayProbeRow> nopayOrderedProbes(std::vector<NopayProbeRow> rows);
// Everything the page shows: {title, whereShown, countryCode, countryName, scheme [..],
// steps [..], probes {..}, chips [..], footnote, header, notCounting, stopLabel, minimize}
QVariantMap nopayPickingModel(const NopayHomeView& view);

class NopayPickingPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
  Q_PROPERTY(bool stopping READ stopping NOTIFY changed)

 public:
  explicit NopayPickingPageState(QObject* parent = nullptr) : QObject(parent) {}
  // Logs the screen once; then follows `engine` (the current one when none).
  Q_INVOKABLE void start(QQuickItem* page, QObject* engine);
  QVariantMap view() const { return view_; }
  bool stopping() const { return stopping_; }
  // Closes the page; the pick goes on.
  Q_INVOKABLE void minimize();
  // Asks, and on a confirm cancels the pick and closes the page.
  Q_INVOKABLE void stop();
  // The full list of answers as this build shows them, in a tall sheet.
  Q_INVOKABLE void showAll();

  // The stop's question; the trial's stop dialog by default.
  static inline std::function<async::Task<bool>(QQuickItem*, NopayUiEvents&)> confirmStop;

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();
  async::Task<> runStop();
  QPointer<QQuickItem> page_;
  QPointer<NopayEngine> engine_;
  NopayHomeView last_;
  QVariantMap view_;
  bool pairLogged_ = false, stopping_ = false;
};

app::PageSpec nopayPickingPage(NopayEngine& engine);

}  // namespace tolvan::nopay
