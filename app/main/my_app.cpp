/*
 * Connects the running app to its surroundings: pending links, lifecycle changes and the token
 * timer start detached tasks that open pages or refresh state. A link waits in its own pending
 * value until a task can read it, and a busy flag per kind of page keeps a second one from opening
 * over the first. Tasks that wait hold a QPointer to the object, because it may be destroyed
 * meanwhile. The constructor does the wiring, firstFrameDrawn picks up links that came earlier,
 * and the destructor removes the listeners.
 */
#include "app/features/notifications/reminder_scheduler.h"
#include "app/main/my_app.h"

#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>

#include "app/features/account/login_approval_pending.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/attribution.h"
#include "app/features/checkout/checkout_notices.h"
#include "app/features/checkout/purchase_links.h"
#include "app/features/desktop/desktop_tray.h"
#include "app/features/links/business_links.h"
#include "app/features/links/device_links.h"
#include "app/features/links/free_vpn_links.h"
#include "app/features/links/gift_links.h"
#include "app/features/links/share_links.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/home/nopay_end_notices.h"
#include "app/features/nopay/nopay_end_tap.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/features/notifications/push.h"
#include "app/features/notifications/reminders.h"
#include "app/features/renewal/queued_actions.h"
#include "app/localization/app_locale.h"
#include "app/main/startup_steps.h"
#include "app/services/api_backoff.h"
#include "app/services/app_host.h"
#include "app/services/app_lifecycle.h"
#include "app/services/client_diagnostics.h"
#include "app/services/external_server_links.h"
#include "app/services/kill_switch_settings.h"
#include "app/services/my_api.h"
#include "app/services/site_endpoint.h"
#include "app/services/start_diagnostics.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/utils/sign_in_opener.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

using services::ClientDiagnostics;

namespace {

// The return after the switch covers a value outside the enum. With no default case, the compiler
// can still warn when a new state has no name.
const char* lifecycleName(MyApp::Lifecycle state) {
  switch (state) {
    case MyApp::Lifecycle::resumed:
      return "resumed";
    case MyApp::Lifecycle::inactive:
      return "inactive";
    case MyApp::Lifecycle::hidden:
      return "hidden";
    case MyApp::Lifecycle::paused:
      return "paused";
    case MyApp::Lifecycle::detached:
      return "detached";
  }
  return "inactive";
}

// A name not listed here becomes inactive, a state that is recorded but changes nothing else.
// Detached is not read from a name: the aboutToQuit handler passes it directly.
MyApp::Lifecycle fromName(const std::string& state) {
  if (state == "resumed") return MyApp::Lifecycle::resumed;
  if (state == "hidden") return MyApp::Lifecycle::hidden;
  if (state == "paused") return MyApp::Lifecycle::paused;
  return MyApp::Lifecycle::inactive;
}

// Support is tested first, so the tray's instance is not touched where there is no tray.
bool traySetUp() {
  return DesktopTray::supported() && DesktopTray::instance().isSetUp();
}

// Adds a listener that drops the value it is given, so callbacks read the current value
// themselves, and returns the function that removes it. The notifier is captured by reference and
// must outlive that function.
template <typename Notifier, typename Fn>
std::function<void()> listen(Notifier& notifier, Fn fn) {
  const int id = notifier.addListener([fn](const auto&) { fn(); });
  return [&notifier, id] { notifier.removeListener(id); };
}

}  // namespace

