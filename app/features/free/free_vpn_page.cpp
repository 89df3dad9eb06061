/*
 * Drives the free VPN page: it loads the tier's records into form_, applies edits to it, connects,
 * disconnects or deletes, and hands the result to the UI as maps. start() must run first, since it
 * sets the ports, the account scope and the app lifecycle listener before load(). Changes to the
 * state are announced through changed(), and the view methods compute their maps afresh from
 * form_, problem_, notice_ and busy_. The page or its account can go away during any wait, so the
 * coroutines keep their own copy of life_ and test it before touching members again. A connect
 * refused because the server's configuration changed passes through followServer, which adopts
 * that configuration and connects once more.
 */
#include "app/features/free/free_vpn_page.h"

#include <QCoreApplication>
#include <QTimer>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/free/free_views.h"
#include "app/features/links/free_personal_offer.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/services/app_lifecycle.h"
#include "app/services/free_analytics.h"
#include "app/services/free_pair_fallback.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix_attempt_facts.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/free/free_texts.h"

namespace tolvan::app {

using services::FreeAnalytics;
using services::FreeConnectOutcome;
using services::FreePairFallback;
using services::FreeVpnConnection;
using services::FreeVpnError;
using services::MyAPI;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Runs `step` on the event loop's next turn, after the page that asked returned.
void later(std::function<void()> step) {
  // The timer is tied to the application object and not to the page, so the step still runs after
  // the page that asked for it has been destroyed.
  QTimer::singleShot(0, QCoreApplication::instance(), std::move(step));
}

async::Task<services::DataOrFailure<http::Json>> freeCall(const char* action, services::ScopePtr scope,
                                                 services::Guard stillWanted) {
  return MyAPI::freeVpnRequest(QString::fromLatin1(action), std::move(scope),
                               std::move(stillWanted));
}

async::Task<http::Json> presetsCall(services::ScopePtr scope, services::Guard stillWanted) {
  return MyAPI::locationSplitRequest(QStringLiteral("/presets"), std::move(scope),
                                     std::move(stillWanted));
}

// Missing capabilities and missing limits both become "no limits", the one empty case the view
// builders have to handle.
FreeLimits limitsOf(const std::optional<models::FreeVpnCapabilities>& caps) {
  if (!caps || !caps->limits) return std::nullopt;
  return caps->limitsJson();
}

// Opens a page over the navigator and waits for it; a failure to open is logged.
async::Task<QVariant> pushPage(QString route, const PageSpec& specRef) {
  // The navigator takes the spec by move, so it gets a copy and the caller's object stays as it
  // was.
  PageSpec spec = specRef;
  NavigatorState* nav = qelNavigator();
  // A missing navigator gives the same invalid QVariant as a page that failed to open, so callers
  // check only the type of the answer.
  if (nav == nullptr) co_return QVariant();
  try {
    auto pushed = MyNavigator::pushToRight(nav, route, std::move(spec));
    co_return co_await std::move(pushed);
  } catch (const std::exception& e) {
    qWarning("[FREE] %s not opened: %s", qPrintable(route), e.what());
  }
  co_return QVariant();
}

async::Task<bool> defaultSignIn() {
  auto pushed = pushPage(routes::kLogin, routes::loginPage());
  const QVariant answer = co_await std::move(pushed);
  // The login page's answer alone is not enough: it must be a bool, be true, and the API must
  // really hold a signed-in session. Leaving the page with no result therefore counts as not
  // signed in.
  co_return answer.typeId() == QMetaType::Bool && answer.toBool() && MyAPI::auth();
}

}  // namespace

FreeVpnPageState::FreeVpnPageState(QObject* parent) : QObject(parent) {}

FreeVpnPageState::~FreeVpnPageState() { removed(); }

// Runs from the destructor and may also have run earlier. A second call changes nothing, as the
// flag is already false and the listener id is already -1.
void FreeVpnPageState::removed() {
  *life_ = false;
  // The listener holds a bare pointer to this object, so it has to be taken off before the object
  // goes.
  if (lifecycleListener_ >= 0) {
    services::AppLifecycle::instance().state().removeListener(lifecycleListener_);
    lifecycleListener_ = -1;
  }
}

void FreeVpnPageState::setPlacement(const QString& placement) {
  if (placement_ == placement) return;
  placement_ = placement;
  Q_EMIT changed();
}

