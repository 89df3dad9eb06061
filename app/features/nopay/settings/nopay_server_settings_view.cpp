/*
 * Feeds the server settings page with one map and runs its three route switches. A free function
 * builds the map from the engine's view and the page's own busy record; the state object owns that
 * record and rebuilds the map when the engine reports a change or a switch starts or ends. start()
 * has to come first, because the toggles do nothing without an engine. While a route or pair
 * switch runs, its pending value stands in for the engine's, so the control shows the wanted
 * position at once.
 */
#include "app/features/nopay/settings/nopay_server_settings_view.h"

#include <QQuickWindow>
#include <QTimer>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/settings/nopay_location_source.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "app/utils/link_pages.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::nopay {

namespace {

using screen_text::t;

}  // namespace

bool nopaySettingsStageOpen(NopayHomeStage stage) {
  return stage == NopayHomeStage::picking || stage == NopayHomeStage::running ||
         stage == NopayHomeStage::vpnOff;
}

// A running wait explains the failure better than the general text, so it wins.
QString nopaySettingsFailureText(const NopayHomeView& view) {
  if (view.switchWaitS) return t("switch_wait", {{"n", QString::number(*view.switchWaitS)}});
  return t("apply_failed");
}

QVariantMap nopayServerSettingsModel(const NopayHomeView& v, const NopaySettingsBusy& b) {
  const bool switching = v.switchingTo.has_value();
  const bool pairPending = b.pairPending.has_value();
  QVariantMap out;
  out["exitName"] = v.exitPlace.cityName.isEmpty() ? v.exitPlace.countryName : v.exitPlace.cityName;
  out["until"] = v.localEnd ? t("settings_until", {{"time", npClock(*v.localEnd)}}) : QString();
  // entryPlace is dereferenced here, so it must be set whenever isPair() is true.
  out["entry"] = v.isPair() ? t("row_entry", {{"city", v.entryPlace->cityName}}) : QString();

  QVariantMap direct{{"shown", !v.directCountryName.isEmpty()}};
  if (!v.directCountryName.isEmpty()) {
    // With the engine still at off and a pending on, the card shows on and applying. A failed run
    // drops the pending value, and the card falls back to what the engine says.
    direct["on"] = b.directPending.value_or(v.directRouting);
    direct["country"] = v.directCountryName;
    direct["applying"] = b.directPending.has_value();
    direct["disabled"] = b.direct || b.ipv6 || pairPending || switching;
    direct["title"] = t("local_direct_title");
    direct["badge"] = t("recommended");
    direct["text"] = t("local_direct_text", {{"country", v.directCountryName}});
    direct["applyingText"] = t("applying");
  }
  out["direct"] = direct;

  QVariantMap pair{{"shown", v.pairSwitch.has_value()}};
  if (v.pairSwitch) {
    const NopayPairSwitchView& ps = *v.pairSwitch;
    pair["on"] = b.pairPending.value_or(v.isPair());
    pair["applying"] = pairPending;
    // The card's own run is left out of this flag and is reported through applying; the direct
    // card above counts its own run as disabled too.
    pair["disabled"] = b.direct || b.ipv6 || switching;
    pair["title"] = ps.home ? t("pair_toggle_title_home")
                    : ps.entryCountryName.isEmpty()
                        ? t("pair_toggle_title_near_plain")
                        : t("pair_toggle_title_near", {{"country", ps.entryCountryName}});
    pair["text"] = ps.home ? t("pair_toggle_text_home") : t("pair_toggle_text_near");
    pair["applyingText"] = t("applying");
  }
  out["pair"] = pair;

  // Unknown and unavailable differ: without a value from the engine the switch is inactive and has
  // no hint, while a known but unavailable IPv6 comes with the hint text. While the engine holds a
  // pending IPv6 change, the value reads as off even if IPv6 is enabled.
  const bool known = v.ipv6.has_value();
  const bool available = known && v.ipv6->available;
  const bool enabled = known && v.ipv6->enabled;
  const bool ipv6Disabled = b.direct || pairPending || switching;
  QVariantMap ipv6{
      {"title", app::tr(QStringLiteral("ip_family_title"))},
      {"text", app::tr(QStringLiteral("ip_family_description"))},
      {"label", QStringLiteral("IPv6")},
      {"value", known && available && enabled && !v.ipv6Pending},
      {"actionable", known && available && !ipv6Disabled},
      {"busy", b.ipv6},
      {"hint", known && !available ? app::tr(QStringLiteral("ip_family_ipv6_unavailable_hint"))
                                   : QString()},
      {"applied", b.ipv6Applied.has_value()}};
  // The notice stays until the next IPv6 run begins, because runIpv6() clears it there.
  if (b.ipv6Applied)
    ipv6["appliedText"] = app::tr(*b.ipv6Applied ? QStringLiteral("ip_family_applied_on")
                                                 : QStringLiteral("ip_family_applied_off"),
                                  {{"family", QStringLiteral("IPv6")}});
  out["ipv6"] = ipv6;

  const bool noneLeft = !v.switchesUnlimited && v.switchesLeft < 1;
  // A route switch of any card makes the change of exit wait: two switches
  // at once would bring the tunnel up on whichever answer lands last.
  out["change"] =
      QVariantMap{{"enabled", !noneLeft && !switching && !b.ipv6 && !pairPending && !b.direct},
                  {"label", t("change_location")}};
  return out;
}

