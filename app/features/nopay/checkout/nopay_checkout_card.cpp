/*
 * Makes the checkout context that the page and its card share, and turns it, together with the
 * engine's view, into the map the card draws. The card state listens to the context's direct
 * switch and to the engine, and rebuilds the whole map on a change of either. Choices travel back
 * through the same context: an action is written first and the route popped after it. Giving up
 * the entry of a pair is confirmed in a dialog before that.
 */
#include "app/features/nopay/checkout/nopay_checkout_card.h"

#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/country_names.h"
#include "app/localization/translations.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

// Works only for a context owned by a shared_ptr; otherwise the lock yields null and the map is
// empty. The const is cast away because the card writes its choices into the context.
QVariantMap NopayCheckoutContext::card(bool currencyNote) const {
  // The card shares the context, so it outlives neither the page nor the card.
  auto self = std::const_pointer_cast<NopayCheckoutContext>(weak_from_this().lock());
  if (!self) return {};
  return {{"checkout", QVariant::fromValue(NopayCheckoutContextPtr(std::move(self)))},
          {"currencyNote", currencyNote}};
}

NopayCheckoutContextPtr makeNopayCheckoutContext(nopay::NopayOrderPlan plan,
                                                 nopay::NopayEngine* engine, bool shared,
                                                 bool preferTrial, bool oneTime) {
  auto context = std::make_shared<NopayCheckoutContext>();
  // The pair flag and the direct choice are read here because the plan is moved away just below.
  context->pair = plan.pair;
  context->homeDirect.setValue(plan.direct && plan.direct->on);
  context->plan = std::move(plan);
  context->engine = engine;
  context->shared = shared;
  context->preferTrial = preferTrial;
  context->oneTime = oneTime;
  if (engine) {
    // A snapshot: the country and trialAvailable are copied once and do not follow later changes
    // of the engine.
    const nopay::NopayHomeView view = engine->view();
    context->view.country = view.exitPlace.countryName;
    if (view.prices) context->view.trialAvailable = view.prices->inputs().trialAvailable();
  }
  return context;
}

}  // namespace tolvan::app