void FreeVpnPageState::start(QQuickItem* context) {
  context_ = context;
  // The dialogs can be asked for long after start(), when the item may be destroyed; QPointer then
  // reads as null instead of dangling.
  QPointer<QQuickItem> item = context;
  Ports ports;
  ports.signIn = [] { return defaultSignIn(); };
  // A coroutine lambda's captures live in the lambda object held by ports_, not in the coroutine.
  // `item` is therefore read before the wait only, as the page and its ports may be gone when the
  // dialog closes.
  ports.preOffer = [item](QVariantMap view) -> async::Task<QString> {
    const QString file =
        appQmlUrl(QStringLiteral("features/free/FreePreConnectOfferDialog.qml")).toString();
    QVariantMap props{{"view", view}};
    auto shown = showKitDialogForResult(item.data(), file, std::move(props));
    const QVariant answer = co_await std::move(shown);
    // Closing the dialog without a choice gives an empty string, which connect_ treats as "do not
    // connect".
    co_return answer.typeId() == QMetaType::QString ? answer.toString() : QString();
  };
  ports.confirmDelete = [item]() -> async::Task<bool> {
    ConfirmDialogOptions options;
    options.danger = true;
    options.cancelText = app::tr(QStringLiteral("free_delete_cancel"));
    auto asking = showAppConfirmDialog(item.data(), app::tr(QStringLiteral("free_delete_body")),
                                       QStringLiteral("free-vpn-delete-confirm"),
                                       app::tr(QStringLiteral("free_delete_confirm")),
                                       app::tr(QStringLiteral("free_delete_title")), options);
    const std::optional<bool> answer = co_await std::move(asking);
    // A dialog closed without an answer counts as a refusal, so nothing is deleted.
    co_return answer.value_or(false);
  };
  ports.canPop = [] {
    NavigatorState* nav = qelNavigator();
    return nav && nav->canPop();
  };
  ports.pop = [](QVariant result) {
    // The pop is put off to the next turn because it removes the page whose code is still running,
    // and the navigator is looked up again at that time.
    later([result] {
      if (NavigatorState* nav = qelNavigator()) nav->pop(result);
    });
  };
  // Copied now because the callback below runs after this page may be gone. A later setPlacement()
  // does not reach it.
  const QString placement = placement_;
  ports.replaceWithFreshPage = [placement] {
    later([placement] {
      NavigatorState* nav = qelNavigator();
      if (nav == nullptr) return;
      // The old page is popped before the new one is pushed, so the fresh page takes its place
      // instead of stacking on top. When nothing lies below, the pop is skipped and the new page
      // goes over the old one.
      if (nav->canPop()) nav->pop();
      async::detach(pushPage(routes::kFreeVpn, routes::freeVpnPage(placement)));
    });
  };
  ports.openPurchase = [](PurchaseEntry entry, QString source) -> async::Task<> {
    auto opening = openPurchaseEntry(qelNavigator(), std::move(entry), std::move(source));
    co_await std::move(opening);
  };
  ports.openChangeLocation = [] {
    routes::ChangeLocationInputs in;
    // The scope is captured at the moment of the click, so the location page works for the account
    // signed in then.
    in.scope = QVariant::fromValue(MyAPI::captureAccountRequestScope());
    async::detach(pushPage(routes::kAddNewServer,
                           routes::changeLocationPage(routes::kAddNewServer, in)));
  };
  ports.upsellForRoute = [](models::FreeUpsell upsell) {
    return app::upsellForRoute(std::move(upsell));
  };
  start(std::move(ports));
}

void FreeVpnPageState::start(Ports ports) {
  // Only the first call counts. A second one would add another lifecycle listener, and the id of
  // the first would be lost and never removed.
  if (started_) return;
  started_ = true;
  ports_ = std::move(ports);
  // Captured once for the life of the page. After a change of account current() turns false, and
  // answers meant for the earlier account are dropped.
  scope_ = MyAPI::captureAccountRequestScope();
  track("free_page_view");
  auto life = life_;
  // The listener checks its own copy of the life flag before it calls through `this`; the order of
  // the two tests in the condition matters for that.
  lifecycleListener_ = services::AppLifecycle::instance().state().addListener(
      [this, life](const std::string& state) {
        if (*life && state == "resumed") resumed();
      });
  async::detach(load());
}

bool FreeVpnPageState::current() const {
  return *life_ && scope_ && scope_->isCurrent();
}

bool FreeVpnPageState::freeActive() const {
  // rfind with position 0 looks only at the start of the string, so this is a prefix test:
  // "free:12" matches, "my-free:12" does not.
  return MyVPN::activeServiceId.rfind("free:", 0) == 0;
}

QString FreeVpnPageState::ownerNow() const {
  return MyAPI::accessTokenOwner(MyAPI::accessToken);
}

void FreeVpnPageState::update() { Q_EMIT changed(); }

void FreeVpnPageState::track(const char* name, nlohmann::ordered_json props) {
  // Set last, so the page's placement replaces any "placement" a caller may have put into the
  // properties.
  props["placement"] = placement_.toStdString();
  FreeAnalytics::track(name, std::move(props));
}

// Passing no error clears the problem but leaves the notice alone. Setting an error also clears
// the notice, so an old success message does not return once the problem is gone.
void FreeVpnPageState::setProblem(std::optional<FreeVpnError> error, std::optional<QString> text) {
  if (!error) {
    problem_.reset();
    problemText_.reset();
    return;
  }
  // The text has to be worked out before the next line, which moves the error away. A text given
  // by the caller wins over the error's own description.
  problemText_ = text ? *text : error->describe(form_.caps ? &*form_.caps : nullptr);
  problem_ = std::move(error);
  notice_.reset();
}

// --- Load.