NopayServerSettingsState::NopayServerSettingsState(QObject* parent) : QObject(parent) {}

// Suspended switch runs hold a weak pointer to this flag. They find it false during destruction
// and expired afterwards, and leave without touching the object.
NopayServerSettingsState::~NopayServerSettingsState() {
  *life_ = false;
}

QString NopayServerSettingsState::title() const {
  return app::tr(QStringLiteral("server_settings"));
}

void NopayServerSettingsState::start(QQuickItem* page, QObject* engine) {
  // A second call is ignored, so the change signal is connected once and the screen is logged
  // once.
  if (engine_) return;
  page_ = page;
  engine_ = &nopayEngineOf(engine);
  nopayUiOf(*engine_).screen(NpScreen::a4c);
  connect(engine_, &NopayEngine::changed, this, &NopayServerSettingsState::rebuild);
  rebuild();
}

void NopayServerSettingsState::rebuild() {
  if (!engine_) return;
  const NopayHomeView v = engine_->view();
  if (!nopaySettingsStageOpen(v.stage) && !closing_) {
    // Once, after the frame: the page leaves by its own route, never by
    // whatever route happens to be on top.
    closing_ = true;
    // With this object as the timer's context, the call is dropped if the state is destroyed
    // before the timer fires.
    QTimer::singleShot(0, this, [this] {
      if (page_) NopayRoutes::remove(page_.data(), QVariant());
    });
  }
  view_ = nopayServerSettingsModel(v, busy_);
  Q_EMIT changed();
}

void NopayServerSettingsState::failed() {
  if (!engine_) return;
  QQuickWindow* window = page_ ? page_->window() : nullptr;
  // Without the snack bar item in the window there is nowhere to show the message, so the failure
  // passes silently.
  if (!window || !window->contentItem() ||
      !window->contentItem()->findChild<QObject*>(QStringLiteral("appSnackBar")))
    return;
  app::SnackBars::instance().show(nopaySettingsFailureText(engine_->view()),
                                  QStringLiteral("nopay-settings-failed"));
}

void NopayServerSettingsState::toggleDirect(bool on) {
  // This guard covers a second run of the same switch; the other cards are held back by the
  // disabled flags in the map.
  if (!engine_ || busy_.direct) return;
  const NopayHomeView v = engine_->view();
  nopayUiOf(*engine_).ruDirect(v.directCountryCode, on);
  async::detach(runDirect(on));
}