// Each notifier listener added here leaves its remover in unlisten_, because the callback holds a
// plain this. Purchase, business and gift links are also checked once in the constructor, for
// values set before the listeners existed; free, share, external-server and device links get that
// check in firstFrameDrawn.
MyApp::MyApp(QObject* parent) : QObject(parent) {
  // Lifecycle and route information from the platform.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The application's state and the window's visibility, as one state.
    services::AppLifecycle::instance().followApplication();
    unlisten_.push_back(listen(services::AppLifecycle::instance().state(), [this] {
      didChangeAppLifecycleState(fromName(services::AppLifecycle::instance().state().value()));
    }));
    // With this as the context object, Qt drops the connection when the object is destroyed, so it
    // needs no entry in unlisten_.
    connect(app, &QCoreApplication::aboutToQuit, this,
            [this] { didChangeAppLifecycleState(Lifecycle::detached); });
  }
  unlisten_.push_back(listen(FreeVpnLinks::pending(), [this] { async::detach(openFreePage_()); }));
  wirePushSignOut_();
  tokenTimer_.setTimerType(Qt::VeryCoarseTimer);
  connect(&tokenTimer_, &QTimer::timeout, this, [] {
    async::detach(ClientDiagnostics::background([] { return StartupSteps::refreshTokenOnce(); }));
  });
  startTokenRefreshTimer_();
  wireSignIn_();

  unlisten_.push_back(
      listen(ShareLinks::instance().pendingValue, [this] { async::detach(onShareToken_()); }));
  unlisten_.push_back(listen(services::ExternalServerLinks::instance().pendingLink,
                             [this] { async::detach(onLink_(PageLink::externalServer)); }));
  unlisten_.push_back(listen(BusinessLinks::instance().pendingValue,
                             [this] { async::detach(openPendingBusinessInvite_()); }));
  unlisten_.push_back(
      listen(PurchaseLinks::pending(), [this] { async::detach(openPurchaseLink_()); }));
  // The listener is already in place, so a link set around this moment is not missed. If both
  // start a task, purchaseBusy_ lets only one go on.
  async::detach(openPurchaseLink_());
  async::detach(openPendingBusinessInvite_());
  unlisten_.push_back(listen(GiftLinks::instance().pendingValue,
                             [this] { async::detach(onLink_(PageLink::gift)); }));
  async::detach(openPendingGift_());
  unlisten_.push_back(listen(DeviceLinks::instance().pending,
                             [this] { async::detach(onLink_(PageLink::deviceLink)); }));
  // The window's message area over the navigator, e.g. a service no longer held.
  ChangeIpAction::showMessage = [](const QString& key) {
    SnackBars::instance().show(services::tr(key), key);
  };
}

MyApp::~MyApp() {
  // Without this a later link would call into a destroyed object. Tasks already waiting are not
  // cancelled; they find out through their QPointer.
  for (auto& remove : unlisten_) remove();
  unlisten_.clear();
  tokenTimer_.stop();
}

void MyApp::firstFrameDrawn() {
  // Only the first call acts, so the tray is not initialized again by a later frame. The tray
  // reads the launch arguments from AppHost, which must have been set by then.
  if (firstFrame_) return;
  firstFrame_ = true;
  qInfo("[APP] root application drawn in %s", qPrintable(AppLocale::code()));
  async::detach(openFreePage_());
  async::detach(openPendingShare_());
  async::detach(openPendingExternalServer_());
  async::detach(openPendingDeviceLink_());
  async::detach(LoginApprovalPending::check());
  if (DesktopTray::supported())
    async::detach(DesktopTray::instance().initialize(AppHost::instance().launchArgs()));
}

