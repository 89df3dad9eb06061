#pragma once

// The page right after a purchase that followed a free test: the tested
// location is the user's own VPN now, connected through already or ready to
// connect. One button closes it.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>

#include "app/features/nopay/checkout/nopay_checkout.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

// What the page shows: {title, text, go, row{title, city, entry, flag, split}}.
QVariantMap nopayYoursModel(const NopayOrderPlan& plan, bool switched, bool direct);

class NopayYoursPageState : public QObject {
  Q_OBJECT

 public:
  explicit NopayYoursPageState(QObject* parent = nullptr) : QObject(parent) {}
  // Logs the screen once; `engine` as the page was given it.
  Q_INVOKABLE void start(QObject* engine, bool switched);
  Q_INVOKABLE void close(QQuickItem* page);

 private:
  bool started_ = false, closed_ = false;
};

// The page under the route name "Nopay Yours Page".
app::PageSpec nopayYoursPage(NopayEngine& engine, const NopayOrderPlan& plan, bool switched,
                             bool direct);
// Pushes the page over the app's navigator and completes once it is popped;
// at once when `context` is gone or there is no navigator.
async::Task<> openNopayAfterPayment(QQuickItem* context, NopayEngine& engine, NopayOrderPlan plan,
                                    bool switched, bool direct);

}  // namespace tolvan::nopay