async::Task<> FreeVpnPageState::load() {
  // Capabilities come first and decide whether anything else is asked for. Locations,
  // configuration and presets follow one after another, with the page and the account checked
  // after each wait.
  if (!MyAPI::auth()) {
    form_.loading = false;
    signedOut_ = true;
    update();
    co_return;
  }
  auto life = life_;
  const services::Guard mounted = [life] { return *life; };
  auto capsCall = freeCall("capabilities", scope_, mounted);
  const auto capsAnswer = co_await std::move(capsCall);
  if (!*life || !current()) co_return;
  // Only a failed capabilities call replaces the page with an error screen. Failed locations or
  // configuration still open the form, with the problem shown on it.
  if (!capsAnswer.isSuccess()) {
    form_.loading = false;
    loadError_ = MyAPI::freeErrorOf(capsAnswer);
    update();
    co_return;
  }
  std::optional<models::FreeVpnCapabilities> caps;
  if (capsAnswer.data) caps = models::FreeVpnCapabilities::fromJson(models::Json(*capsAnswer.data));
  // A tier that is not ready needs no locations or configuration, but its panel shows paid offers,
  // so the upsell is still resolved on this path.
  if (!caps || !caps->ready()) {
    form_.caps = std::move(caps);
    form_.loading = false;
    update();
    resolveRoute();
    co_return;
  }
  auto locationsCall = freeCall("locations", scope_, mounted);
  const auto locations = co_await std::move(locationsCall);
  if (!*life || !current()) co_return;
  auto configCall = freeCall("config", scope_, mounted);
  const auto config = co_await std::move(configCall);
  if (!*life || !current()) co_return;
  std::vector<models::TrafficPreset> presets;
  // Presets only add choices and names, so a failure to read them leaves the list empty and the
  // load goes on.
  try {
    auto presetsAnswer = presetsCall(scope_, mounted);
    const http::Json answer = co_await std::move(presetsAnswer);
    presets = freeCountryPresets(answer);
  } catch (const std::exception& e) {
    qDebug().noquote() << "[FREE] page presets not read:" << e.what();
    presets.clear();
  }
  if (!*life || !current()) {
    qDebug().noquote() << "[FREE] page load dropped: the page or its account went";
    co_return;
  }

  // All answers are in and no wait follows, so the form is filled in one go and the UI never sees
  // half of it. The capabilities, presets and locations go in before the route is chosen.
  form_.presets = std::move(presets);
  form_.caps = std::move(caps);
  form_.locations.clear();
  if (locations.isSuccess() && locations.data && locations.data->is_object() &&
      locations.data->contains("locations"))
    form_.locations = models::FreeVpnLocation::listFromJson(
        models::Json((*locations.data)["locations"]), AppLocale::code().toStdString());
  // "No configuration" covers a failed call, an answer without data, null and an empty object.
  // Each of them starts the form from the recommended route.
  const bool noConfig = !config.isSuccess() || !config.data || config.data->is_null() ||
                        (config.data->is_object() && config.data->empty());
  if (noConfig)
    form_.applyRecommendations();
  else
    form_.applySaved(*config.data);
  form_.loading = false;
  // One problem can be shown at a time, and the locations error takes precedence over the
  // configuration error.
  if (!locations.isSuccess())
    setProblem(MyAPI::freeErrorOf(locations));
  else if (!config.isSuccess())
    setProblem(MyAPI::freeErrorOf(config));
  update();
  resolveRoute();
}

void FreeVpnPageState::retryLoad() {
  form_.loading = true;
  loadError_.reset();
  update();
  async::detach(load());
}

// Asks the upsellForRoute port for the version of the upsell to show, but only when the upsell
// carries sums. An upsell equal to the one already asked about is not asked for again.
void FreeVpnPageState::resolveRoute() {
  if (!form_.caps || !form_.caps->upsell) return;
  const models::FreeUpsell upsell = *form_.caps->upsell;
  if (!upsell.hasSums() || resolvingUpsell_ == upsell || !ports_.upsellForRoute) return;
  resolvingUpsell_ = upsell;
  // Dropped before the new request starts, so an answer for the earlier upsell is not shown next
  // to the new one.
  routeUpsell_.reset();
  // Each request takes a number and only the latest may store its answer. If request 1 answers
  // after request 2 has begun, it finds resolveSeq_ at 2 and is dropped.
  const int seq = ++resolveSeq_;
  auto life = life_;
  // The object, flag and values go in as parameters because those are copied into the coroutine.
  // Captures would die with the temporary lambda at the first wait.
  async::detach([](FreeVpnPageState* self, std::shared_ptr<bool> life, int seq,
                   models::FreeUpsell upsell) -> async::Task<> {
    auto resolving = self->ports_.upsellForRoute(std::move(upsell));
    std::optional<models::FreeUpsell> answer = co_await std::move(resolving);
    if (!*life || self->resolveSeq_ != seq) co_return;
    self->routeUpsell_ = std::move(answer);
    self->update();
  }(this, life, seq, upsell));
}

// Sums appear only once an answer for this very upsell has arrived. Until then, or when the answer
// was empty, the offer is shown without them; an upsell that has no sums passes through unchanged.
std::optional<models::FreeUpsell> FreeVpnPageState::shownUpsell() const {
  if (!form_.caps || !form_.caps->upsell) return std::nullopt;
  const models::FreeUpsell& upsell = *form_.caps->upsell;
  if (!upsell.hasSums()) return upsell;
  if (resolvingUpsell_ == upsell && routeUpsell_) return routeUpsell_;
  return upsell.withoutSums();
}

async::Task<> FreeVpnPageState::signIn_() {
  if (!ports_.signIn) co_return;
  auto life = life_;
  auto signing = ports_.signIn();
  const bool ok = co_await std::move(signing);
  if (!*life || !ok || !MyAPI::auth()) co_return;
  // scope_ is captured once in start() and belongs to the session before the sign-in, so the page
  // is replaced instead of loaded again.
  if (ports_.replaceWithFreshPage) ports_.replaceWithFreshPage();
}

// --- Editing.

void FreeVpnPageState::chooseHome(const QString& countryCode) {
  // A code that is not among the offered home countries matches nothing and leaves the form as it
  // is.
  for (const auto& p : form_.directPolicies())
    if (qs(p.countryCode) == countryCode) {
      form_.chooseHome(p);
      update();
      return;
    }
}

void FreeVpnPageState::chooseExit(qlonglong cityId) {
  form_.chooseExit(cityId);
  update();
}

void FreeVpnPageState::setEntrySwitch(bool on) {
  // Changing the entry can also change the typed domains in the form. The text is compared before
  // and after, so domainsReset goes out only when it really changed and the input has to take the
  // new text.
  const QString before = form_.domains;
  form_.setEntrySwitch(on);
  update();
  if (form_.domains != before) Q_EMIT domainsReset();
}

void FreeVpnPageState::chooseEntry(qlonglong cityId) {
  const QString before = form_.domains;
  form_.chooseEntry(cityId);
  update();
  if (form_.domains != before) Q_EMIT domainsReset();
}

void FreeVpnPageState::setSplit(bool on) {
  const QString before = form_.domains;
  form_.setSplit(on);
  update();
  if (form_.domains != before) Q_EMIT domainsReset();
}

