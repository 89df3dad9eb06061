/*
 * Runs a checkout for the trial from the first tap to the point where afterCheckout takes over.
 * keep and openTestCart claim the busy flag, settle who is signed in and capture an account scope;
 * both then enter checkout, which gathers what the test left behind and lets plan turn it into an
 * order. With an order, checkoutLoop opens the subscription page and may open it again with a
 * smaller order; without one, the order list opens instead. A Run object, shared with the page's
 * callbacks, carries the scope, the order and the count of own VPNs through these steps. After a
 * wait, requireCurrent comes before the next action, because the account may have changed
 * meanwhile.
 */
#include "app/features/nopay/checkout/nopay_keep_flow.h"

#include <QQuickWindow>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/screens/nopay_dialogs.h"
#include "app/features/nopay/screens/nopay_other_account.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/page_values.h"
#include "app/utils/app_errors.h"
#include "app/utils/link_pages.h"

namespace tolvan::nopay {

// Asked again after waits, because the page behind the QPointer can be destroyed while a coroutine
// is suspended.
bool nopayMounted(const QPointer<QQuickItem>& context);

namespace {

using services::MyAPI;
using services::ScopePtr;

// A run's account scope went stale; the entry points catch it.
struct AccountSuperseded {};

QString typeName(const std::exception_ptr& error) {
  return QString::fromStdString(app::errorTypeName(error));
}

// Keeps the part before the first underscore or hyphen: "pt_BR" and "pt-BR" both give "pt". An
// empty locale gives "en".
QString languageCode() {
  const QString locale = app::Translations::instance().locale();
  const QString code = locale.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
  return code.isEmpty() ? QStringLiteral("en") : code;
}

// Trims before measuring, so surrounding spaces do not use up the 32 characters; a text of 40
// characters keeps its first 32.
QString cut32(QString text) {
  text = text.trimmed();
  return text.size() > 32 ? text.left(32) : text;
}

}  // namespace

// What one checkout run holds; the checkout context's callbacks read and change it.
struct NopayKeepFlow::Run {
  // Replaced when a guest signs in during the run, so read it from here after a wait and do not
  // rely on an earlier copy.
  ScopePtr scope;
  // How many VPNs the account had before paying; it goes to afterCheckout as ownBefore and is
  // counted again after a sign-in.
  int own = 0;
  // The reason sent with the keep result: "ok", or "has_service" when the account already has a
  // VPN.
  QString why;
  std::optional<NopayOrderPlan> plan;
  bool shared = false;
  // True only when the carryover came from the engine's snapshot; one from the plain carryover
  // call or from the test cart leaves it false.
  bool proven = false;
  std::optional<services::NopayCarryoverSession> session;
  // Set when a guest had to sign in before an order could be built; a sign-in from the
  // subscription page leaves it false.
  bool signedInFirst = false;
  std::shared_ptr<app::NopayCheckoutContext> context;
};

NopayKeepFlow::NopayKeepFlow(NopayEngine& engine, NopayKeepHost host)
    : engine_(&engine), host_(std::move(host)) {}

// runKeep, signInForBonus and openTestCart copy this shared flag before they wait, so the value
// can still be read through the copy once the members are gone.
NopayKeepFlow::~NopayKeepFlow() {
  *alive_ = false;
}

// Falls back to the global engine when the flow's own engine has been destroyed, so the last
// events of a run still have a receiver.
NopayUiEvents& NopayKeepFlow::ui() const {
  return nopayUiOf(engine_ ? *engine_ : Nopay::engine());
}

// Change busy_ only through here, so that the flag the entry points test and the notifier others
// listen to stay equal.
void NopayKeepFlow::setBusy(bool busy) {
  busy_ = busy;
  busyNotifier_.setValue(busy);
}

// More than a test: a stale or null scope also discards the split choices waiting under it, so
// they cannot go out for the next account.
bool NopayKeepFlow::current(const ScopePtr& scope) {
  if (scope && scope->isCurrentNativeSession()) return true;
  dropSplitOf(scope);
  return false;
}

// Throws instead of returning a flag, so that a change noticed deep inside checkout unwinds
// straight to the entry point. Call it after a wait and before acting on the result.
void NopayKeepFlow::requireCurrent(const ScopePtr& scope) {
  if (!current(scope)) throw AccountSuperseded{};
}

// Compares the scopes themselves, so a choice already queued under a newer sign-in survives.
void NopayKeepFlow::dropSplitOf(const ScopePtr& scope) {
  if (pendingSplit_ && pendingSplit_->scope == scope) pendingSplit_.reset();
  if (wantedSplit_ && wantedSplit_->scope == scope) wantedSplit_.reset();
}

// Either source is enough to count as signed in: the engine's view or the API's own state. Without
// an engine the API alone decides.
bool NopayKeepFlow::guest() {
  return !(engine_ && engine_->view().signedIn) && !MyAPI::auth();
}

// Silent for runs started by openTestCart, whose entry has fromKeep false. That is why checkout,
// shared by both entry points, can call it without asking who started the run.
void NopayKeepFlow::keepResult(const QString& result, const QString& reason,
                               std::optional<QString> detail) {
  if (entry_.fromKeep) ui().keepResult(result, reason, std::move(detail));
}

void NopayKeepFlow::cartOpened(const QString& route, bool signedInFirst,
                               const std::optional<NopayOrderPlan>& plan) {
  nlohmann::ordered_json props{{"source", entry_.source.toStdString()},
                       {"route", route.toStdString()},
                       {"tab", entry_.shared ? "shared" : "personal"},
                       {"trial", entry_.trial || preferTrial_},
                       {"one_time", entry_.oneTime}};
  // Without an order the pair and city_replaced properties are left out, not sent as false.
  if (plan) {
    props["pair"] = plan->pair;
    props["city_replaced"] = plan->cityReplaced;
  }
  props["signed_in_first"] = signedInFirst;
  services::AppActionEvents::send("purchase_entry_opened", std::move(props), true);
}

// Finishes when the page is popped. With neither a test hook nor a navigator it returns an empty
// value at once, which a caller sees as a page that closed immediately.
async::Task<QVariant> NopayKeepFlow::push(QPointer<QQuickItem> context, QString route,
                                          app::PageSpec page) {
  if (NopayKeepPages::push) co_return co_await NopayKeepPages::push(context, route, page);
  app::NavigatorState* nav = app::qelNavigatorKey().currentState();
  if (!nav) co_return QVariant();
  co_return co_await nav->push(route, std::move(page));
}

// --- keep

async::Task<> NopayKeepFlow::keep(QQuickItem* contextItem, bool preferTrial,
                                  NpRegisterReason reason) {
  QPointer<QQuickItem> context = contextItem;
  if (!engine_) co_return;
  pending_.reset();
  const NopayHomeView view = engine_->view();
  ui().tap(NpTarget::keep, view.secondsLeft);
  // A second tap does not start another run. It can only raise the trial preference, never lower
  // it, and checkoutLoop reads the raised value the next time it builds a page context.
  if (busy_) {
    preferTrial_ = preferTrial_ || preferTrial;
    keepResult(QStringLiteral("refused"), QStringLiteral("busy"));
    if (nopayMounted(context)) NopaySnackbars::keepBusy(context, ui());
    co_return;
  }
  setBusy(true);
  // The trial is preferred when the caller asks for it or the price inputs allow it; without
  // prices only the caller's wish counts.
  preferTrial_ = preferTrial || (view.prices && view.prices->inputs().trialAvailable());
  // A default entry clears the source and fallback of an earlier test cart and switches keepResult
  // on again.
  entry_ = Entry{};
  co_await runKeep(context, reason);
}

async::Task<> NopayKeepFlow::runKeep(QPointer<QQuickItem> context, NpRegisterReason reason) {
  std::shared_ptr<bool> alive = alive_;
  // The handlers below only record the outcome. Reporting it touches members of the flow, which
  // has to wait for the liveness check after the try block.
  std::exception_ptr failure;
  bool superseded = false;
  try {
    ScopePtr scope = MyAPI::captureAccountRequestScope();
    QString why = QStringLiteral("ok");
    // Set once a refusal has been reported, so that the run neither reports a second result nor
    // goes on to checkout.
    bool ended = false;
    if (!guest()) {
      NopayKeepResult result = co_await engine_->keepSignedIn();
      requireCurrent(scope);
      if (result == NopayKeepResult::otherAccount) {
        if (!nopayMounted(context)) {
          keepResult(QStringLiteral("refused"), QStringLiteral("left_screen"));
          ended = true;
        } else {
          const NopayOtherAccountAction answer = co_await showNopayOtherAccount(context, *engine_);
          requireCurrent(scope);
          if (answer == NopayOtherAccountAction::dismissed || !nopayMounted(context)) {
            keepResult(QStringLiteral("refused"), QStringLiteral("other_account_dismissed"));
            ended = true;
          } else {
            ui().tap(NpTarget::sheetLogin);
            app::PageSpec login = app::routes::loginPage();
            co_await push(context, app::routes::kLogin, std::move(login));
            // The outcome is read from the API's state; what the login page returned is ignored.
            const bool signedIn = MyAPI::auth();
            ui().authResult(signedIn ? std::nullopt : std::optional(QStringLiteral("not_completed")),
                            QStringLiteral("email_login"), signedIn);
            if (!signedIn || !nopayMounted(context)) {
              keepResult(QStringLiteral("refused"), QStringLiteral("signin_not_completed"));
              ended = true;
            } else {
              // The login changed the account, so the old scope would fail the next check and end
              // the run. The new one is captured before the reload, which lets the checks notice a
              // further change during it.
              scope = MyAPI::captureAccountRequestScope();
              if (host_.resetAndReload) co_await host_.resetAndReload();
              requireCurrent(scope);
              co_await engine_->refresh(true);
              requireCurrent(scope);
              // The reload above has to come first, so that the count belongs to the new account.
              // With no VPN of its own the account repeats the keep request; with one or more, the
              // live engine is told and the result becomes hasService. A missing callback counts
              // as no VPN.
              if (!host_.ownVpnCount || host_.ownVpnCount() < 1) {
                result = co_await engine_->keepSignedIn();
                requireCurrent(scope);
              } else {
                if (NopayLiveEngine* live = nopayLiveOf(*engine_)) co_await live->ownVpnFound();
                requireCurrent(scope);
                result = NopayKeepResult::hasService;
              }
              // A second otherAccount answer ends the run with a message, so the sheet is shown at
              // most once per run.
              if (result == NopayKeepResult::otherAccount) {
                keepResult(QStringLiteral("refused"), QStringLiteral("other_account"));
                if (nopayMounted(context)) NopaySnackbars::keepFailed(context, ui());
                ended = true;
              }
            }
          }
        }
      }
      // Owning a VPN does not stop the run: the lists are reloaded and checkout still opens, with
      // "has_service" as the reported reason.
      if (!ended && result == NopayKeepResult::hasService) {
        if (host_.resetAndReload) co_await host_.resetAndReload();
        requireCurrent(scope);
        why = QStringLiteral("has_service");
      }
    }
    if (!ended) {
      if (!nopayMounted(context)) {
        keepResult(QStringLiteral("refused"), QStringLiteral("left_screen"));
      } else {
        requireCurrent(scope);
        co_await checkout(context, scope, why, reason);
      }
    }
  } catch (const AccountSuperseded&) {
    superseded = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing below may run once the flow is destroyed, since it all reads or writes members.
  if (!*alive) co_return;
  // An account change is reported as an event only; the failure message on the page is kept for
  // real errors.
  if (superseded) {
    keepResult(QStringLiteral("refused"), QStringLiteral("account_changed"));
  } else if (failure) {
    keepResult(QStringLiteral("refused"), QStringLiteral("error"), typeName(failure));
    if (nopayMounted(context)) NopaySnackbars::keepFailed(context, ui());
  }
  setBusy(false);
}

// --- sign-in

async::Task<ScopePtr> NopayKeepFlow::signIn(QPointer<QQuickItem> context, NpRegisterReason reason) {
  std::optional<NopaySigninCopy> copy;
  if (signinCopy) copy = signinCopy();
  const std::optional<NopaySigninChoice> choice =
      co_await showNopaySignin(context, *engine_, copy, reason);
  if (!choice || !nopayMounted(context)) co_return nullptr;
  // Named values: g++ 12 destroys some temporaries of a co_await expression twice.
  QString route = app::routes::kLogin;
  app::PageSpec page;
  switch (*choice) {
    case NopaySigninChoice::apple:
      page = app::routes::loginPage(QStringLiteral("apple"));
      break;
    case NopaySigninChoice::google:
      page = app::routes::loginPage(QStringLiteral("google"));
      break;
    case NopaySigninChoice::email:
      route = app::routes::kSignUp;
      page = app::routes::signUpPage();
      // A taken e-mail opens the sign-in page from the sign-up page itself.
      page.properties.insert(QStringLiteral("loginOnTaken"), true);
      break;
    case NopaySigninChoice::login:
      page = app::routes::loginPage();
      break;
  }
  co_await push(context, route, std::move(page));
  const bool signedIn = MyAPI::auth();
  ui().authResult(signedIn ? std::nullopt : std::optional(QStringLiteral("not_completed")),
                  nopayAuthMethod(*choice), signedIn);
  if (!signedIn) {
    // Remembers an unfinished sign-in for takePendingKeepReason. A bonus sign-in is not
    // remembered, and dismissing the sheet returned earlier, so it leaves the old value as it was.
    if (reason != NpRegisterReason::bonus) pending_ = reason;
    co_return nullptr;
  }
  pending_.reset();
  // Captured before the reload, so that the checks after each wait compare against the account
  // that has just signed in.
  ScopePtr scope = MyAPI::captureAccountRequestScope();
  if (host_.resetAndReload) co_await host_.resetAndReload();
  requireCurrent(scope);
  co_await engine_->refresh(true);
  requireCurrent(scope);
  // The count is read after the reload and refresh, because before them it could still describe
  // the guest's empty list.
  if (host_.ownVpnCount && host_.ownVpnCount() > 0) {
    if (NopayLiveEngine* live = nopayLiveOf(*engine_)) co_await live->ownVpnFound();
    requireCurrent(scope);
  }
  co_return scope;
}

// Signs in under the same busy flag as a checkout but opens no order afterwards. While another run
// is busy it returns without a message, and an account change ends it quietly.
async::Task<> NopayKeepFlow::signInForBonus(QQuickItem* contextItem) {
  QPointer<QQuickItem> context = contextItem;
  if (busy_ || !engine_) co_return;
  setBusy(true);
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await signIn(context, NpRegisterReason::bonus);
  } catch (const AccountSuperseded&) {
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) setBusy(false);
  // Other errors go on to the caller, but only after the busy flag is released; thrown earlier,
  // they would leave the flow refusing later runs.
  if (failure) std::rethrow_exception(failure);
}

// --- test cart

async::Task<bool> NopayKeepFlow::openTestCart(QQuickItem* contextItem, bool hasFreeVpn,
                                              bool oneTime, std::function<async::Task<>()> fallback,
                                              bool shared, QString source, bool trial,
                                              std::optional<app::TrialOffer> trialOffer) {
  QPointer<QQuickItem> context = contextItem;
  if (!engine_) co_return false;
  pending_.reset();
  if (busy_) {
    ui().error(QStringLiteral("checkout"), QStringLiteral("test_cart_busy"), source);
    if (nopayMounted(context)) NopaySnackbars::keepBusy(context, ui());
    // True although nothing was opened: the caller must not put its own fallback on top of the
    // running checkout.
    co_return true;
  }
  setBusy(true);
  std::shared_ptr<bool> alive = alive_;
  // Entries from the free VPN go to the caller's order list even when a test exists, so no test is
  // looked up for them.
  const bool freeEntry = hasFreeVpn || source == QLatin1String("free_home_strip") ||
                         source == QLatin1String("free_home_card");
  // A shared or one-time purchase never asks for the trial: trial = true together with oneTime =
  // true gives false here.
  const bool wantsTrial = !shared && (trialOffer.has_value() || trial) && !oneTime;
  bool hasTest = false;
  if (!freeEntry) {
    NopayLiveEngine* live = nopayLiveOf(*engine_);
    // An exit already known to the view or a cart held by the live engine answers the question
    // without waiting; testCart is asked only when both are missing.
    hasTest = live && (!engine_->view().exitPlace.countryCode.isEmpty() ||
                       live->heldTestCart().has_value());
    if (!hasTest) {
      const std::optional<NopayTestCart> cart = co_await engine_->testCart();
      if (!*alive) co_return true;
      hasTest = cart.has_value();
    }
  }
  if (!hasTest || freeEntry) {
    // Released before returning false, because the caller then opens its own fallback, which must
    // not find the flow busy.
    setBusy(false);
    services::AppActionEvents::send(
        "purchase_entry_opened",
        nlohmann::ordered_json{{"source", source.toStdString()},
                       {"route", "order_list"},
                       {"reason", freeEntry ? "free_entry" : "no_test"},
                       {"tab", shared ? "shared" : "personal"},
                       {"trial", wantsTrial},
                       {"one_time", oneTime && !shared}},
        true);
    co_return false;
  }
  preferTrial_ = wantsTrial;
  // The leading false is fromKeep, which silences keepResult for this run. The fallback stored
  // here replaces the host's order list if checkout finds no order or the user wants to change it.
  entry_ = Entry{false, source, wantsTrial, oneTime && !shared, shared, std::move(fallback)};
  std::exception_ptr failure;
  try {
    ScopePtr scope = MyAPI::captureAccountRequestScope();
    co_await checkout(context, scope);
  } catch (const AccountSuperseded&) {
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return true;
  if (failure) {
    ui().error(QStringLiteral("checkout"), QStringLiteral("test_cart"), typeName(failure));
    if (nopayMounted(context)) NopaySnackbars::keepFailed(context, ui());
  }
  // Drops the caller's fallback with everything it captured, and restores the defaults of a keep
  // run.
  entry_ = Entry{};
  setBusy(false);
  co_return true;
}

// --- the order

async::Task<std::optional<NopayCatalogue>> NopayKeepFlow::catalog() {
  if (!guest()) {
    auto data = co_await MyAPI::getFullPackageList();
    if (!data.data || data.data->empty()) co_return std::nullopt;
    co_return *data.data;
  }
  auto cached = MyAPI::peekCachedFullPackageList();
  if (!cached || cached->empty()) co_return std::nullopt;
  co_return cached;
}

// The view's country wins when it is usable: " de " becomes "DE". A blank or "UNKNOWN" country
// falls back to the choice stored in the cart, which may be none as well.
std::optional<CarryoverDirect> NopayKeepFlow::testDirect(const std::optional<NopayTestCart>& cart) {
  const NopayHomeView view = engine_->view();
  const QString code = view.directCountryCode.trimmed().toUpper();
  if (!code.isEmpty() && code != QLatin1String("UNKNOWN"))
    return CarryoverDirect{code, view.directRouting};
  return cart ? cart->direct : std::nullopt;
}

// Tries the pair price for a pair, then the price of one location, then the first price of the
// package, where "4.99" and "USD" give "4.99 USD". A blank text counts as missing, and the result
// is none when the package has no prices either.
std::optional<QString> NopayKeepFlow::priceShown(const NopayOrderPlan& plan) {
  const NopayHomeView view = engine_->view();
  if (view.prices) {
    const NopayPriceInputs& in = view.prices->inputs();
    std::optional<QString> text = plan.pair ? in.pairPrice() : std::nullopt;
    if (!text || text->trimmed().isEmpty()) text = in.onePrice();
    if (text && !text->trimmed().isEmpty()) return cut32(*text);
  }
  if (plan.package.pricing.empty()) return std::nullopt;
  const auto& first = plan.package.pricing.front();
  return cut32(QString::fromStdString(first.price) + QLatin1Char(' ') +
               QString::fromStdString(first.currency));
}

// Builds the order from the best source at hand: first the carryover itself, then the exit place
// matched against the catalogue. None means that the caller has to show the order list.
async::Task<std::optional<NopayOrderPlan>> NopayKeepFlow::plan(
    const QString& language, const std::optional<Carryover>& carryover, const NopayPlace& exit,
    const QString& exitCountry, const std::optional<NopayPlace>& entry,
    const std::optional<NopayTestCart>& cart) {
  std::optional<NopayCatalogue> catalogue;
  // With neither a carryover nor an exit country there is nothing to look up, so the catalogue is
  // not loaded.
  if (carryover || !exitCountry.isEmpty()) catalogue = co_await catalog();
  std::optional<NopayOrderPlan> plan;
  if (carryover && catalogue) plan = buildNopayOrder(*carryover, *catalogue);
  const auto carriedExit = carryover ? carryover->exit() : std::nullopt;
  // Also reached when a carryover exists but gave no order. City and country name are chosen
  // separately, each from the carried exit if filled there, otherwise from the exit place.
  if (!plan && catalogue) {
    const bool fromCarryover = carriedExit && !carriedExit->countryName.isEmpty();
    const QString countryName = fromCarryover ? carriedExit->countryName : exit.countryName;
    const QString cityName = carriedExit && !carriedExit->cityName.isEmpty()
                                 ? carriedExit->cityName
                                 : exit.cityName;
    const std::optional<CarryoverDirect> direct =
        carryover && carryover->direct ? carryover->direct : testDirect(cart);
    plan = buildNopayOrderFromExit(*catalogue, cityName, exitCountry, countryName, language, direct);
    // The single order found above is the base for the pair, so the entry is looked at only once
    // the exit has an order.
    if (plan && entry && !entry->countryCode.isEmpty())
      plan = buildNopayPairFromPlaces(*catalogue, entry->cityName, entry->countryCode,
                                      entry->countryName, *plan, language);
    // Sent even when the fallback succeeded; the detail tells how far it got: no order, the tested
    // city, or another city in the same country.
    ui().error(QStringLiteral("checkout"), QStringLiteral("carryover_missing"),
               !plan                ? QStringLiteral("order_list")
               : plan->cityReplaced ? QStringLiteral("from_exit_country")
                                    : QStringLiteral("from_exit"));
  } else if (!plan) {
    ui().error(QStringLiteral("checkout"), QStringLiteral("carryover_missing"),
               exitCountry.isEmpty() ? QStringLiteral("order_list")
                                     : QStringLiteral("catalog_unavailable"));
  }
  co_return plan;
}

// Collects carryover, cart and places, builds the order and opens the matching page. It may
// replace the run's scope when a guest signs in on the way. The caller must hold the busy flag and
// catch AccountSuperseded.
async::Task<> NopayKeepFlow::checkout(QPointer<QQuickItem> context, ScopePtr scopeIn, QString why,
                                      NpRegisterReason reason) {
  requireCurrent(scopeIn);
  scope_ = scopeIn;
  auto run = std::make_shared<Run>();
  run->scope = scopeIn;
  run->why = why;
  const QString language = languageCode();
  run->own = host_.ownVpnCount ? host_.ownVpnCount() : 0;

  // The test's carryover, proven for this device where the engine can.
  std::optional<NopayCarryoverSnapshot> snapshot;
  QString snapshotError;
  try {
    snapshot = co_await engine_->carryoverSnapshot();
  } catch (const AccountSuperseded&) {
    // Must stand before the general handler, which would otherwise record an account change as a
    // snapshot error and let the run continue.
    throw;
  } catch (...) {
    snapshotError = typeName(std::current_exception());
  }
  requireCurrent(run->scope);
  bool unproven = false;
  if (!snapshot) {
    ui().error(QStringLiteral("checkout"), QStringLiteral("carryover_unproven"),
               snapshotError.isEmpty() ? QStringLiteral("snapshot") : snapshotError);
    std::optional<Carryover> fallback;
    try {
      fallback = co_await engine_->carryover();
    } catch (...) {
      const QString name = typeName(std::current_exception());
      // An account change can be what made the call fail, so it is checked first and then reported
      // as such, not as an unavailable carryover.
      requireCurrent(run->scope);
      keepResult(QStringLiteral("refused"), QStringLiteral("carryover_unavailable"), name);
      if (nopayMounted(context)) NopaySnackbars::keepFailed(context, ui());
      co_return;
    }
    requireCurrent(run->scope);
    // The substitute has no session and is marked unproven, so splits sent later in this run do
    // not claim a proof.
    snapshot = NopayCarryoverSnapshot{fallback, std::nullopt};
    unproven = true;
  }
  std::optional<NopayTestCart> cart = co_await engine_->testCart();
  requireCurrent(run->scope);

  std::optional<Carryover> carryover;
  NopayPlace exit;
  std::optional<NopayPlace> entry;
  QString exitCountry;
  // Works out the carryover, the places and the proof again from the snapshot, cart and view as
  // they stand now. It runs a second time after a guest's sign-in, because all three can differ
  // then.
  const auto derive = [&] {
    carryover = snapshot->carryover;
    bool fromCart = false;
    // The cart's carryover only fills a gap left by the snapshot and makes the run unproven.
    if (!carryover && cart && cart->carryover) {
      carryover = cart->carryover;
      fromCart = true;
    }
    run->session = snapshot->session;
    run->proven = carryover.has_value() && !unproven && !fromCart;
    const NopayHomeView view = engine_->view();
    NopayLiveEngine* live = nopayLiveOf(*engine_);
    const std::optional<NopayTestCart> held =
        live ? live->heldTestCart() : std::optional<NopayTestCart>();
    // The view is the most current source, then the cart the live engine holds, then the fetched
    // cart. Otherwise the place is reset, so that nothing stays from an earlier call.
    if (!view.exitPlace.countryCode.isEmpty())
      exit = view.exitPlace;
    else if (held)
      exit = held->exit;
    else if (cart)
      exit = cart->exit;
    else
      exit = NopayPlace{};
    // A view that names an exit also decides the entry: if it is not a pair there is none, even
    // when an older cart still has one.
    if (!view.exitPlace.countryCode.isEmpty())
      entry = view.isPair() ? view.entryPlace : std::nullopt;
    else
      entry = cart ? cart->entry : std::nullopt;
    const auto carriedExit = carryover ? carryover->exit() : std::nullopt;
    // The carried exit's country outranks the chosen place, so it can be set while the place
    // itself is empty.
    exitCountry = carriedExit && !carriedExit->country.isEmpty() ? carriedExit->country
                                                                  : exit.countryCode;
  };
  derive();
  run->plan = co_await plan(language, carryover, exit, exitCountry, entry, cart);
  requireCurrent(run->scope);
  if (!nopayMounted(context)) {
    keepResult(QStringLiteral("refused"), QStringLiteral("left_screen"));
    co_return;
  }

  if (!run->plan && guest()) {
    // Without a plan a guest signs in first: the catalogue comes with the account.
    const ScopePtr signedIn = co_await signIn(context, reason);
    if (!signedIn) {
      keepResult(QStringLiteral("refused"), QStringLiteral("signin_not_completed"));
      co_return;
    }
    requireCurrent(signedIn);
    // The run and the flow each keep the scope; both must move to the new account, or the next
    // check on the old one would end the run.
    run->scope = scope_ = signedIn;
    run->own = host_.ownVpnCount ? host_.ownVpnCount() : 0;
    if (run->own > 0) run->why = QStringLiteral("has_service");
    if (!carryover) {
      try {
        // Asked again because the account may now supply what the guest lacked. A failure or an
        // empty answer keeps the earlier snapshot and its unproven mark.
        if (auto fresh = co_await engine_->carryoverSnapshot()) {
          snapshot = fresh;
          unproven = false;
        }
      } catch (...) {
      }
      requireCurrent(run->scope);
    }
    if (!cart || !carryover) {
      cart = co_await engine_->testCart();
      requireCurrent(run->scope);
    }
    derive();
    if (!nopayMounted(context)) {
      keepResult(QStringLiteral("refused"), QStringLiteral("left_screen"));
      co_return;
    }
    run->plan = co_await plan(language, carryover, exit, exitCountry, entry, cart);
    requireCurrent(run->scope);
    if (!nopayMounted(context)) {
      keepResult(QStringLiteral("refused"), QStringLiteral("left_screen"));
      co_return;
    }
    run->signedInFirst = true;
  }

  // No order could be built, so the user picks one: from the entry's own fallback if it has one,
  // otherwise from the host's list. afterCheckout then gets no plan.
  if (!run->plan) {
    checkoutOpened_ = true;
    keepResult(QStringLiteral("order_list"), run->why);
    cartOpened(QStringLiteral("order_list"), run->signedInFirst, std::nullopt);
    const NopayHomeView view = engine_->view();
    ui().checkoutShown(QStringLiteral("single"), QStringLiteral("external"),
                       view.prices ? std::optional(wireWord(view.prices->inputs().hint.route))
                                   : std::nullopt,
                       1);
    std::function<async::Task<>()> orderList = entry_.fallback ? entry_.fallback : host_.addNewServer;
    co_await bridged(std::move(orderList));
    requireCurrent(run->scope);
    const std::optional<NopayOrderPlan> none;
    if (nopayMounted(context)) co_await afterCheckout(context, none, run->scope, run->own, false);
    co_return;
  }
  checkoutOpened_ = true;
  keepResult(QStringLiteral("checkout"), run->why);
  run->shared = entry_.shared;
  // A shared purchase covers the exit alone, so a pair is reduced to its single order. This comes
  // before cartOpened, so that the event describes the order really shown.
  if (run->shared && run->plan->singleFallback) run->plan = *run->plan->singleFallback;
  cartOpened(QStringLiteral("test_cart"), run->signedInFirst, run->plan);
  co_await checkoutLoop(context, run, reason);
}

// Each round opens the subscription page once for the run's current order. Choosing the exit alone
// swaps in the single order and starts another round; the other outcomes end the loop.
async::Task<> NopayKeepFlow::checkoutLoop(QPointer<QQuickItem> context, std::shared_ptr<Run> run,
                                          NpRegisterReason reason) {
  std::weak_ptr<bool> alive = alive_;
  for (;;) {
    requireCurrent(run->scope);
    if (!nopayMounted(context)) co_return;
    // A copy, because the cases below replace run->plan with this plan's own singleFallback, and
    // because it must still name the order that was shown after the page closes.
    const NopayOrderPlan plan = *run->plan;
    const bool direct = plan.direct && plan.direct->on;
    auto ctx = std::make_shared<app::NopayCheckoutContext>();
    ctx->plan = plan;
    ctx->pair = plan.pair;
    if (plan.pair && plan.singleFallback) ctx->sharedExitPackage = plan.singleFallback->package;
    ctx->engine = engine_;
    ctx->shared = run->shared;
    ctx->preferTrial = preferTrial_;
    ctx->oneTime = entry_.oneTime;
    ctx->homeDirect.setValue(direct);
    {
      const NopayHomeView view = engine_->view();
      ctx->view.country = view.exitPlace.countryCode;
      if (view.prices) ctx->view.trialAvailable = view.prices->inputs().trialAvailable();
    }
    std::weak_ptr<app::NopayCheckoutContext> weakCtx = ctx;
    // Called when the home-direct choice changes on the page. The split is detached, so the page
    // does not wait for it. A guest has no account to send it for; the sign-in callback sends the
    // choice later.
    ctx->onHomeDirect = [this, alive, run](bool value) {
      if (!alive.lock() || guest() || !run->plan) return;
      async::detach(split(*run->plan, value, run->scope, run->proven, run->session));
    };
    // Someone already signed in gets the run's scope at once. A guest goes through the sheet, and
    // null tells the page that paying cannot go on.
    ctx->signIn = [this, alive, run, weakCtx, reason](QQuickItem* page) -> async::Task<ScopePtr> {
      if (!alive.lock()) co_return nullptr;
      if (!guest()) co_return run->scope;
      const QPointer<QQuickItem> pageItem(page);
      ScopePtr fresh = co_await signIn(pageItem, reason);
      if (!fresh || !alive.lock()) co_return nullptr;
      requireCurrent(fresh);
      // The loop checks run->scope when the page closes; with the guest's old scope it would treat
      // this very sign-in as an account change.
      run->scope = scope_ = fresh;
      run->own = host_.ownVpnCount ? host_.ownVpnCount() : 0;
      if (run->own > 0) run->why = QStringLiteral("has_service");
      // Sends the choice the guest made while there was no account to store it under; if the
      // page's context is gone, it counts as off.
      if (run->plan && run->plan->direct) {
        const auto c = weakCtx.lock();
        async::detach(split(*run->plan, c ? c->homeDirect.value() : false, fresh, run->proven,
                            run->session));
      }
      co_return fresh;
    };
    run->context = ctx;
    // A signed-in user's starting choice goes out before the page opens, so it is known even if
    // the switch is not touched.
    if (plan.direct && !guest())
      async::detach(split(plan, direct, run->scope, run->proven, run->session));
    ui().screen(NpScreen::a7, plan.pair ? QStringLiteral("pair") : QStringLiteral("single"));
    const NopayHomeView view = engine_->view();
    ui().checkoutShown(plan.pair ? QStringLiteral("pair") : QStringLiteral("single"),
                       QStringLiteral("external"),
                       view.prices ? std::optional(wireWord(view.prices->inputs().hint.route))
                                   : std::nullopt,
                       plan.locationCount, priceShown(plan));
    std::function<async::Task<>()> open = [this, context, run]() {
      return openSubscription(context, run);
    };
    co_await bridged(std::move(open));
    if (!alive.lock()) co_return;
    requireCurrent(run->scope);
    ui().checkoutStep(QStringLiteral("returned"));
    if (NopayLiveEngine* live = nopayLiveOf(*engine_)) live->holdChecksAfterResume();
    if (!nopayMounted(context)) co_return;
    // Read after the page has closed, so it is the last choice made there and not the value the
    // round started with.
    const bool homeDirect = ctx->homeDirect.value();
    switch (ctx->action) {
      // Without a single order to fall back on, break leaves only the switch, and the run goes on
      // to afterCheckout with the order that was shown.
      case app::NopayCheckoutAction::exitOnly:
        if (plan.singleFallback) {
          run->plan = *plan.singleFallback;
          continue;
        }
        break;
      case app::NopayCheckoutAction::sharedExitOnly:
        if (plan.singleFallback) {
          run->plan = *plan.singleFallback;
          // Stays set for the following rounds, so that the reopened page starts on the shared
          // tab.
          run->shared = true;
          continue;
        }
        break;
      case app::NopayCheckoutAction::change: {
        if (guest()) {
          const ScopePtr fresh = co_await signIn(context, reason);
          if (!fresh) co_return;
          requireCurrent(fresh);
          run->scope = scope_ = fresh;
          // Counted again for the new account; the guest's count would make VPNs the account
          // already had look new.
          run->own = host_.ownVpnCount ? host_.ownVpnCount() : 0;
          if (!nopayMounted(context)) co_return;
        }
        std::function<async::Task<>()> orderList =
            entry_.fallback ? entry_.fallback : host_.addNewServer;
        co_await bridged(std::move(orderList));
        requireCurrent(run->scope);
        const std::optional<NopayOrderPlan> none;
        if (nopayMounted(context))
          co_await afterCheckout(context, none, run->scope, run->own, homeDirect);
        co_return;
      }
      // Ends without afterCheckout, since a free connection leaves no purchase to hand over.
      case app::NopayCheckoutAction::freeConnected:
        ui().checkoutStep(QStringLiteral("free_connected"));
        ui().checkoutResult(QStringLiteral("returned"), QStringLiteral("external"));
        co_return;
      case app::NopayCheckoutAction::none:
        break;
    }
    const std::optional<NopayOrderPlan> bought = plan;
    co_await afterCheckout(context, bought, run->scope, run->own, homeDirect);
    co_return;
  }
}

// Waits until the subscription page is popped. The properties are filled from the order before
// that wait, so the page keeps its values even if the run changes later.
async::Task<> NopayKeepFlow::openSubscription(QPointer<QQuickItem> context,
                                              std::shared_ptr<Run> run) {
  const NopayOrderPlan& plan = *run->plan;
  QVariantList locations;
  for (const auto& slot : plan.routes)
    locations.append(
        QVariantMap{{"cityId", slot.cityId.value_or(QString())}, {"groupId", slot.groupId}});
  const ScopePtr scope = run->scope;
  QVariantMap props{{"accountScope", QVariant::fromValue(scope)},
                    {"packageId", QString::fromStdString(plan.package.id)},
                    {"groupId", plan.groupId},
                    {"cityId", plan.cityId},
                    {"locations", locations},
                    {"selectedRoute", QVariantList()},
                    {"initialHomeDirect", false},
                    {"initialSharedTab", run->shared},
                    {"preferTrial", preferTrial_},
                    {"nopayCheckout", QVariant::fromValue(run->context)}};
  // Passed for two or more locations only; an order for one leaves the property out.
  if (plan.locationCount >= 2) props.insert(QStringLiteral("quantity"), plan.locationCount);
  openCheckout_ = run->context;
  app::PageSpec page{app::routes::pageUrl(app::routes::kSubscription), props};
  co_await push(context, app::routes::kSubscription, std::move(page));
}

// Connects the checkout's step events to this flow while the action runs. The bridge is static and
// has a single handler, so this relies on the busy flag keeping runs apart.
async::Task<> NopayKeepFlow::bridged(std::function<async::Task<>()> action) {
  NopayUiEvents* events = &ui();
  NopayCheckoutBridge::onStep = [events](const QString& step, std::optional<QString> method,
                                         std::optional<std::int64_t> invoiceId) {
    events->checkoutStep(step, std::move(method), invoiceId);
  };
  // Both marks are cleared first, so that a choice made in an earlier checkout is not taken for
  // one made in this.
  NopayCheckoutBridge::trialChosen = false;
  NopayCheckoutBridge::oneTime = false;
  std::exception_ptr failure;
  try {
    if (action) co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  // Removed on success and on failure alike, before the error is passed on; otherwise later steps
  // would still be sent to this run's event receiver.
  NopayCheckoutBridge::onStep = nullptr;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tolvan::nopay