namespace tolvan::nopay {

namespace {

QString lowerFlag(const QString& code) {
  return code.size() == 2 ? code.toLower() : QString();
}

}  // namespace

QString NopayCheckoutCard::tr4(const QString& key, const QVariantMap& args) {
  static const QString prefix = QStringLiteral("nopay.a4.");
  return app::tr(prefix + key, args);
}

QString NopayCheckoutCard::directCountryName(const app::NopayCheckoutContext& checkout,
                                             const NopayHomeView& view) {
  if (!view.directCountryName.isEmpty()) return view.directCountryName;
  const QString code = checkout.plan.direct ? checkout.plan.direct->country : QString();
  // The empty name makes model hide the direct switch.
  if (code.isEmpty()) return {};
  const std::string c = code.toStdString();
  const std::string lang = app::Translations::instance().locale().toStdString();
  const auto name =
      localization::countryNameForCode(std::string_view(c), lang.empty() ? "en" : lang);
  return name ? QString::fromStdString(*name) : code;
}

// A view without quiz answers counts as not chosen.
bool NopayCheckoutCard::chosen(const NopayHomeView& view) {
  return view.bc && view.bc->answers && view.bc->answers->entry == NopayQuizEntry::yes;
}

QVariantMap NopayCheckoutCard::model(const app::NopayCheckoutContext& checkout,
                                     const NopayHomeView& view, bool currencyNote) {
  const NopayOrderPlan& plan = checkout.plan;
  // The switch's current state is in homeDirect; plan.direct->on stays at the choice the checkout
  // began with.
  const bool directOn = checkout.homeDirect.value();
  QVariantMap row{
      {"title", plan.countryName.isEmpty() ? view.exitPlace.countryName : plan.countryName},
      {"city", plan.cityName},
      {"entry", plan.pair && !plan.entryCityName.isEmpty()
                    ? npTr(QStringLiteral("row_entry"), {{"city", plan.entryCityName}})
                    : QString()},
      {"flag", lowerFlag(plan.countryCode)},
      {"until", view.localEnd
                    ? npTr(QStringLiteral("row_until"), {{"time", npClock(*view.localEnd)}})
                    : QString()},
      {"split", directOn}};
  const QString direct = directCountryName(checkout, view);
  // The flag and text are filled even when there is nothing to switch, so the card has to go by
  // directShown.
  const QString directCode = plan.direct ? plan.direct->country : QString();
  QVariantMap m{{"fromTest", tr4(QStringLiteral("from_test"))},
                {"changeLabel", tr4(QStringLiteral("change"))},
                {"row", row},
                {"directShown", plan.direct.has_value() && !direct.isEmpty()},
                {"directFlag", lowerFlag(directCode)},
                {"directText", app::tr(directOn ? QStringLiteral("best_location_home_note")
                                                : QStringLiteral("best_location_home_note_off"),
                                       {{"country", direct}})},
                {"directOn", directOn},
                {"pairShown", plan.pair},
                {"currencyNote", currencyNote},
                {"currencyText", app::tr(QStringLiteral("nopay.a1.price_currency_note"))}};
  // The keys inside this block exist only for a pair, so a reader must look at pairShown first.
  if (plan.pair) {
    const std::optional<QString> one =
        view.prices ? view.prices->inputs().onePrice() : std::nullopt;
    const std::optional<QString> pair =
        view.prices ? view.prices->inputs().pairPrice() : std::nullopt;
    // The wording with prices needs both of them. If either is missing, a user who chose an entry
    // gets the plain wording too.
    const bool chosenShown = chosen(view) && one && pair;
    m.insert("chosenShown", chosenShown);
    if (chosenShown) {
      m.insert("chosenText",
               tr4(QStringLiteral("pair_two_chosen"), {{"pair", *pair}, {"one", *one}}));
      m.insert("exitOnlyLabel", tr4(QStringLiteral("only_one_chosen"), {{"price", *one}}));
    } else {
      m.insert("pairText", tr4(view.entryAtHome ? QStringLiteral("pair_two")
                                                : QStringLiteral("pair_two_near")));
      m.insert("exitOnlyLabel", tr4(QStringLiteral("only_one")));
    }
  }
  return m;
}

// The context may outlive the card, and the listener holds a bare this, so it must be taken out
// here. The connection to the engine ends with this object by itself.
NopayCheckoutCardState::~NopayCheckoutCardState() {
  if (checkout_ && listener_) checkout_->homeDirect.removeListener(*listener_);
}

void NopayCheckoutCardState::start(QQuickItem* card, const QVariant& checkout) {
  // Once a context is held, further calls are ignored, so the listener is added only once. A null
  // context is not kept, and a later call can still supply one.
  if (checkout_ || !checkout.canConvert<app::NopayCheckoutContextPtr>()) return;
  checkout_ = checkout.value<app::NopayCheckoutContextPtr>();
  if (!checkout_) return;
  card_ = card;
  listener_ = checkout_->homeDirect.addListener([this](const bool&) { rebuild(); });
  if (checkout_->engine)
    connect(checkout_->engine.data(), &NopayEngine::changed, this,
            &NopayCheckoutCardState::rebuild);
  rebuild();
}

void NopayCheckoutCardState::setCurrencyNote(bool on) {
  // Setting the same value again emits nothing, so a binding that writes it back causes no further
  // rebuild.
  if (on == currencyNote_) return;
  currencyNote_ = on;
  rebuild();
}

// Replaces the whole map, since the texts depend on the switch, the prices and the note together.
// Without a context the view stays as it is, but a note set before start is remembered and used by
// its first rebuild.
void NopayCheckoutCardState::rebuild() {
  if (!checkout_) {
    Q_EMIT changed();
    return;
  }
  const NopayHomeView view =
      checkout_->engine ? checkout_->engine->view() : NopayHomeView::hidden();
  view_ = NopayCheckoutCard::model(*checkout_, view, currencyNote_);
  Q_EMIT changed();
}

void NopayCheckoutCardState::change() {
  if (!checkout_) return;
  // Set before the pop, so that whoever waits for the route finds the action in place.
  checkout_->action = app::NopayCheckoutAction::change;
  NopayRoutes::pop(card_.data(), QVariant());
}

void NopayCheckoutCardState::setDirect(bool on) {
  // An unchanged value stops here, so a choice is neither logged nor reported twice.
  if (!checkout_ || !checkout_->plan.direct || on == checkout_->homeDirect.value()) return;
  // The local copy keeps the context alive through the listeners and the callback, and nothing
  // below needs this object any more.
  app::NopayCheckoutContextPtr checkout = checkout_;
  checkout->homeDirect.setValue(on);
  if (checkout->engine)
    nopayUiOf(*checkout->engine)
        .ruDirect(checkout->plan.direct->country, on, QStringLiteral("checkout"));
  if (checkout->onHomeDirect) checkout->onHomeDirect(on);
}

void NopayCheckoutCardState::exitOnly() {
  // asking_ blocks a second dialog while the first one is open.
  if (!checkout_ || !checkout_->plan.pair || asking_) return;
  async::detach(askExitOnly());
}

async::Task<> NopayCheckoutCardState::askExitOnly() {
  asking_ = true;
  // The card may be destroyed while the dialog is open. The guard detects that, and the local
  // checkout keeps the context alive on its own.
  QPointer<NopayCheckoutCardState> self(this);
  app::NopayCheckoutContextPtr checkout = checkout_;
  const NopayHomeView view = checkout->engine ? checkout->engine->view() : NopayHomeView::hidden();
  QString text;
  if (NopayCheckoutCard::chosen(view)) {
    const std::optional<QString> one =
        view.prices ? view.prices->inputs().onePrice() : std::nullopt;
    text = NopayCheckoutCard::tr4(QStringLiteral("only_one_warning_chosen"),
                                  {{"price", one.value_or(QString())}});
  } else {
    text = NopayCheckoutCard::tr4(view.entryAtHome ? QStringLiteral("only_one_warning")
                                                   : QStringLiteral("only_one_warning_near"));
  }
  const auto button = [](const QString& label, const QString& key, bool result, bool filled) {
    return QVariantMap{{"label", label},
                       {"key", key},
                       {"result", result},
                       {"filled", filled},
                       {"action", QString()}};
  };
  // Stays empty when the dialog ends without an answer, which counts as keeping both locations.
  std::optional<bool> answer;
  try {
    auto shown = app::showKitDialog(
        card_.data(), QStringLiteral("nopay/NopayDialog.qml"),
        {{"dialogKey", "nopay-checkout-exit-only-dialog"},
         {"title", NopayCheckoutCard::tr4(QStringLiteral("only_one"))},
         {"text", text},
         {"buttons", QVariantList{button(NopayCheckoutCard::tr4(QStringLiteral("keep_two")),
                                         "nopay-checkout-exit-only-keep", false, false),
                                  button(NopayCheckoutCard::tr4(QStringLiteral("take_one")),
                                         "nopay-checkout-exit-only-confirm", true, true)}}});
    answer = co_await std::move(shown);
  } catch (const std::exception&) {
    // A dialog that fails is treated like one closed without an answer, so the pair is kept.
    answer.reset();
  }
  // Must come before any member is touched after the wait. asking_ is then cleared for both
  // answers, so a user who kept two can press again.
  if (!self) co_return;
  asking_ = false;
  if (!answer.value_or(false) || !card_) co_return;
  // The plan itself remains a pair; only the action tells that the exit alone was chosen.
  checkout->action = app::NopayCheckoutAction::exitOnly;
  NopayRoutes::pop(card_.data(), QVariant());
}

}  // namespace tolvan::nopay