async::Task<> NopayServerSettingsState::runDirect(bool on) {
  // The weak pointer lives in the coroutine frame, so it can be read after the await even if the
  // object is gone. The check below tests it before engine_, which is a member.
  std::weak_ptr<bool> life = life_;
  busy_.direct = true;
  busy_.directPending = on;
  rebuild();
  const bool ok = co_await engine_->setLocalDirect(on);
  if (const auto alive = life.lock(); !alive || !*alive || !engine_) co_return;
  // Both fields are cleared before the rebuild; otherwise the card would keep showing the pending
  // position after a failure.
  busy_.direct = false;
  busy_.directPending.reset();
  rebuild();
  if (!ok) failed();
}

void NopayServerSettingsState::togglePair(bool pair) {
  // The pending value doubles as the busy flag of this switch, so it has to be reset on success
  // and on failure alike.
  if (!engine_ || busy_.pairPending) return;
  async::detach(runPair(pair));
}

async::Task<> NopayServerSettingsState::runPair(bool pair) {
  std::weak_ptr<bool> life = life_;
  busy_.pairPending = pair;
  rebuild();
  const bool ok = co_await engine_->setPairEntry(pair);
  if (const auto alive = life.lock(); !alive || !*alive || !engine_) co_return;
  busy_.pairPending.reset();
  rebuild();
  if (!ok) failed();
}

void NopayServerSettingsState::toggleIpv6(bool on) {
  if (!engine_ || busy_.ipv6) return;
  async::detach(runIpv6(on));
}

async::Task<> NopayServerSettingsState::runIpv6(bool on) {
  std::weak_ptr<bool> life = life_;
  busy_.ipv6 = true;
  busy_.ipv6Applied.reset();
  rebuild();
  const bool ok = co_await engine_->setIpv6(on);
  if (const auto alive = life.lock(); !alive || !*alive || !engine_) co_return;
  busy_.ipv6 = false;
  if (ok)
    busy_.ipv6Applied = on;
  else
    busy_.ipv6Applied.reset();
  rebuild();
  if (!ok) failed();
}

void NopayServerSettingsState::changeLocation() {
  // Reads the flag from the last built map, so a direct call obeys the same rule as the button.
  if (!engine_ || !view_.value(QStringLiteral("change")).toMap().value("enabled").toBool()) return;
  nopayUiOf(*engine_).tap(NpTarget::changeLocation);
  async::detach(runChangeLocation());
}

async::Task<> NopayServerSettingsState::runChangeLocation() {
  // Local copies keep the coroutine off the members once it has been suspended, since the state
  // may be destroyed while the other page is open.
  QPointer<QQuickItem> page = page_;
  QPointer<NopayEngine> engine = engine_;
  if (openChangeLocation)
    co_await openChangeLocation(page, *engine);
  else
    co_await openNopayChangeLocation(page, *engine);
}

void NopayServerSettingsState::back() {
  NopayRoutes::pop(page_.data(), QVariant());
}

app::PageSpec nopayServerSettingsPage(NopayEngine& engine) {
  return {app::routes::pageUrl(app::routes::kNopayServerSettings),
          {{"engine", QVariant::fromValue<QObject*>(&engine)}}};
}

async::Task<> openNopayChangeLocation(QQuickItem* context, NopayEngine& engine) {
  (void)context;
  nopayUiOf(engine).screen(NpScreen::a4c2);
  app::NavigatorState* navigator = app::qelNavigatorKey().currentState();
  if (navigator == nullptr) co_return;
  // The source lives as long as the page it was pushed with.
  auto source = std::make_shared<NopayLocationSource>(engine);
  auto pushed = navigator->push(app::routes::kNopayChangeLocation,
                                {app::routes::pageUrl(app::routes::kNopayChangeLocation),
                                 {{"nopaySource", QVariant::fromValue<QObject*>(source.get())}}});
  // Waiting here keeps the coroutine frame, and with it the source, alive until the page closes;
  // the page was given a bare pointer to it.
  co_await std::move(pushed);
}

}  // namespace tolvan::nopay