void FreeVpnPageState::addPreset(const QString& presetId) {
  form_.addPreset(presetId.toStdString());
  update();
}

void FreeVpnPageState::removeRule(int index) {
  // Tested before the cast, since -1 as a size_t would become a huge index.
  if (index < 0) return;
  form_.removeRule(static_cast<size_t>(index));
  update();
}

void FreeVpnPageState::setDomains(const QString& text) {
  // An unchanged text stops here, so an input that writes back what domainsReset gave it does not
  // start another round of signals.
  if (form_.domains == text) return;
  form_.domains = text;
  update();
  Q_EMIT domainsReset();
}

// --- Server sync.

async::Task<std::optional<nlohmann::json>> FreeVpnPageState::readSaved() {
  auto life = life_;
  const services::Guard mounted = [life] { return *life; };
  auto reading = freeCall("config", scope_, mounted);
  const auto answer = co_await std::move(reading);
  // The two empty results differ: nullopt means the read failed, while an empty object means the
  // server answered without a configuration.
  if (!answer.isSuccess()) co_return std::nullopt;
  co_return answer.data ? *answer.data : nlohmann::json::object();
}

// True only when the form took something over. A failed read, a page or account that is gone, and
// a configuration with nothing new all give false.
async::Task<bool> FreeVpnPageState::adoptServerConfig(bool revisionOnly) {
  auto life = life_;
  auto reading = readSaved();
  const std::optional<nlohmann::json> config = co_await std::move(reading);
  if (!*life || !current() || !config) co_return false;
  // Taken after the wait and not before it, because the user can go on typing while the server is
  // read.
  const QString before = form_.domains;
  const bool adopted = form_.adoptServerConfig(*config, revisionOnly);
  if (!adopted) co_return false;
  update();
  if (form_.domains != before) Q_EMIT domainsReset();
  co_return true;
}

void FreeVpnPageState::resumed() {
  // Returning to the app reads the server's copy only when the form matches what was last saved.
  // With edits pending the read is not started, so it cannot replace them.
  if (form_.loading || busy_ || !form_.saved || !form_.settingsSaved()) return;
  async::detach([](FreeVpnPageState* self, std::shared_ptr<bool> life) -> async::Task<> {
    if (!*life) co_return;
    auto adopting = self->adoptServerConfig(false);
    co_await std::move(adopting);
  }(this, life_));
}

// Records the revision and cities of the save this page has just made. Without that, the next
// server read would take the page's own save for a change made elsewhere.
void FreeVpnPageState::adoptOwnSave() {
  // Taken before the life check, so the stored entry is used up even when the page is gone.
  const auto last = FreeVpnConnection::takeLastSaved();
  if (!last || !*life_) return;
  form_.configRevision = last->second;
  form_.loadedCityIds = last->first;
}

// --- Actions.

void FreeVpnPageState::primary() {
  // The button disconnects only while a free service is active and the form equals the saved
  // settings. After any edit the same button connects with the new settings.
  if (freeActive() && form_.settingsSaved())
    async::detach(release_());
  else
    async::detach(connect_(false));
}

// Mind the order of the last two flags: here takeover comes before persist, while connectDetailed
// takes persist first. Both are bools, so a swap would compile without a word.
async::Task<FreeConnectOutcome> FreeVpnPageState::run(std::vector<long long> cities,
                                                      models::FreeDomesticPolicy policy,
                                                      std::vector<Json> rules, bool takeover,
                                                      bool persist) {
  return FreeVpnConnection::connectDetailed(std::move(cities), std::move(policy), std::move(rules),
                                            persist, takeover);
}

