#pragma once

// Flow C's test-drive page: the running test's countdown, the ladder of its
// two segments and the paid part, the checks through the tunnel, a check of
// the user's own address, keep, and for a guest in the first segment more
// minutes after sign-in. It reads the engine's view at every notice and
// keeps no copy of the test.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayBcEvents;

// What flow C does on the page's keep and sign-in taps, given the page.
struct NopayCChecksActions {
  std::function<void(QQuickItem*)> onKeep, onSignIn;
};
using NopayCChecksActionsPtr = std::shared_ptr<NopayCChecksActions>;

struct NopayLadderGeometry {
  double first = 0, second = 0, paid = 0;
  double firstLabel = 0, secondLabel = 0;
};
// The ladder row of width `width`: the paid part takes 15 % of it less the
// two gaps, the segments share the rest by their minutes, evenly when
// those add up to nothing. No width is below 0.
NopayLadderGeometry nopayLadderGeometry(double width, std::int64_t m1, std::int64_t m2);
// Elapsed share of the segment, 0…1; 0 while its length is unknown or under 1 s.
double nopaySegmentProgress(std::optional<std::int64_t> segmentSeconds, std::int64_t secondsLeft);
// Milliseconds as seconds with one decimal: 1,234 is "1", the decimal point, "2".
QString nopayCheckSeconds(std::int64_t ms);

class NopayCChecksPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit NopayCChecksPageState(QObject* parent = nullptr);
  ~NopayCChecksPageState() override;

  Q_INVOKABLE void start(QQuickItem* page, QObject* engine, const QVariant& actions);
  QVariantMap view() const { return view_; }
  // The ladder's widths for a row of this width.
  Q_INVOKABLE QVariantMap ladder(double width) const;
  Q_INVOKABLE void keep();
  Q_INVOKABLE void signIn();
  Q_INVOKABLE void custom();
  Q_INVOKABLE void back();

  // Opens the custom check sheet over the page; tests answer it themselves.
  static inline std::function<async::Task<>(QQuickItem*, NopayEngine&)> openCustom;

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();

  QPointer<QQuickItem> page_;
  QPointer<NopayEngine> engine_;
  NopayCChecksActionsPtr actions_;
  std::unique_ptr<NopayBcEvents> log_;
  QMetaObject::Connection listening_;
  bool soonLogged_ = false;
  std::optional<int> lastStage_;
  std::int64_t m1_ = 0, m2_ = 25;
  QVariantMap view_;
};

// The page under the route name "Nopay Test Drive Page".
app::PageSpec nopayCChecksPage(NopayEngine& engine, NopayCChecksActions actions);
// Pushes it and completes once it is closed.
async::Task<> showNopayCChecksPage(app::NavigatorState* navigator, NopayEngine& engine,
                                   NopayCChecksActions actions);

}  // namespace tolvan::nopay

Q_DECLARE_METATYPE(tolvan::nopay::NopayCChecksActionsPtr)