// Keeps the seed's hue and varies saturation and lightness by role, so contrast comes from
// lightness. A seed with saturation 0.8 gives a window of saturation 0.2 at lightness 0.08 and
// text of 0.08 at 0.92, while the highlight keeps the full 0.8.
QPalette MyApp::seededDarkPalette(const QColor& seed) {
  const float hue = seed.hslHueF();
  const float sat = seed.hslSaturationF();
  const auto tone = [&](float saturation, float lightness) {
    return QColor::fromHslF(hue, saturation, lightness);
  };
  // Surfaces carry a trace of the seed; the accent is its light tone, which
  // reads on dark surfaces.
  QPalette p;
  p.setColor(QPalette::Window, tone(sat * 0.25f, 0.08f));
  p.setColor(QPalette::Base, tone(sat * 0.2f, 0.06f));
  p.setColor(QPalette::AlternateBase, tone(sat * 0.2f, 0.12f));
  p.setColor(QPalette::Button, tone(sat * 0.3f, 0.16f));
  p.setColor(QPalette::Light, tone(sat * 0.3f, 0.30f));
  p.setColor(QPalette::Midlight, tone(sat * 0.3f, 0.22f));
  p.setColor(QPalette::Mid, tone(sat * 0.3f, 0.14f));
  p.setColor(QPalette::Dark, tone(sat * 0.3f, 0.04f));
  p.setColor(QPalette::Shadow, QColor(0, 0, 0));
  for (auto role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
    p.setColor(role, tone(sat * 0.1f, 0.92f));
  p.setColor(QPalette::PlaceholderText, tone(sat * 0.1f, 0.60f));
  p.setColor(QPalette::ToolTipBase, tone(sat * 0.3f, 0.20f));
  p.setColor(QPalette::ToolTipText, tone(sat * 0.1f, 0.92f));
  // The accent is light, so the text on it must be dark: lightness 0.20 on 0.80, the reverse of
  // the surfaces.
  p.setColor(QPalette::Highlight, tone(sat, 0.80f));
  p.setColor(QPalette::HighlightedText, tone(sat, 0.20f));
  p.setColor(QPalette::Link, tone(sat, 0.80f));
  p.setColor(QPalette::LinkVisited, tone(sat, 0.70f));
  // The calls above set a role for all color groups, these only for the disabled one. They must
  // come last, or lightness 0.92 would overwrite 0.45.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, tone(sat * 0.1f, 0.45f));
  return p;
}

void MyApp::loadFonts() {
  static bool loaded = false;
  if (loaded) return;
  // Set before loading, so a font that fails is warned about once and not tried again.
  loaded = true;
  for (const char* file :
       {"raleway/Raleway-Regular.ttf", "raleway/Raleway-SemiBold.ttf", "raleway/Raleway-Bold.ttf",
        "noto-sans-arabic/NotoSansArabic-Regular.ttf",
        "noto-sans-arabic/NotoSansArabic-Bold.ttf"}) {
    const QString path = QStringLiteral(":/assets/fonts/") + QString::fromLatin1(file);
    if (QFontDatabase::addApplicationFont(path) < 0) qWarning("[APP] font %s did not load", file);
  }
  // Arabic text in the kit's font, or in the default one, comes from the fallback.
  for (const QString& family : {QStringLiteral("Raleway"), QGuiApplication::font().family()}) {
    // When the default family is Raleway itself, the second pass finds the fallback already listed
    // and adds nothing.
    if (!QFont::substitutes(family).contains(kFontFallback, Qt::CaseInsensitive))
      QFont::insertSubstitution(family, kFontFallback);
  }
}

// A repeated call sets the locale and palette again, while loadFonts acts only the first time.
void MyApp::build(const QString& locale) {
  AppLocale::update(locale);
  QGuiApplication::setPalette(seededDarkPalette(kThemeSeed));
  loadFonts();
}

// The hooks capture nothing of this object, so they may stay installed after it is gone.
void MyApp::wirePushSignOut_() {
  services::MyAPI::signOutHook = [] { return PushRegistrar::unregister(); };
  services::MyAPI::accountSwitchHook = []() -> async::Task<void> {
    if (services::MyAPI::auth()) co_await PushRegistrar::registerIfSignedIn();
  };
  services::MyAPI::loginApprovalPushToken = [] { return PushRegistrar::currentToken(); };
}

// Pages that need an account first open the sign-in page on the root
// navigator; true when the user came back signed in.
void MyApp::wireSignIn_() {
  signInOpener() = []() -> async::Task<std::optional<bool>> {
    QPointer<NavigatorState> navigator = co_await navigatorWhenReady(qelNavigatorKey());
    if (!navigator) co_return std::nullopt;
    // Named, never a temporary in the co_await: g++ 12 destroys those twice.
    auto pushing = MyNavigator::pushToRight(navigator, routes::kLogin, routes::loginPage());
    const QVariant result = co_await std::move(pushing);
    // The answer has three values: empty when no navigator came or the page closed without a
    // result, otherwise the page's own true or false.
    if (!result.isValid()) co_return std::nullopt;
    co_return result.toBool();
  };
}

void MyApp::startTokenRefreshTimer_() {
  tokenTimer_.stop();
  // Calling this while the timer runs begins the interval afresh, so after a resume the next tick
  // is one full kTokenRefreshEvery away.
  tokenTimer_.start(kTokenRefreshEvery);
}

void MyApp::quit() {
  // Detached, so the call returns before the tray's quit task has necessarily finished.
  async::detach(DesktopTray::instance().quit());
}

void MyApp::didChangeAppLifecycleState(Lifecycle state) {
  ClientDiagnostics::record("app_lifecycle", {{"state", lifecycleName(state)}});
  switch (state) {
    case Lifecycle::resumed:
      async::detach(resumed_());
      break;
    case Lifecycle::paused:
    case Lifecycle::hidden:
      // Both states count as background: the timer rests, and the flag tells the next resume that
      // this was a real return. Inactive sets no flag and leaves the timer running.
      wasBackgrounded_ = true;
      tokenTimer_.stop();
      break;
    case Lifecycle::detached:
      async::detach(MacosCliControlServer::stop());
      break;
    case Lifecycle::inactive:
      break;
  }
}

async::Task<> MyApp::resumed_() {
  // Read and cleared in one step, so one stay in the background leads to one app-open record and
  // one round of attribution reports. Going from inactive to resumed skips them.
  const bool wasBackgrounded = std::exchange(wasBackgrounded_, false);
  if (wasBackgrounded) async::detach(TrialOfferAnalytics::recordAppOpen(false));
  async::detach(TrialOfferAnalytics::flush());
  startTokenRefreshTimer_();
  services::ApiBackoff::instance().reset(QStringLiteral("resume"));
  ReminderScheduler::refresh();
  async::detach(PushRegistrar::registerIfSignedIn());
  services::SiteEndpoint::clearFreshness();
  if (wasBackgrounded) {
    async::detach(AppleAdsAttribution::reportIfSignedIn());
    async::detach(Ga4AppInstance::reportIfSignedIn());
  }
  async::detach(InboxSync::refresh());
  async::detach(LoginApprovalPending::check());
  // Nothing above is awaited, so one slow job does not hold up the next; this statement is what
  // makes the function a coroutine.
  co_return;
}

// Returns a reference to the member itself, so the caller can both test and set it, but only while
// this object lives.
bool& MyApp::busyFlag_(PageLink kind) {
  switch (kind) {
    case PageLink::gift:
      return giftBusy_;
    case PageLink::business:
      return businessBusy_;
    case PageLink::deviceLink:
      return deviceLinkBusy_;
    case PageLink::externalServer:
      return externalServerBusy_;
  }
  return giftBusy_;
}

namespace {

// The numbers are PageLink values cast to int by openPendingPage_: 0 must be the gift, 1 the
// business invite and 2 the device link, and anything else reads the external server. Reordering
// that enum without changing these cases would put one link's value on another's page.
async::Task<std::optional<QString>> readPending(int kind) {
  switch (kind) {
    case 0:
      co_return co_await GiftLinks::instance().pending();
    case 1:
      co_return co_await BusinessLinks::instance().pending();
    case 2:
      co_return co_await DeviceLinks::instance().pendingCode();
    default:
      co_return co_await services::ExternalServerLinks::instance().pending();
  }
}

}  // namespace

// The flag is taken before the first wait and held until the pushed page closes, so a second link
// of the same kind opens no page meanwhile. Other kinds have their own flag and are not held up. A
// way out that leaves the object alive must clear the flag, or that kind would stay blocked.
async::Task<> MyApp::openPendingPage_(PageLink kind) {
  bool& busy = busyFlag_(kind);
  if (busy) co_return;
  busy = true;
  // busy refers into this object, so self must be tested after a wait before busy is written.
  QPointer<MyApp> self(this);
  try {
    const std::optional<QString> value = co_await readPending(static_cast<int>(kind));
    if (!self) co_return;
    if (!value) {
      busy = false;
      co_return;
    }
    QPointer<NavigatorState> navigator = co_await navigatorWhenReady(qelNavigatorKey());
    if (!self) co_return;
    if (!navigator) {
      busy = false;
      co_return;
    }
    QString routeName;
    PageSpec page;
    switch (kind) {
      case PageLink::gift:
        routeName = routes::kGift, page = routes::giftPage(*value);
        break;
      case PageLink::business:
        routeName = routes::kBusiness, page = routes::businessPage(*value);
        break;
      case PageLink::deviceLink:
        routeName = routes::kDeviceLink, page = routes::deviceLinkPage(*value);
        break;
      case PageLink::externalServer:
        routeName = routes::kExternalServer, page = routes::externalServerPage(*value);
        break;
    }
    auto closed = MyNavigator::pushToRight(navigator, routeName, std::move(page));
    co_await std::move(closed);
    if (!self) co_return;
    if (kind == PageLink::externalServer) {
      // A newer link that arrived while the page was open stays pending.
      const std::optional<QString> now =
          co_await services::ExternalServerLinks::instance().pending();
      // If A was opened and B came meanwhile, now is B and value is A, so B is kept. If A is still
      // pending it is cleared, or the next check would open it again.
      if (now == value) co_await services::ExternalServerLinks::instance().clear();
      if (!self) co_return;
    }
    busy = false;
  } catch (...) {
    if (self) busy = false;
    throw;
  }
}

async::Task<> MyApp::openPendingShare_() {
  if (shareBusy_) co_return;
  QPointer<MyApp> self(this);
  const std::optional<QString> token = co_await ShareLinks::instance().pendingToken();
  // shareBusy_ is tested again because it is set only further down: two calls can both pass the
  // first test and wait for the token.
  if (!self || !token || shareBusy_) co_return;
  QPointer<NavigatorState> navigator = qelNavigatorKey().currentState();
  // Unlike openPendingPage_, this does not wait for a navigator. It leaves with shareBusy_ still
  // false, so a later call can try again.
  if (!navigator) co_return;
  shareBusy_ = true;
  qDebug().noquote() << QStringLiteral("[LINKS] accept-share page opened");
  try {
    auto closed =
        MyNavigator::pushToRight(navigator, routes::kAcceptShare, routes::acceptSharePage(*token));
    co_await std::move(closed);
  } catch (...) {
    if (self) shareBusy_ = false;
    throw;
  }
  qDebug().noquote() << QStringLiteral("[LINKS] accept-share page closed");
  if (self) shareBusy_ = false;
}

async::Task<> MyApp::openFreePage_() {
  if (freePageBusy_ || !FreeVpnLinks::pending().value()) co_return;
  freePageBusy_ = true;
  QPointer<MyApp> self(this);
  try {
    QPointer<NavigatorState> navigator = co_await navigatorWhenReady(qelNavigatorKey());
    if (!self) co_return;
    if (!navigator) {
      freePageBusy_ = false;
      co_return;
    }
    // Cleared only once there is a navigator, so the request is kept when none comes. If this runs
    // the constructor's listener, the busy flag ends that call at once.
    FreeVpnLinks::pending().setValue(false);
    // With a live element the free offer opens as a tab of the purchase entry; otherwise the
    // separate free page is pushed.
    if (qelNavigatorKey().hasLiveElement()) {
      PurchaseEntry entry;
      entry.tab = PurchaseTab::free;
      entry.trial = false;
      entry.resumeUnpaid = true;
      entry.renew = false;
      entry.freeRoute = false;
      auto opened = openPurchaseEntry(navigator, entry, QStringLiteral("free_link"));
      co_await std::move(opened);
    } else {
      auto closed = MyNavigator::pushToRight(navigator, routes::kFreeVpn,
                                             routes::freeVpnPage(QStringLiteral("deeplink")));
      co_await std::move(closed);
    }
    if (self) freePageBusy_ = false;
  } catch (...) {
    if (self) freePageBusy_ = false;
    throw;
  }
}

async::Task<> MyApp::openPurchaseLink_() {
  if (purchaseBusy_ || !PurchaseLinks::pending().value()) co_return;
  purchaseBusy_ = true;
  QPointer<MyApp> self(this);
  try {
    QPointer<NavigatorState> navigator = co_await navigatorWhenReady(qelNavigatorKey());
    if (!self) co_return;
    // The link is tested again because it may have been taken during the wait, and the next line
    // dereferences it.
    if (!navigator || !PurchaseLinks::pending().value()) {
      purchaseBusy_ = false;
      co_return;
    }
    const PendingPurchaseLink link = *PurchaseLinks::pending().value();
    // Cleared before the page opens, so a link found pending at the end of this method is a newer
    // one.
    PurchaseLinks::pending().setValue(std::nullopt);
    if (!qelNavigatorKey().hasLiveElement()) {
      purchaseBusy_ = false;
      co_return;
    }
    auto opened = openPurchaseEntry(navigator, link.entry, link.source, link.link);
    co_await std::move(opened);
    if (!self) co_return;
    purchaseBusy_ = false;
  } catch (...) {
    if (self) purchaseBusy_ = false;
    throw;
  }
  // A link that came while this one was opening is opened now.
  if (PurchaseLinks::pending().value()) async::detach(openPurchaseLink_());
}

async::Task<> MyApp::onLink_(PageLink kind) {
  QPointer<MyApp> self(this);
  // With a tray the window may be hidden, so it is shown before a page opens in it. The pending
  // value is read after this wait, so a link that has gone by then opens nothing.
  if (traySetUp()) co_await DesktopTray::instance().show();
  if (!self) co_return;
  bool pending = false;
  switch (kind) {
    case PageLink::gift:
      pending = GiftLinks::instance().pendingValue.value().has_value();
      break;
    case PageLink::deviceLink:
      pending = DeviceLinks::instance().pending.value().has_value();
      break;
    case PageLink::externalServer:
      pending = services::ExternalServerLinks::instance().pendingLink.value().has_value();
      break;
    case PageLink::business:
      // There is no early test for business invites: openPendingPage_ reads the link itself and
      // returns when there is none.
      pending = true;
      break;
  }
  if (pending) co_await openPendingPage_(kind);
}

async::Task<> MyApp::onShareToken_() {
  QPointer<MyApp> self(this);
  if (traySetUp()) co_await DesktopTray::instance().show();
  if (!self) co_return;
  if (ShareLinks::instance().pendingValue.value()) co_await openPendingShare_();
}

// Tests the payload kind by kind, and the first match returns: an end notice, a local push target,
// a change of IP, a renewal, then a plain reminder. The first two leave before reportOpened is
// called here, so a new kind's place in this order decides whether its tap is reported.
async::Task<> MyApp::openFromNotification(QString payload, std::optional<QString> reminderId) {
  if (traySetUp()) co_await DesktopTray::instance().show();
  if (const auto kind = nopay::NopayEndNotices::kindOf(payload)) {
    // The engine may be another implementation; the cast then gives null and only NopayEndTap
    // hears of the tap.
    if (auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&nopay::Nopay::engine()))
      live->noticeTapped(*kind);
    NopayEndTap::tapped(*kind);
    co_return;
  }
  if (payload.startsWith(QLatin1String("push_target_v1:"))) {
    co_await PushOpen::openLocalTarget(payload);
    co_return;
  }
  PushOpen::reportOpened({{"payload", payload}}, QStringLiteral("local"));
  // Change-IP and renewal taps are queued and need no navigator, so they come before the test that
  // gives up without one.
  if (const auto serviceId = changeIpServiceId(payload)) {
    async::detach(ChangeIpAction::enqueue(*serviceId));
    co_return;
  }
  if (const auto serviceId = renewalServiceId(payload)) {
    const QVariantMap data{{"payload", payload}};
    reportGiftRenewTap(data, *serviceId);
    async::detach(ServiceRenewalAction::enqueue(*serviceId, renewalWantsAutorenew(data)));
    co_return;
  }
  QPointer<NavigatorState> navigator = qelNavigatorKey().currentState();
  if (!navigator) co_return;
  std::optional<LoggedReminder> reminder;
  if (reminderId) {
    for (const LoggedReminder& item : ReminderLog::items().value()) {
      // Compared as text, so an id that is no number needs no error handling: "7" matches item 7,
      // while "07" or "x" matches nothing and leaves reminder empty.
      if (QString::number(item.id) == *reminderId) {
        // A copy, since the list may change during the waits below.
        reminder = item;
        break;
      }
    }
    if (reminder) co_await ReminderLog::markRead(reminder->id);
  }
  // Marking the reminder as read may wait, so the navigator tested above can be gone by now.
  if (!navigator || !qelNavigatorKey().hasLiveElement()) co_return;
  // Both text cases dereference reminder, so reminderTapAction must not choose them when its first
  // argument is false.
  switch (reminderTapAction(reminder.has_value(), payload)) {
    case ReminderTapAction::nothing:
      co_return;
    case ReminderTapAction::showText: {
      auto shown = showNotificationText(navigator, reminder->title, reminder->body,
                                        QStringLiteral("reminder"), reminder->firesAt);
      co_await std::move(shown);
      co_return;
    }
    case ReminderTapAction::showTextWithCheckout: {
      auto shown = showNotificationWithCheckout(
          navigator, reminder->firesAt, reminder->title, reminder->body,
          reminderCategoryName(reminder->category), payload, QStringLiteral("reminder"), true);
      co_await std::move(shown);
      co_return;
    }
  }
}

}  // namespace tolvan::app