// Checks the form, may show an offer, then tries the route and, after a tunnel failure, a two-city
// pair. Once busy_ is set, every way out has to pass through finish(), or the page would stay
// locked and the pending revision would remain set.
async::Task<> FreeVpnPageState::connect_(bool takeover) {
  if (!current() || busy_) co_return;
  if (!form_.caps || !form_.caps->ready() || !form_.domestic) co_return;
  if (!form_.validSettings()) {
    // Both cases block the connect, but a lack of seats gets its own reason, because the problem
    // card offers the shared plan for it.
    setProblem(FreeVpnError(form_.noSeats() ? QStringLiteral("free_no_seats")
                                            : QStringLiteral("free_validation"),
                            QString()));
    update();
    co_return;
  }
  const auto rules = form_.rulesOrNull();
  if (!rules) {
    setProblem(FreeVpnError(QStringLiteral("free_validation"), QString()),
               app::tr(QStringLiteral("free_split_invalid")));
    update();
    co_return;
  }
  auto life = life_;
  // The offer comes only before a first connect: not on a takeover, not once something is saved,
  // and not after the user has chosen to continue on this page.
  if (!takeover && !form_.saved && !preOfferShown_ && form_.caps->uiPolicy.preConnectOfferEnabled &&
      ports_.preOffer) {
    track("free_pre_offer_shown");
    auto offering = ports_.preOffer(freePreOfferView(limitsOf(form_.caps)));
    const QString answer = co_await std::move(offering);
    if (!*life) co_return;
    if (answer == QLatin1String("personal")) {
      upgrade(false, QStringLiteral("pre_offer_personal"));
      co_return;
    }
    if (answer == QLatin1String("shared")) {
      upgrade(true, QStringLiteral("pre_offer_shared"));
      co_return;
    }
    // Any answer other than "continue", a closed dialog included, ends here without connecting.
    // preOfferShown_ is set only past this point, so a dismissed offer comes up again next time.
    if (answer != QLatin1String("continue") || !*life || !current()) co_return;
    preOfferShown_ = true;
  }
  if (takeover) track("free_takeover_click");
  {
    nlohmann::ordered_json props;
    props["route_points"] = form_.cityIds.size();
    props["takeover"] = takeover;
    track("free_connect_attempt", std::move(props));
  }
  // Discards an entry left by an earlier connect, so the one finish() picks up belongs to this
  // attempt.
  FreeVpnConnection::takeLastSaved();
  busy_ = true;
  setProblem(std::nullopt);
  notice_.reset();
  update();
  // Taken before the waits below. If the user changes the exit while connecting, markSaved stores
  // this older fingerprint, the form's new one differs, and the edit still counts as unsaved.
  std::string fingerprint = form_.fingerprint();
  const QString owner = ownerNow();
  // The pending revision is static and outlives the page, so it is cleared first in either case.
  // Members are touched only after the life check.
  const auto finish = [this, life] {
    FreeVpnConnection::pendingBaseRevision.reset();
    // A page that is gone only drops its own save.
    if (!*life) {
      (void)FreeVpnConnection::takeLastSaved();
      return;
    }
    adoptOwnSave();
    busy_ = false;
    update();
  };
  // The choice is remembered only when it differs from what is saved, so connecting again with the
  // same settings skips this step and its wait.
  if (!form_.saved || form_.savedFingerprint != fingerprint) {
    auto remembering =
        FreePairFallback::rememberChoice(form_.cityIds, form_.explicitSingle(), owner);
    co_await std::move(remembering);
    if (!*life || !current()) {
      finish();
      co_return;
    }
  }
  // Hands the next connect the revision this form is based on. It is set after the last wait
  // before the connect and cleared as soon as the first attempt returns, so the pair attempt runs
  // without it.
  FreeVpnConnection::pendingBaseRevision = form_.configRevision;
  // Route and policy are copied because the form can be edited during the waits, and both attempts
  // must use the same values.
  const std::vector<long long> route = form_.cityIds;
  const models::FreeDomesticPolicy policy = *form_.domestic;
  std::optional<FreeVpnError> failure;
  bool threw = false;
  bool startFollow = false;
  try {
    auto first = run(route, policy, *rules, takeover, true);
    const FreeConnectOutcome outcome = co_await std::move(first);
    FreeVpnConnection::pendingBaseRevision.reset();
    if (!*life || !current()) {
      finish();
      co_return;
    }
    bool pairConnected = false;
    bool pairTried = false;
    // The pair is tried for one kind of failure only: not connected, reason unconfirmed, and a
    // detail that the fallback recognises as a tunnel failure.
    if (!outcome.connected && outcome.error &&
        outcome.error->reason == QLatin1String("free_connect_unconfirmed") &&
        FreePairFallback::isTunnelFailure(outcome.detail)) {
      const auto pair = FreePairFallback::pairFor(&*form_.caps, route, policy.countryCode,
                                                  form_.locations);
      if (pair) {
        pairTried = true;
        // Whether the user chose the single exit on purpose does not stop the second attempt; it
        // only decides, further down, whether the pair may be saved.
        auto asking = FreePairFallback::isExplicitSingle(owner, route.back());
        const bool explicitSingle = co_await std::move(asking);
        if (!*life || !current()) {
          finish();
          co_return;
        }
        // persist is false here, so the attempt itself does not save the pair. Saving is the
        // separate step below, after a successful connection.
        auto second = run(*pair, policy, *rules, takeover, false);
        const FreeConnectOutcome again = co_await std::move(second);
        if (!*life || !current()) {
          finish();
          co_return;
        }
        bool persisted = false;
        if (again.connected && !explicitSingle) {
          services::FreePairPlan plan;
          plan.singleCityId = route.back();
          plan.route = *pair;
          plan.policy = policy;
          plan.splitRules = *rules;
          plan.explicitSingle = false;
          auto saving = FreePairFallback::persist(std::move(plan));
          persisted = co_await std::move(saving);
          if (!*life || !current()) {
            finish();
            co_return;
          }
          // The form takes the pair only when it was saved. For example, route {7} with pair {3,
          // 7} becomes those two cities with entry 3. The fingerprint is taken again so that
          // markSaved matches the new route; otherwise the form keeps the single exit and the old
          // fingerprint.
          if (persisted) {
            form_.cityIds = *pair;
            form_.entryCityId = pair->front();
            fingerprint = form_.fingerprint();
          }
        }
        // The code describes why the first attempt failed, which is what led to the pair, and not
        // how the second one ended.
        const std::string code =
            services::OrvixAttemptFacts::errorCode(qs(outcome.detail.value_or(std::string())))
                .toStdString();
        FreePairFallback::track(placement_.toStdString(), again.connected, explicitSingle,
                                persisted, code);
        pairConnected = again.connected;
      }
    }
    // When the pair failed too, control falls through to the first outcome, so the user sees the
    // first attempt's error.
    if (pairTried && pairConnected) {
      form_.markSaved(fingerprint);
      notice_ = app::tr(QStringLiteral("free_connected_title"));
    } else if (outcome.connected) {
      track("free_config_saved");
      form_.markSaved(fingerprint);
      notice_ = app::tr(QStringLiteral("free_connected_title"));
    } else if (outcome.error) {
      const FreeVpnError& e = *outcome.error;
      // following_ allows one follow-up. If the repeated connect is refused for the same reason,
      // the error is shown instead of starting another round.
      if (e.reason == QLatin1String("free_config_changed") && !following_) {
        failure = e;
        startFollow = true;
      } else {
        if (e.reason != QLatin1String("free_connect_unconfirmed") &&
            e.reason != QLatin1String("free_network"))
          form_.markSaved(fingerprint);
        nlohmann::ordered_json props;
        props["reason"] = e.reason.toStdString();
        track("free_connect_failed", std::move(props));
        setProblem(e);
      }
    }
  } catch (...) {
    threw = true;
  }
  // An exception does not tell whether the tunnel came up, so it is reported as unconfirmed, a
  // reason for which bottomView offers a retry.
  if (threw && *life && current()) {
    nlohmann::ordered_json props;
    props["reason"] = "free_connect_unconfirmed";
    track("free_connect_failed", std::move(props));
    setProblem(FreeVpnError(QStringLiteral("free_connect_unconfirmed"), QString()));
  }
  finish();
  // Started only after finish(), because connect_ returns at once while busy_ is set and the
  // repeat would do nothing.
  if (startFollow && failure) async::detach(followServer(*failure, takeover));
}

