#pragma once

// The page that tells a flow B or flow C user the free test is over: what it
// did, keep, the card trial, the second segment (flow C) or later. It acts on
// nothing: it closes with an end action word for the flow.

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

// Whether the second segment may be offered: flow C, signed in, the test
// expired and the segment still open.
bool nopayBcOffersContinue(const NopayHomeView& view, const NopayEndInfo& end, bool flowC);
// The page's lines: {awayShown, awayLabel, title, text, checkedHeader, checked [..],
// quizShown, chips [..], schemes [{labels, direct}], keepLabel, keepLine, continueShown,
// continueLabel, cardTrialShown, cardTrialLabel, trialLine, laterLabel}
QVariantMap nopayBcEndedModel(const NopayHomeView& view, const NopayEndInfo& end, bool flowC,
                              bool offersContinue);

class NopayBcEvents;

class NopayBcEndedPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit NopayBcEndedPageState(QObject* parent = nullptr);
  ~NopayBcEndedPageState() override;
  // Logs the screen and the end once.
  Q_INVOKABLE void start(QQuickItem* page, QObject* engine, const QVariantMap& end, bool flowC);
  QVariantMap view() const { return view_; }
  // Logs the action and closes the page with its word.
  Q_INVOKABLE void close(const QString& word);

 Q_SIGNALS:
  void changed();

 private:
  QPointer<QQuickItem> page_;
  QPointer<NopayEngine> engine_;
  std::unique_ptr<NopayBcEvents> log_;
  QVariantMap view_;
  bool closed_ = false;
};

// The page under the route name "Nopay Ended Page" for flows B and C.
app::PageSpec nopayBcEndedPage(NopayEngine& engine, const NopayEndInfo& end, bool flowC);
// Pushes it and answers the word it closed with; none when it went without one.
async::Task<std::optional<QString>> showNopayBcEndedPage(app::NavigatorState* navigator,
                                                         NopayEngine& engine, NopayEndInfo end,
                                                         bool flowC);

}  // namespace tolvan::nopay
