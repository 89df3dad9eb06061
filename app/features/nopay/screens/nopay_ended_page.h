#pragma once

// The page that tells a flow A user the free test is over: what it did, and
// keep, the card trial, sign in for the bonus or later. It acts on nothing:
// it closes with an end action for its caller.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

// The page's lines for the view and the end record:
// {awayLabel, title, text, checkedHeader, checked [..], keepLabel, keepLine, bonusShown,
// bonusLabel, cardTrialShown, cardTrialLabel, trialLine, laterLabel}
// What the test did, as the end pages list it: the exit, the time in the
// VPN, what opened, the direct country and the entry.
QStringList nopayEndCheckedLines(const NopayHomeView& view, const NopayEndInfo& end);
// The end pages' text: the traffic cap, an unseen end with its time, or the plain one.
QString nopayEndText(const NopayEndInfo& end);
QVariantMap nopayEndedModel(const NopayHomeView& view, const NopayEndInfo& end);
QVariantMap nopayEndInfoVariant(const NopayEndInfo& end);
NopayEndInfo nopayEndInfoOf(const QVariantMap& map);
std::optional<NpEndAction> nopayEndActionNamed(const QString& word);

class NopayEndedPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit NopayEndedPageState(QObject* parent = nullptr) : QObject(parent) {}
  // Logs the screen and the end once; `engine` as the page was given it.
  Q_INVOKABLE void start(QQuickItem* page, QObject* engine, const QVariantMap& end);
  QVariantMap view() const { return view_; }
  // Logs the action and closes the page with its wire word.
  Q_INVOKABLE void close(const QString& action);

 Q_SIGNALS:
  void changed();

 private:
  QPointer<QQuickItem> page_;
  QPointer<NopayEngine> engine_;
  NopayEndInfo end_;
  QVariantMap view_;
  bool closed_ = false;
};

// The page under the route name "Nopay Ended Page".
app::PageSpec nopayEndedPage(NopayEngine& engine, const NopayEndInfo& end);
// Pushes it and answers the action it closed with; none when it went without one.
async::Task<std::optional<NpEndAction>> showNopayEndedPage(app::NavigatorState* navigator,
                                                            NopayEngine& engine, NopayEndInfo end);

}  // namespace tolvan::nopay