async::Task<> FreeVpnPageState::followServer(FreeVpnError error, bool takeover) {
  // Stays set through the repeated connect below, which is how connect_ knows not to follow a
  // second time.
  following_ = true;
  auto life = life_;
  try {
    // If the cities were changed since they were loaded, only the new revision is taken and the
    // user's route stays. If they are as loaded, the server's whole configuration replaces them.
    auto adopting = adoptServerConfig(!form_.citiesAsLoaded());
    const bool adopted = co_await std::move(adopting);
    // busy_ means the user began another action during the read, and that action goes first.
    if (!*life || !current() || busy_) {
      if (*life) following_ = false;
      co_return;
    }
    if (adopted) {
      auto again = connect_(takeover);
      co_await std::move(again);
    } else {
      // With nothing to adopt a repeat would meet the same refusal, so the original error is
      // shown.
      setProblem(std::move(error));
      update();
    }
  } catch (...) {
  }
  if (*life) following_ = false;
}

// An exception counts as a failed release. After the wait a dead page stops at once, while a page
// whose account changed still clears busy_ but shows no message for the old account.
async::Task<> FreeVpnPageState::release_() {
  if (!current() || busy_) co_return;
  auto life = life_;
  busy_ = true;
  setProblem(std::nullopt);
  update();
  bool released = false;
  try {
    auto releasing = FreeVpnConnection::release();
    released = co_await std::move(releasing);
  } catch (...) {
    released = false;
  }
  if (!*life) co_return;
  if (*life && current()) {
    if (released) {
      track("free_released");
      notice_ = app::tr(QStringLiteral("free_disconnected_ok"));
    } else {
      setProblem(FreeVpnError(QStringLiteral("free_connect_unconfirmed"), QString()),
                 app::tr(QStringLiteral("free_disconnect_failed")));
    }
  }
  busy_ = false;
  update();
}

async::Task<> FreeVpnPageState::confirmDeleteVpn_() {
  // Checked before asking, and the page and account are checked again after the answer, since the
  // dialog can stay open for long.
  if (!current() || busy_ || !ports_.confirmDelete) co_return;
  auto life = life_;
  auto asking = ports_.confirmDelete();
  const bool confirmed = co_await std::move(asking);
  if (!confirmed || !*life || !current()) co_return;
  busy_ = true;
  setProblem(std::nullopt);
  update();
  bool deleted = false;
  try {
    // Passed along with the scope so that the deletion can find out for itself whether this page
    // and account are still there.
    const services::FreeVpnConnection::Test stillWanted = [this, life] {
      return *life && current();
    };
    auto deleting = FreeVpnConnection::deleteConfiguration(scope_, stillWanted);
    deleted = co_await std::move(deleting);
  } catch (...) {
    deleted = false;
  }
  if (!*life) co_return;
  if (*life && current()) {
    if (!deleted) {
      setProblem(FreeVpnError(QStringLiteral("free_unavailable"), QString()),
                 app::tr(QStringLiteral("free_delete_failed")));
    } else {
      track("free_deleted");
      // The page closes with true as its result, so whoever opened it can tell a deletion from a
      // plain return. If nothing lies below, it stays open.
      if (ports_.canPop && ports_.canPop() && ports_.pop) ports_.pop(QVariant(true));
    }
  }
  busy_ = false;
  update();
}

// --- Upsell.

void FreeVpnPageState::upsell(const QString& control) {
  // Maps a control's name to an action. The bool is read only for kind 0; for the personal kind it
  // has no effect.
  static const std::map<QString, std::pair<int, bool>> calls = {
      // target → (0 upgrade, 1 personal), shared
      {QStringLiteral("unavailable_shared"), {0, true}},
      {QStringLiteral("period_shared"), {0, true}},
      {QStringLiteral("period_personal"), {1, false}},
      {QStringLiteral("shared"), {0, true}},
      {QStringLiteral("trial"), {1, false}},
      {QStringLiteral("no_seats_shared"), {0, true}},
      {QStringLiteral("error_shared"), {0, true}},
  };
  // Kept out of the table because its target depends on the block: an expired period leads to the
  // personal offer, any other block to the choice of locations.
  if (control == QLatin1String("unavailable")) {
    if (form_.caps && form_.caps->blockedReason == "free_period_expired")
      upgradePersonal(control);
    else
      upgrade(false, control);
    return;
  }
  const auto it = calls.find(control);
  // A control that is not in the table does nothing and is not tracked.
  if (it == calls.end()) return;
  if (it->second.first == 1)
    upgradePersonal(control);
  else
    upgrade(it->second.second, control);
}

// The click is tracked before the ports are looked at, so it is counted even when no port is set
// to open anything.
void FreeVpnPageState::upgrade(bool shared, const QString& target) {
  nlohmann::ordered_json props;
  props["target"] = target.toStdString();
  track("free_upsell_click", std::move(props));
  if (shared) {
    if (ports_.openPurchase)
      async::detach(ports_.openPurchase(sharedEntry(), QStringLiteral("free_page_") + target));
  } else if (ports_.openChangeLocation) {
    ports_.openChangeLocation();
  }
}

