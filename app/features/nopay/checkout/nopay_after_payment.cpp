/*
 * Builds the view map of the page shown after a purchase, puts it with the engine into a page
 * spec, and pushes that page over the app's navigator. The map is made before the push, so the
 * page shows the plan as it stood at that moment. The coroutine that pushed the page resumes when
 * close pops the route.
 */
#include "app/features/nopay/checkout/nopay_after_payment.h"

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/checkout/nopay_checkout_card.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/link_pages.h"

namespace tolvan::nopay {

QVariantMap nopayYoursModel(const NopayOrderPlan& plan, bool switched, bool direct) {
  QString text = NopayCheckoutCard::tr4(switched ? QStringLiteral("yours_text")
                                                 : QStringLiteral("yours_text_ready"));
  // The direct sentence is appended to whichever text was picked, so switched and direct combine
  // freely.
  if (direct)
    text += QLatin1Char(' ') + NopayCheckoutCard::tr4(QStringLiteral("yours_text_direct"));
  // A flag needs a two-character code: "DE" becomes "de", anything else an empty string.
  const QVariantMap row{
      {"title", plan.countryName},
      {"city", plan.cityName},
      {"entry", plan.pair && !plan.entryCityName.isEmpty()
                    ? npTr(QStringLiteral("row_entry"), {{"city", plan.entryCityName}})
                    : QString()},
      {"flag", plan.countryCode.size() == 2 ? plan.countryCode.toLower() : QString()},
      {"split", direct}};
  return {{"title", NopayCheckoutCard::tr4(QStringLiteral("yours_title"))},
          {"text", text},
          {"go", NopayCheckoutCard::tr4(QStringLiteral("yours_go"))},
          {"row", row}};
}

void NopayYoursPageState::start(QObject* engine, bool switched) {
  // A repeated call must not log the screen a second time.
  if (started_) return;
  started_ = true;
  nopayUiOf(nopayEngineOf(engine))
      .screen(NpScreen::a8, switched ? QStringLiteral("switched") : QStringLiteral("ready"));
}

void NopayYoursPageState::close(QQuickItem* page) {
  // One pop per page: a second press while the route leaves changes nothing.
  if (closed_) return;
  closed_ = true;
  NopayRoutes::pop(page, QVariant());
}

app::PageSpec nopayYoursPage(NopayEngine& engine, const NopayOrderPlan& plan, bool switched,
                             bool direct) {
  return {app::routes::pageUrl(app::routes::kNopayYours),
          {{"engine", QVariant::fromValue<QObject*>(&engine)},
           {"switched", switched},
           {"view", nopayYoursModel(plan, switched, direct)}}};
}

// The plan comes by value, so the coroutine keeps its own copy whatever the caller does with the
// original after the call.
async::Task<> openNopayAfterPayment(QQuickItem* context, NopayEngine& engine, NopayOrderPlan plan,
                                    bool switched, bool direct) {
  app::NavigatorState* nav = app::qelNavigatorKey().currentState();
  if (context == nullptr || nav == nullptr) co_return;
  auto pushed = nav->push(app::routes::kNopayYours, nopayYoursPage(engine, plan, switched, direct));
  (void)co_await std::move(pushed);
}

}  // namespace tolvan::nopay