void FreeVpnPageState::upgradePersonal(const QString& target) {
  const std::optional<models::FreeUpsell> upsell =
      form_.caps ? form_.caps->upsell : std::nullopt;
  const PersonalOffer offer = personalOfferFor(upsell);
  nlohmann::ordered_json props;
  // The "_trial" ending goes only into the tracked event; the source given to the purchase page
  // keeps the plain target.
  props["target"] = (offer.trial ? target + QStringLiteral("_trial") : target).toStdString();
  track("free_upsell_click", std::move(props));
  // Country and city come from the shared entry, so both kinds of purchase start from the same
  // exit.
  const PurchaseEntry shared = sharedEntry();
  PurchaseEntry entry;
  entry.tab = PurchaseTab::personal;
  entry.trial = offer.trial;
  entry.order = true;
  entry.renew = false;
  entry.exitCountry = shared.exitCountry;
  entry.exitCity = shared.exitCity;
  entry.freeRoute = true;
  entry.upsell = shared.upsell;
  if (ports_.openPurchase)
    async::detach(ports_.openPurchase(std::move(entry), QStringLiteral("free_page_") + target));
}

// The upsell's country and city come first. Only when it names no country is the exit of the
// form's route used, and a city given by the upsell is kept even then.
PurchaseEntry FreeVpnPageState::sharedEntry() const {
  const std::optional<models::FreeUpsell> upsell =
      form_.caps ? form_.caps->upsell : std::nullopt;
  std::optional<QString> country;
  std::optional<QString> city;
  if (upsell && !upsell->exitCountry.empty()) country = qs(upsell->exitCountry);
  if (upsell && !upsell->exitCity.empty()) city = qs(upsell->exitCity);
  if (!country && !form_.cityIds.empty()) {
    // The exit may be missing from the loaded locations, in which case the lookup gives null and
    // the country stays open.
    const models::FreeVpnLocation* l = form_.location(form_.cityIds.back());
    if (l && !l->countryCode.empty()) {
      country = qs(l->countryCode);
      if (!city) {
        // The city is the last part of a label with dots between its parts: "Germany · Frankfurt"
        // gives "Frankfurt". A label without a dot has one part and gives no city.
        QStringList parts = qs(l->label).split(QStringLiteral("\u00b7"));
        for (QString& p : parts) p = p.trimmed();
        if (parts.size() >= 2 && !parts.back().isEmpty()) city = parts.back();
      }
    }
  }
  PurchaseEntry entry;
  entry.tab = PurchaseTab::shared;
  entry.trial = false;
  entry.term = 12;
  entry.order = true;
  entry.renew = false;
  entry.exitCountry = country;
  entry.exitCity = city;
  // True only when neither the upsell nor the route supplied a country.
  entry.freeRoute = !country.has_value();
  entry.upsell = upsell;
  return entry;
}

void FreeVpnPageState::openTerms() { async::detach(openFreeTerms()); }

// --- Views.

QString FreeVpnPageState::screen() const {
  if (form_.loading) return QStringLiteral("loading");
  if (signedOut_) return QStringLiteral("signed_out");
  if (loadError_) return QStringLiteral("load_error");
  if (!form_.caps || !form_.caps->ready()) return QStringLiteral("unavailable");
  return QStringLiteral("form");
}

// Only "retry" is passed as available, so an error that calls for signing in or a takeover shows
// its message without a button.
QVariantMap FreeVpnPageState::loadErrorView() const {
  if (!loadError_) return {};
  return {{"message", loadError_->describe(form_.caps ? &*form_.caps : nullptr)},
          {"reason", loadError_->reason},
          {"actions", freeProblemActions(loadError_->reason, {QStringLiteral("retry")})}};
}

QVariantMap FreeVpnPageState::unavailableView() const {
  const std::optional<models::FreeVpnCapabilities>& caps = form_.caps;
  return freeUnavailablePanelView(caps ? &*caps : nullptr, shownUpsell(),
                                  form_.savedRouteLabel().value_or(QString()));
}

// No prices are passed, so both paid columns show the general "paid" text.
QVariantList FreeVpnPageState::comparisonRows() const {
  return freeComparisonRows(limitsOf(form_.caps));
}

// A takeover is the same connect with its flag set, which also skips the offer dialog. An action
// without a branch here is ignored.
void FreeVpnPageState::problemAction(const QString& action) {
  if (action == QLatin1String("takeover"))
    async::detach(connect_(true));
  else if (action == QLatin1String("shared"))
    upgrade(true, QStringLiteral("error_shared"));
  else if (action == QLatin1String("sign_in"))
    async::detach(signIn_());
  else if (action == QLatin1String("retry"))
    async::detach(connect_(false));
}

QVariantMap FreeVpnPageState::limitsView() const {
  return freeFactsView(limitsOf(form_.caps));
}

QVariantMap FreeVpnPageState::periodView() const {
  // Without a days-left value the card is left out altogether, so the full-period default in
  // freePeriodState is not reached from here.
  if (!form_.caps || !form_.caps->limits || !form_.caps->limits->freeDaysLeft) return {};
  return freePeriodCardView(*form_.caps->limits, shownUpsell(),
                            form_.savedRouteLabel().value_or(QString()));
}

QVariantMap FreeVpnPageState::upsellCardView() const {
  // A card switched off by policy still returns a map, with "shown" as its only key.
  if (!form_.caps || !form_.caps->uiPolicy.upsellCardEnabled) return {{"shown", false}};
  const bool trial = form_.caps->upsell && form_.caps->upsell->trialAvailable;
  QVariantMap out = freeUpsellCardView(shownUpsell(), form_.caps->uiPolicy.upsellSpeedMbps, trial,
                                       true, false);
  out["shown"] = true;
  // Any position other than "bottom" puts the card at the top.
  out["top"] = form_.caps->uiPolicy.upsellCardPosition != "bottom";
  return out;
}

QVariantMap FreeVpnPageState::formView() const {
  QVariantMap out;
  const auto& f = form_;
  const QString home = f.domestic ? qs(f.domestic->countryCode) : QString();
  out["home"] = home;
  out["homeName"] = f.domestic ? freeCountryName(f.domestic->countryCode, f.presets)
                               : app::tr(QStringLiteral("free_direct_your_country"));
  const auto recommended = f.caps ? f.caps->recommendedCountryCode : std::nullopt;
  // The "detected" text needs the chosen home to equal the recommended country, so it disappears
  // once the user picks another one.
  out["detected"] = recommended && f.domestic && *recommended == f.domestic->countryCode
                        ? app::tr(QStringLiteral("free_direct_detected"),
                             {{"country", freeCountryName(*recommended, f.presets)}})
                        : QString();
  QVariantList homes;
  for (const auto& p : f.directPolicies())
    homes.append(QVariantMap{{"value", qs(p.countryCode)},
                             {"label", freeCountryName(p.countryCode, f.presets)},
                             {"flag", qs(p.countryCode)}});
  out["homes"] = homes;
  QVariantList exits;
  for (const auto& l : f.exits())
    exits.append(QVariantMap{{"value", l.cityId}, {"label", qs(l.label)}, {"flag", qs(l.countryCode)}});
  out["exits"] = exits;
  // An invalid QVariant stands for "no exit chosen", since a city id could be mistaken for a
  // choice.
  out["exit"] = f.validExit() ? QVariant(f.cityIds.back()) : QVariant();
  out["noSeats"] = f.noSeats();
  // Raised only when an exit is chosen and cannot be used, and not together with noSeats, which
  // explains the same state by itself.
  out["exitInvalid"] = !f.cityIds.empty() && !f.validExit() && !f.noSeats();
  out["entryOn"] = f.entryCityId != 0;
  out["entryEnabled"] = !busy_ && f.domestic.has_value() && !f.exits().empty();
  out["entryNoneHome"] = f.entryCityId != 0 && f.domestic && !f.homeHasAvailableLocation();
  // The first choice has value 0, the same value entryCityId uses for "no entry", so choosing it
  // needs no special case.
  QVariantList entries{QVariantMap{{"value", 0},
                                   {"label", app::tr(QStringLiteral("free_entry_direct"))},
                                   {"flag", QString()}}};
  for (const auto& l : f.entryChoices())
    entries.append(QVariantMap{{"value", l.cityId}, {"label", qs(l.label)}, {"flag", qs(l.countryCode)}});
  out["entries"] = entries;
  out["entry"] = f.entryCityId;
  // An entry is set but is not among the loaded locations, so it has no label of its own.
  out["entryAny"] = f.entryCityId != 0 && f.location(f.entryCityId) == nullptr;
  const bool pair = f.cityIds.size() == 2;
  // The split needs a route of two cities. The form's flag can stay on while the route has one,
  // and the switch then shows as off.
  out["splitChecked"] = f.splitEnabled && pair;
  // Whether the switch can be used, not whether the split is on; that is splitChecked.
  out["splitEnabled"] = !busy_ && pair;
  out["splitShown"] = f.splitEnabled && pair;
  QVariantList presets;
  const std::string lang = freePresetLanguage();
  for (const auto& p : f.presetChoices())
    presets.append(QVariantMap{{"value", qs(p.id)}, {"label", qs(p.localizedName(lang))}});
  out["presets"] = presets;
  // Counts all loaded presets, so it stays true when rules have used up every remaining choice.
  out["hasPresets"] = !f.presets.empty();
  out["splitText"] = app::tr(QStringLiteral("free_split_text"),
                        {{"rate", QString::number(freeLimit(limitsOf(f.caps), "rate_mbps", 0))}});
  out["directPriority"] = f.directPriorityRule();
  QVariantList chips;
  // The chips keep the order of the rules, so a chip's position is the index that removeRule()
  // expects.
  for (const auto& r : f.rules) chips.append(freeRuleLabel(r, f.presets));
  out["chips"] = chips;
  out["saved"] = f.saved;
  out["busy"] = busy_;
  out["subtitle"] = freeOfferSubtitle(limitsOf(f.caps));
  return out;
}

QVariantMap FreeVpnPageState::bottomView() const {
  // The same test primary() makes, so the label always names what a press will do.
  const bool connectedAsSaved = freeActive() && form_.settingsSaved();
  QVariantMap out;
  // Disconnecting needs no valid settings: a saved route whose exit has since run out of seats can
  // still be left.
  out["enabled"] = current() && !busy_ && (connectedAsSaved || form_.validSettings());
  out["label"] = busy_ ? app::tr(QStringLiteral("free_wait"))
                 : connectedAsSaved ? app::tr(QStringLiteral("free_action_disconnect"))
                                    : app::tr(QStringLiteral("free_action_connect"));
  out["disconnects"] = connectedAsSaved;
  out["problem"] = problemText_.value_or(QString());
  out["reason"] = problem_ ? problem_->reason : QString();
  QStringList given{QStringLiteral("takeover"), QStringLiteral("shared"), QStringLiteral("sign_in")};
  // Retry is given for these three reasons only. The other names are always given, and
  // freeProblemActions keeps those that fit the error.
  if (problem_ && (problem_->reason == QLatin1String("free_connect_unconfirmed") ||
                   problem_->reason == QLatin1String("free_network") ||
                   problem_->reason == QLatin1String("free_domestic_profile_mismatch")))
    given << QStringLiteral("retry");
  out["actions"] = problemText_ ? freeProblemActions(problem_ ? std::optional(problem_->reason)
                                                              : std::nullopt,
                                                     given)
                                : QStringList();
  // A problem hides the notice, so the two never appear together.
  out["notice"] = problemText_ ? QString() : notice_.value_or(QString());
  return out;
}

}  // namespace tolvan::app
