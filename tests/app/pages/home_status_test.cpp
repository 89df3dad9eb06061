// The home screen's status pieces without a window: the design and label
// words, the phase texts and clock, the ring state the page derives, the
// protocol pill's entries and width, the label's clock, the art loops and
// what the painters put on a canvas.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include <QTest>
#include "app/features/desktop/desktop_tray.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/models/service_location_label.h"
#include "app/pages/home/home_free_entry.h"
#include "app/pages/home/home_status.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/split_exit_notice.h"
#include "app/widgets/home/connect_status_label.h"
#include "app/widgets/home/ring_art.h"
#include "app/widgets/home/ring_art_item.h"
#include "app/widgets/home/vpn_list_groups.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using vpn::VPNProtocolType;
using vpn::fixtures::b64;
using vpn::fixtures::entry;
using Json = models::Json;

TEST(StatusDesignWords, MapToDesignsWithGearCForEverythingElse) {
  // The padded "  GLOBE  " and the upper-case "GEAR-B" pin that parsing trims blanks and ignores
  // case. The empty word lands on gearC, so an unset value still picks a design. Several words may
  // share one design: both "Classic" and "before" give current, and both "i" and "globe" give
  // globe.
  const std::vector<std::pair<const char*, VpnStatusDesign>> cases{
      {"", VpnStatusDesign::gearC},          {"  GLOBE  ", VpnStatusDesign::globe},
      {"i", VpnStatusDesign::globe},         {"GEAR-B", VpnStatusDesign::gearB},
      {"gear-a", VpnStatusDesign::gearA},    {"gear_c", VpnStatusDesign::gearC},
      {"gear", VpnStatusDesign::gearC},      {"j", VpnStatusDesign::gearC},
      {"a", VpnStatusDesign::ring},          {"b", VpnStatusDesign::capsule},
      {"c", VpnStatusDesign::accent},        {"d", VpnStatusDesign::halo},
      {"e", VpnStatusDesign::arc},           {"f", VpnStatusDesign::header},
      {"g", VpnStatusDesign::jelly},         {"h", VpnStatusDesign::liquid},
      {"Classic", VpnStatusDesign::current}, {"before", VpnStatusDesign::current},
  };
  for (const auto& [word, design] : cases)
    EXPECT_EQ(parseStatusDesign(word), design) << '"' << word << '"';
}

TEST(StatusDesignWords, LabelWordsAndWhatEachDesignHidesOrTints) {
  // An empty word means variant b here, while "0", "2" and "d" switch the label off. Unlike the
  // design words, an unknown label word therefore hides something instead of falling back to a
  // default look.
  const std::vector<std::pair<const char*, ConnectLabelVariant>> words{
      {"", ConnectLabelVariant::b},    {" TRUE ", ConnectLabelVariant::b},
      {"1", ConnectLabelVariant::b},   {"on", ConnectLabelVariant::b},
      {"A", ConnectLabelVariant::a},   {"c", ConnectLabelVariant::c},
      {"0", ConnectLabelVariant::off}, {"2", ConnectLabelVariant::off},
      {"d", ConnectLabelVariant::off},
  };
  for (const auto& [word, variant] : words)
    EXPECT_EQ(parseConnectLabel(word), variant) << '"' << word << '"';

  // The two sets are independent: ring is in both, capsule only keeps its label, and halo only
  // turns green. A new design has to be placed in or left out of both on purpose, because the loop
  // below checks it against both.
  const std::set<VpnStatusDesign> shown{VpnStatusDesign::ring, VpnStatusDesign::capsule,
                                        VpnStatusDesign::accent, VpnStatusDesign::current};
  const std::set<VpnStatusDesign> green{VpnStatusDesign::ring, VpnStatusDesign::halo,
                                        VpnStatusDesign::jelly, VpnStatusDesign::liquid,
                                        VpnStatusDesign::globe};
  // Walks the enum by number, which relies on its values running from 0 without gaps and on
  // current being the last. A design added after current would not be visited.
  for (int i = 0; i <= int(VpnStatusDesign::current); ++i) {
    const auto d = VpnStatusDesign(i);
    // Membership is turned round here: the set lists the designs that show the label, and the
    // function answers whether it is hidden. Capsule is in the set, so hidesConnectLabel must give
    // false for it.
    EXPECT_EQ(hidesConnectLabel(d), !shown.count(d)) << designName(d).toStdString();
    EXPECT_EQ(greenRingWhenOn(d), green.count(d) > 0) << designName(d).toStdString();
    // The name has to parse back to the same design, so two designs can't share a name.
    EXPECT_EQ(designFromName(designName(d)), d);
  }
}

TEST(StatusTexts, ClockCapsuleAndGearWords) {
  // A negative span, as after the system clock is set back, is held at zero instead of printing a
  // minus sign.
  EXPECT_EQ(connectedClockText(-5s), "0:00");
  // 247 s is 4 times 60 plus 7. Seconds are padded to two digits and minutes are not, until an
  // hour figure stands in front of them as in 1:04:07.
  EXPECT_EQ(connectedClockText(247s), "4:07");
  EXPECT_EQ(connectedClockText(59min + 59s), "59:59");
  EXPECT_EQ(connectedClockText(60min), "1:00:00");
  EXPECT_EQ(connectedClockText(1h + 4min + 7s), "1:04:07");

  auto& texts = StatusTexts::instance();
  // Most expectations below compare one text with another instead of with a literal, so rewording
  // a phase does not break them; only the rule that joins the parts is checked.
  const QString on = texts.phaseText("on");
  // An empty part takes its separator with it: no country and no address leaves just the phase
  // word, and a missing country doesn't leave two dots in a row.
  EXPECT_EQ(texts.capsuleText("on", "", ""), on);
  EXPECT_EQ(texts.capsuleText("on", "", "1.2.3.4"), on + " · 1.2.3.4");
  EXPECT_EQ(texts.capsuleText("on", "Germany", "1.2.3.4"), on + " · Germany · 1.2.3.4");
  // While busy, the country and the address are ignored even though both are passed; the capsule
  // shows the busy text alone.
  EXPECT_EQ(texts.capsuleText("connecting", "Germany", "1.2.3.4"), texts.busyText("connecting"));

  EXPECT_EQ(texts.gearWord("on"), "VPN ON");
  EXPECT_EQ(texts.gearWord("off"), "VPN OFF");
  EXPECT_EQ(texts.gearStateWord("on"), "ON");
  EXPECT_EQ(texts.gearStateWord("off"), "OFF");
  // In a left-to-right language the busy word is upper-cased to match ON and OFF. This is the half
  // of the rule that the Urdu case below reverses.
  EXPECT_EQ(texts.gearStateWord("disconnecting"), texts.busyText("disconnecting").toUpper());
  EXPECT_EQ(texts.gearLetterSpacing("gearB"), 3.2);
  EXPECT_EQ(texts.gearLetterSpacing("gearC"), 1.8);
  // Right to left: the case of the busy text stays and the letters close up.
  AppLocale::update(QStringLiteral("ur"));
  EXPECT_EQ(texts.gearWord("connecting"), texts.busyText("connecting"));
  EXPECT_EQ(texts.gearLetterSpacing("gearB"), 0);
  // With no country, the text on the arc is just the phase text, as with the capsule.
  EXPECT_EQ(texts.arcText("off", ""), texts.phaseText("off"));
  // The locale is shared by the process, so it is put back before later tests compare texts. The
  // checks above are EXPECTs, which let the test run on to this line even when one fails.
  AppLocale::reset();
  EXPECT_TRUE(rightToLeftLanguage("ar"));
  EXPECT_FALSE(rightToLeftLanguage("ru"));
}

TEST(ProtocolPill, WidthAndEntries) {
  // Two text widths and the room available go in. The narrow pair gets 284 in a room of 400, and
  // the wide pair stops at 368, which is the room less 32.
  EXPECT_EQ(home::protocolPillWidth(60, 80, 400), 284);
  EXPECT_EQ(home::protocolPillWidth(80, 150, 400), 336);
  EXPECT_EQ(home::protocolPillWidth(100, 300, 400), 368);
  // In a room of 300 the result is 268, again the room less 32. That is below the 284 a narrow
  // pair gets above, so fitting the room wins over the usual minimum.
  EXPECT_EQ(home::protocolPillWidth(10, 10, 300), 268);

  using Kind = ProtocolPillItem::Kind;
  // Three lists go in: the usable protocols, those that need a reinstall, and the names of those
  // without IPv6. The result is orvix, the divider, wireguard and the reinstall entry for openvpn,
  // which makes four.
  const auto items =
      home::protocolPillItems({VPNProtocolType::tolvanOrvix, VPNProtocolType::wireguard},
                              {VPNProtocolType::openvpn}, {"wireguard"});
  // An ASSERT, since the lines below index up to 3 and would read past the end of a shorter list.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].protocol, VPNProtocolType::tolvanOrvix);
  EXPECT_EQ(items[1].kind, Kind::divider);
  EXPECT_EQ(items[2].protocol, VPNProtocolType::wireguard);
  // The third list is matched by the protocol's name, unlike the first two, which hold enum
  // values. Only the named protocol carries the flag; orvix, checked next, does not.
  EXPECT_TRUE(items[2].ipv6Unsupported);
  EXPECT_FALSE(items[0].ipv6Unsupported);
  EXPECT_EQ(items[3].kind, Kind::reinstall);
  // Only the core: the divider still follows it, nothing after.
  const auto core = home::protocolPillItems({VPNProtocolType::tolvanOrvix}, {}, {});
  ASSERT_EQ(core.size(), 2u);
  EXPECT_EQ(core[1].kind, Kind::divider);
  // Without the core protocol there is no divider either: one protocol gives one entry.
  EXPECT_EQ(home::protocolPillItems({VPNProtocolType::wireguard}, {}, {}).size(), 1u);
}

// Gives the tests below a signed-in page with its status model attached and no services yet, so a
// test starts in the loading state until it calls setServices. Tests write some page fields
// directly, such as connectState_ and switching_, to reach a state without a running tunnel.
class HomeStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services here run on the core, which an earlier suite may have
    // marked missing for the process.
    orvix::OrvixVPNProtocol::setNativeUnavailableForTesting(false);
    // The token is static and stands for being signed in; resetting it in the middle of a test
    // turns the user into a guest. It is set before the model meets the page.
    services::MyAPI::accessToken = QStringLiteral("token");
    model.setPage(&page);
  }
  // The active service's id and the account state are static and outlive the fixture, so they are
  // cleared here. Otherwise the next test would describe a tunnel that it never started.
  void TearDown() override {
    MyVPN::activeServiceId.clear();
    services::MyAPI::resetForTesting();
  }
  static models::ActiveService service(const std::string& id, Json extra = Json::object()) {
    Json json{{"id", id},
              {"location", "Frankfurt-2"},
              {"flag", "de"},
              {"ipv4", " 10.1.2.3 "},
              {"protocol_id", "tolvan-orvix"},
              {"protocols",
               Json::array({entry("tolvan-orvix",
                                  {{"config_json", b64(vpn::fixtures::orvixEnvelope())}})})}};
    // The merge replaces whole top-level keys, so passing an empty "protocols" array leaves the
    // service with no protocol at all instead of adding to the default one.
    json.update(extra);
    return vpn::fixtures::service(json);
  }
  tolvan::testing::ScopedEngineMarks engineMarks;
  // Declared before the model, so it is destroyed after it: the page pointer handed over in SetUp
  // stays valid for the whole life of the model.
  HomePageState page;
  HomeStatusModel model;
};

TEST_F(HomeStatus, MainActionAndBlockedReason) {
  // Loading: disabled, no reason, so a press is not passed on.
  EXPECT_FALSE(model.mainActionEnabled());
  EXPECT_FALSE(model.mainActionTappable());

  // Setting the list ends the loading state and leaves a service selected, which is why the action
  // is enabled without any choice made by the test.
  page.setServices({service("a"), service("b")});
  EXPECT_TRUE(model.mainActionEnabled());
  // With services listed but none selected, the action is disabled and has a reason. The reason is
  // what keeps it tappable, in contrast to the loading state above, where there is nothing to tell
  // the user.
  page.clearSelectionForTest();
  EXPECT_FALSE(model.mainActionEnabled());
  EXPECT_EQ(model.blockedReasonKey(), "please_select_location");
  EXPECT_TRUE(model.mainActionTappable());

  // A busy button or a guest: always enabled.
  page.connectState_ = ConnectState::connecting;
  // The selection is still cleared here, so it is the busy state alone that enables the action and
  // removes the reason; a user must be able to stop a connection attempt.
  EXPECT_TRUE(model.mainActionEnabled());
  EXPECT_FALSE(model.blockedReasonKey());
  EXPECT_EQ(model.phase(), "connecting");
  // Back to idle before the token goes, so that the next two checks rest on being a guest and not
  // on the busy state.
  page.connectState_ = ConnectState::disconnect;
  services::MyAPI::accessToken.reset();
  EXPECT_TRUE(model.mainActionEnabled());
  EXPECT_FALSE(model.blockedReasonKey());

  // Signed in with no services: the press leads to adding a location.
  services::MyAPI::accessToken = QStringLiteral("token");
  page.setServices({});
  EXPECT_TRUE(model.mainActionEnabled());
}

// While the test's tunnel redials its node, the line under the ring names
// the exit's city and tells a refusal from silence by the core's last
// carrier error; it goes once the tunnel carries again.
TEST_F(HomeStatus, ATestsRedialingTunnelSaysWhyUnderTheRing) {
  tolvan::testing::ScopedTranslations texts;
  // The expected sentences are English literals, so the locale is fixed, and the test stops here
  // if its texts can't be loaded.
  ASSERT_TRUE(Translations::instance().useLocale("en"));
  // The page's first frame never comes: no trial engine is built behind the view set here.
  const auto firstFrame = std::exchange(NopayHomeHooks::afterFirstFrame, [](std::function<void()>) {});
  page.nopay().attach();
  NopayHomeView view;
  view.stage = NopayHomeStage::running;
  view.trial.exitPlace = nopay::NopayPlace{"de", "Germany", "Frankfurt"};
  // Both readings have a live core with no carriers. Only "last_error" differs: without it the
  // server is said not to answer, and with a refused connection it is said to refuse.
  const struct {
    const char* quality;
    const char* text;
  } cases[] = {
      {R"({"live":true,"carriers":0})", "The VPN server in Frankfurt does not answer. Reconnecting…"},
      {R"({"live":true,"carriers":0,"last_error":"ORVIX_RETRY_NETWORK:refused"})",
       "The VPN server in Frankfurt refuses the connection. Reconnecting…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    // Swaps the reading of the core's quality for a fixed answer, so no tunnel is needed to
    // produce the carrier state of the case.
    page.probes.readOrvixQuality = [quality = std::string(c.quality)]()
        -> async::Task<std::optional<std::string>> { co_return quality; };
    // Going through connected first empties the reason, so the text waited for below must come
    // from this case's reading and can't be left over from the previous case.
    view.tunnelLook = QStringLiteral("connected");
    page.nopay().setView(view);
    EXPECT_EQ(page.trialReconnectReason(), "");
    view.tunnelLook = QStringLiteral("reconnecting");
    page.nopay().setView(view);
    EXPECT_EQ(model.ringState(), "connecting");
    // The reason needs the asynchronous quality reading, so it is not there right after setView;
    // the wait keeps the event loop running until it arrives.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.trialReconnectReason() == c.text; }, 10000))
        << page.trialReconnectReason().toStdString();
  }
  view.tunnelLook = QStringLiteral("connected");
  page.nopay().setView(view);
  EXPECT_EQ(model.ringState(), "connect");
  EXPECT_EQ(page.trialReconnectReason(), "");
  // Detaches the trial before the real first-frame hook returns, so the hook is never restored
  // under an attached trial.
  page.nopay().detach();
  NopayHomeHooks::afterFirstFrame = firstFrame;
}

// While the trial shows its tunnel, or loads an offer, its look decides the
// ring and keeps the main action enabled; its welcome action only while the
// test is offered to a signed-in user.
TEST_F(HomeStatus, TrialLookDecidesTheRingAndOffersItsWelcomeAction) {
  page.setServices({service("a")});
  // Loading is switched back on so that the page's own rules disable the action. Anything enabled
  // in the loop below is then owed to the trial's look alone.
  page.servicesLoading_ = true;
  EXPECT_FALSE(model.mainActionEnabled());
  NopayHomeView view;
  view.stage = NopayHomeStage::running;
  // The ring words name the button's state: "disconnect" belongs to an idle tunnel and "connect"
  // to a connected one. Reconnecting shares the ring of connecting.
  for (const auto& [look, ring] :
       std::vector<std::pair<const char*, const char*>>{{"idle", "disconnect"},
                                                        {"connecting", "connecting"},
                                                        {"connected", "connect"},
                                                        {"disconnecting", "disconnecting"},
                                                        {"reconnecting", "connecting"}}) {
    view.tunnelLook = QString::fromLatin1(look);
    page.nopay().setView(view);
    EXPECT_EQ(model.ringState(), ring) << look;
    EXPECT_TRUE(model.mainActionEnabled()) << look;
  }
  // Emptying the view drops both the stage and the look left by the loop, so the loading offer
  // alone has to turn the ring busy.
  view = {};
  view.offerLoading = true;
  page.nopay().setView(view);
  EXPECT_EQ(model.ringState(), "connecting");
  view.offerLoading = false;
  page.nopay().setView(view);
  EXPECT_EQ(model.ringState(), "disconnect") << "no look: the page's own state";
  // The services are still marked as loading, so without a look from the trial the action falls
  // back to disabled, as at the start of the test.
  EXPECT_FALSE(model.mainActionEnabled());

  int starts = 0;
  view.stage = NopayHomeStage::offer;
  view.minutes = 30;
  // Counts the starts. The two later taps, as a guest and during a running test, are both judged
  // by the final check that the count is still 1.
  view.startTapped = [&] { ++starts; };
  page.nopay().setView(view);
  // The action carries the offered length, here 30 minutes, so the banner can name it; an empty
  // map is how the page says there is no action.
  EXPECT_EQ(page.trialBannerAction(), (QVariantMap{{"minutes", 30}}));
  page.tapTrialBannerAction();
  EXPECT_EQ(starts, 1);
  services::MyAPI::accessToken.reset();
  EXPECT_TRUE(page.trialBannerAction().isEmpty()) << "a guest";
  page.tapTrialBannerAction();
  services::MyAPI::accessToken = QStringLiteral("token");
  view.stage = NopayHomeStage::running;
  page.nopay().setView(view);
  EXPECT_TRUE(page.trialBannerAction().isEmpty()) << "a running test";
  page.tapTrialBannerAction();
  EXPECT_EQ(starts, 1);
}

TEST_F(HomeStatus, TheTunnelsServiceIsDescribed) {
  // Differs from service "a" in city, flag and address, so a mix-up between the running and the
  // selected service shows in either of the two values compared below.
  auto berlin = service("b", {{"location", "Berlin"}, {"flag", "nl"}, {"ipv4", "10.9.9.9"}});
  page.setServices({service("a"), berlin});
  // No tunnel runs yet, so the selected first service is described, its address without the blanks
  // it was built with.
  EXPECT_EQ(model.statusIp(), "10.1.2.3");
  EXPECT_EQ(model.statusFlag(), "de");
  EXPECT_FALSE(model.statusCountry().isEmpty());

  // The selection stays on "a"; the running tunnel's id is enough to move the description to "b".
  MyVPN::activeServiceId = "b";
  EXPECT_EQ(model.statusIp(), "10.9.9.9");
  EXPECT_EQ(model.statusFlag(), "nl");

  // The tunnel's service is not listed: the selected one is described, without a city.
  MyVPN::activeServiceId = "gone";
  EXPECT_EQ(model.statusFlag(), "de");
  EXPECT_TRUE(model.labelCity().isEmpty());

  // A free service, or blanks, show no address.
  MyVPN::activeServiceId.clear();
  // The default address is still in this service's data; the free tier is what hides it. The blank
  // address after it is the other way to the same empty result, through trimming.
  page.setServices({service("f", {{"service_tier", "free"}})});
  EXPECT_TRUE(model.statusIp().isEmpty());
  page.setServices({service("s", {{"ipv4", "   "}})});
  EXPECT_TRUE(model.statusIp().isEmpty());
}

TEST_F(HomeStatus, PillFollowsTheSelectionAndGreysWhileBusy) {
  EXPECT_FALSE(model.pillShown());
  page.setServices({service("a")});
  ASSERT_TRUE(model.pillShown());
  EXPECT_EQ(model.pillNames(), QStringList{"TolvanVPN"});
  EXPECT_EQ(model.pillIndex(), 0);
  EXPECT_FALSE(model.pillBusy());
  // Holds the model to the limits tested for protocolPillWidth: at least 284 in a room of 400, and
  // no more than 268 in a room of 300.
  EXPECT_GE(model.pillWidthFor(400), 284);
  EXPECT_LE(model.pillWidthFor(300), 268);
  page.switching_ = true;
  EXPECT_TRUE(model.pillBusy());
  // Cleared again so that the disconnecting state has to grey the pill by itself.
  page.switching_ = false;
  page.connectState_ = ConnectState::disconnecting;
  EXPECT_TRUE(model.pillBusy());
}

TEST_F(HomeStatus, ErrorNoticeClosesOnlyTheNoticeItWasBuiltFor) {
  page.setServices({service("a")});
  // Ties the errors to the account signed in now. The last part of the test relies on this: once
  // the token is gone, an error captured under it can't be closed.
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  page.setHomeError(QStringLiteral("first"), origin);
  // The number a notice would be built with. Setting the second error moves it on, so a press on
  // the first notice carries an outdated number and can be told apart.
  const int first = model.errorSeq();
  page.setHomeError(QStringLiteral("second"), origin);
  ::tolvan::testing::clearRecordedEvents();
  // The replaced notice's button does nothing.
  EXPECT_FALSE(model.dismissError(first));
  EXPECT_EQ(page.homeErrorText(), "second");
  EXPECT_TRUE(model.dismissError(model.errorSeq()));
  EXPECT_TRUE(page.homeErrorText().isEmpty());
  // Exactly one event: the refused attempt on the first notice recorded nothing, and the accepted
  // one recorded itself once with the selected service's id.
  ASSERT_EQ(::tolvan::testing::recordedActions().size(), 1u);
  const auto& event = ::tolvan::testing::recordedActions().front();
  EXPECT_EQ(event.name, "ui_action");
  EXPECT_EQ(event.properties["action"], "home_error_dismissed");
  EXPECT_EQ(event.properties["service_id"], "a");
  // An error of a signed-out account is no longer its notice's to close.
  page.setHomeError(QStringLiteral("third"), HomeErrorOrigin{AccountSnapshot::capture()});
  services::MyAPI::accessToken.reset();
  EXPECT_FALSE(model.dismissError(model.errorSeq()));
  EXPECT_EQ(page.homeErrorText(), "third");
}

TEST_F(HomeStatus, TrayFollowsTheTunnelsServiceAndTheUnusableProtocolNotice) {
  DesktopTray::instance().resetForTesting();
  page.setServices({service("a"), service("b", {{"location", "Amsterdam"}, {"flag", "nl"}})});
  MyVPN::activeServiceId = "b";
  // The test sends the page's change signal itself after setting the static id, and the tray's
  // facts are read only after that.
  Q_EMIT page.changed();
  const auto& facts = DesktopTray::instance().homeFacts();
  EXPECT_EQ(facts.location, model.statusCountry());
  // The running service is in Amsterdam and the selected one in Frankfurt, so this rules out a
  // tray that still names the selection.
  EXPECT_NE(facts.location, QString::fromStdString(
                                models::serviceLocationLabels({service("a")}, "en").front().title));
  EXPECT_TRUE(facts.signedIn);
  EXPECT_TRUE(facts.mainActionEnabled);
  EXPECT_FALSE(facts.hasError);
  // The second signal carries no new facts, and the revision must not move. This keeps the tray
  // from being rebuilt on each signal of the page.
  const int revision = DesktopTray::instance().factsRevision();
  Q_EMIT page.changed();
  EXPECT_EQ(DesktopTray::instance().factsRevision(), revision);  // nothing moved

  EXPECT_TRUE(model.unavailableProtocolKey().isEmpty());
  // With no protocols and no protocol id there is nothing to connect with, so the notice names the
  // missing configuration. The next service has the same gap, and its "provisioning" entry alone
  // changes the message.
  page.setServices({service("bare", {{"protocols", Json::array()}, {"protocol_id", nullptr}})});
  EXPECT_EQ(model.unavailableProtocolKey(), "protocol_configuration_unavailable");
  // A bought service the backend still sets up lacks no protocol: it is not ready yet.
  page.setServices({service("new", {{"protocols", Json::array()},
                                    {"protocol_id", nullptr},
                                    {"provisioning", {{"eta_seconds", 900}}}})});
  EXPECT_EQ(model.unavailableProtocolKey(), "server_is_being_configured_please_wait");
  // The service still being set up stays selected, so this also pins the order: a failed stop
  // during a protocol switch is reported ahead of the notice about the service.
  page.switchStopError_ = "protocol_switch_stop_failed";
  EXPECT_EQ(model.unavailableProtocolKey(), "protocol_switch_stop_failed");
  DesktopTray::instance().resetForTesting();
}

// A free route runs under its session's id while a paid service stays
// selected: heading, status and tray name the saved free route, the one the
// tunnel goes to, and fall back to the selection once nothing runs.
TEST_F(HomeStatus, AFreeSessionIsNamedByTheSavedFreeRouteNotTheSelection) {
  DesktopTray::instance().resetForTesting();
  // The name holds country and city joined by a dot, with the server's number at the end. The
  // checks below take it apart in different ways: heading "Amsterdam 1", country "Netherlands",
  // label "Amsterdam".
  const models::FreeVpnLocation amsterdam{7, "Netherlands · Amsterdam 1", "NL", true};
  page.setServices({service("paid"), freeSavedService(amsterdam, Json())});
  // The paid service must be the selected one; otherwise a heading index of 1 would not prove that
  // the free route overrides the selection.
  ASSERT_EQ(page.selectedIndex(), 0);
  // Both kinds of id must lead to the saved route: that of a running session and the fixed id of
  // the saved entry itself.
  for (const std::string running : {"free:session-7", kFreeSavedServiceId}) {
    MyVPN::activeServiceId = running;
    Q_EMIT page.changed();
    EXPECT_EQ(page.headingIndex(), 1) << running;
    EXPECT_EQ(page.headingServiceName(), "Amsterdam 1") << running;
    // The location gives its country code as "NL"; the flag comes out in lower case, like the
    // flags of other services.
    EXPECT_EQ(model.statusFlag(), "nl") << running;
    EXPECT_EQ(model.statusCountry(), "Netherlands") << running;
    // The labels write a city without its server's number.
    EXPECT_EQ(model.labelCity(), "Amsterdam") << running;
    EXPECT_EQ(DesktopTray::instance().homeFacts().location, "Netherlands · Amsterdam") << running;
  }
  // A session of a route no longer listed names nothing wrong: the selection stands.
  page.setServices({service("paid")});
  Q_EMIT page.changed();
  EXPECT_EQ(page.headingIndex(), 0);
  MyVPN::activeServiceId.clear();
  // The free route is listed again but nothing runs, so being listed is not enough to take the
  // heading from the selected service.
  page.setServices({service("paid"), freeSavedService(amsterdam, Json())});
  Q_EMIT page.changed();
  EXPECT_EQ(page.headingIndex(), 0);
  EXPECT_EQ(model.statusFlag(), "de");
  DesktopTray::instance().resetForTesting();
}

TEST_F(HomeStatus, SplitExitsShowUntilDismissedAndNeverForGuestOrCompanyServices) {
  // Dismissals are saved, so the test gets an empty store in memory. The shared instance is reset
  // after the store is swapped, so it can't go on with what it read from the previous one.
  PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  SharedPreferences::resetInstance();
  auto& dismissals = services::SplitExitDismissals::instance();
  dismissals.resetForTesting();
  const Json down{{"split_exit", {{"state", "down"}, {"entry", "e"}}}};
  // A copy of the same broken exit plus an organization id. It differs from service "a" in nothing
  // else, so the id alone keeps it out of the list.
  Json company = down;
  company["corporate_organization_id"] = "org";
  page.setServices({service("a", down), service("b"), service("c", company)});
  EXPECT_EQ(model.splitExitsDownIds(), QStringList{"a"});
  model.dismissSplitExits();
  // Lets the event loop run briefly so that queued work of the dismissal can finish before the
  // list is read again.
  QTest::qWait(20);
  EXPECT_TRUE(model.splitExitsDownIds().isEmpty());
  // An exit that goes down later shows again.
  page.setServices({service("a", down), service("b", down)});
  EXPECT_EQ(model.splitExitsDownIds(), QStringList{"b"});
  EXPECT_FALSE(model.splitMissing());
  dismissals.resetForTesting();
  SharedPreferences::resetInstance();
}

TEST_F(HomeStatus, TierBadgeByServiceExternalFirst) {
  struct Case {
    Json extra;
    std::optional<QString> text;
  };
  // No badge is told apart from a badge by nullopt. The last row has both an external access and a
  // shared tier, and the external word wins.
  const std::vector<Case> cases{
      {Json::object(), std::nullopt},
      {{{"vpn_tier", "shared"}}, QStringLiteral("SHARED")},
      {{{"vpn_tier", "free"}}, QStringLiteral("FREE")},
      {{{"access", "external"}}, QStringLiteral("EXTERNAL")},
      {{{"access", "external"}, {"vpn_tier", "shared"}}, QStringLiteral("EXTERNAL")},
  };
  for (const auto& c : cases) {
    const auto badge = VpnTierBadge::forService(service("t", c.extra));
    // Compares optionals instead of strings, so a service that should have no badge fails the
    // check even if the badge it got had an empty text.
    EXPECT_EQ(badge ? std::optional<QString>(QString::fromStdString(badge->text())) : std::nullopt,
              c.text)
        << c.extra.dump();
  }
  const auto large = VpnTierBadge::forService(service("t", {{"vpn_tier", "free"}}), true);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->textSize(), 11);
  EXPECT_EQ(large->key(), "vpn-tier-badge-FREE");
  EXPECT_EQ(large->look().rgb, 0x78D6A2u);
}

TEST(ConnectStatusLabel, ConnectedSinceSurvivesRebuildsAndAnyOtherPhaseClearsIt) {
  qint64 now = 1'000'000;
  auto& clock = ConnectStatusLabelState::clock();
  // The clock is shared by all labels, and its replacement below refers to a local variable. The
  // original must return before the test ends, or a later label would read a variable that is
  // gone.
  const auto saved = clock;
  clock = [&] { return now; };
  ConnectStatusLabelState label;
  label.setVariant("c");
  label.setPhase("on");
  ASSERT_TRUE(label.connectedSince());
  EXPECT_TRUE(label.ticking());
  // 59 minutes and 59 seconds in milliseconds, 3,599,000. One more second below makes 3,600 s and
  // brings in the hour figure.
  now += (59 * 60 + 59) * 1000;
  // Setting the same phase again is what a rebuild does. The start time must survive it, or the
  // clock would fall back to 0:00.
  label.setPhase("on");
  EXPECT_EQ(label.elapsedText(), "59:59");
  now += 1000;
  EXPECT_EQ(label.elapsedText(), "1:00:00");
  label.setPhase("disconnecting");
  EXPECT_FALSE(label.connectedSince());
  EXPECT_FALSE(label.ticking());
  EXPECT_FALSE(label.buttonEnabled());
  // The start was forgotten on disconnecting, so this connection counts from zero although the
  // label is the same object.
  label.setPhase("on");
  EXPECT_EQ(label.elapsedText(), "0:00");
  // Only variant C ticks; B shows no clock.
  label.setVariant("b");
  EXPECT_FALSE(label.ticking());
  // Set through Qt's property system by name, as a QML binding would do it. In the connected phase
  // the button needs this action to be enabled.
  label.setProperty("hasAction", true);
  EXPECT_TRUE(label.buttonEnabled());
  EXPECT_EQ(label.buttonOutline(true), QColor(0xFF, 0x8A, 0x80));
  EXPECT_EQ(label.buttonFill(false), QColor(Qt::transparent));
  clock = saved;
}

TEST(ArtLoops, PeriodsRunRulesAndFrozenFrames) {
  struct Case {
    const char* kind;
    ConnectLabelPhase phase;
    int period;
    bool running;
  };
  // A row gives the length of one loop and whether it runs at all. A rule that doesn't run still
  // has a period: the arc keeps 2200 ms when on, yet moves only while busy.
  const std::vector<Case> cases{
      {"jelly", ConnectLabelPhase::connecting, 1700, true},
      {"jelly", ConnectLabelPhase::on, 4600, true},
      {"jelly", ConnectLabelPhase::off, 6000, true},
      {"liquid", ConnectLabelPhase::disconnecting, 3200, true},
      {"liquid", ConnectLabelPhase::off, 5200, false},
      {"globe", ConnectLabelPhase::connecting, 3600, true},
      {"globe", ConnectLabelPhase::on, 5200, true},
      {"halo", ConnectLabelPhase::on, 4200, true},
      {"halo", ConnectLabelPhase::off, 2600, false},
      {"arc", ConnectLabelPhase::on, 2200, false},
      {"arc", ConnectLabelPhase::connecting, 2200, true},
  };
  for (const auto& c : cases) {
    const ArtLoopRule rule = artLoopRule(c.kind, c.phase);
    EXPECT_EQ(rule.periodMs, c.period) << c.kind << int(c.phase);
    EXPECT_EQ(rule.running, c.running) << c.kind << int(c.phase);
  }

  // The ring art takes a new period and continues from where it stands; the halo keeps its first.
  RingArtItem art;
  art.setKind("jelly");
  art.setPhase("connecting");
  // 850 ms is half of the 1700 ms connecting loop, so the value stands at 0.5. After the phase
  // change a full 4600 ms round must bring it back to the same 0.5.
  art.advance(850);
  EXPECT_NEAR(art.value(), 0.5, 1e-9);
  art.setPhase("on");
  EXPECT_EQ(art.periodMs(), 4600);
  EXPECT_NEAR(art.value(), 0.5, 1e-9);
  art.advance(4600);
  EXPECT_NEAR(art.value(), 0.5, 1e-9);
  RingArtItem halo;
  halo.setKind("halo");
  halo.setPhase("connecting");
  // The rule table gives the halo 4200 ms when on, but the item keeps the 2600 ms it started with,
  // even though it goes on running.
  halo.setPhase("on");
  EXPECT_EQ(halo.periodMs(), 2600);
  EXPECT_TRUE(halo.running());
  halo.setPhase("off");
  EXPECT_FALSE(halo.running());

  MotionSetting::instance().setAnimationsDisabled(true);
  EXPECT_FALSE(art.running());
  // With animations off the jelly shows its fixed still value 0.25 and not the 0.5 it had reached.
  // The idle halo has its own still value, 0.16.
  EXPECT_EQ(art.value(), 0.25);
  RingArtItem idle;
  idle.setKind("idleHalo");
  EXPECT_EQ(idle.value(), 0.16);
  // The setting is shared by the process. Turning it back also shows that the item resumes without
  // a new phase.
  MotionSetting::instance().setAnimationsDisabled(false);
  EXPECT_TRUE(art.running());
}

// A steady phase's loop plays out its settling time, then rests at its still
// value as it passes it; a busy phase never rests, and any change wakes it.
TEST(ArtLoops, ASteadyLoopComesToRestWhereItsStillFrameStands) {
  RingArtItem halo;
  halo.setKind("idleHalo");
  ASSERT_TRUE(halo.running());
  // 600 ms gives 0.25, so the loop lasts 2400 ms, and the 1200 ms steps below are half a round.
  halo.advance(600);  // v = 0.25, past the still value 0.16
  // Ends the settling time at once instead of waiting for it. From here on the loop may stop, but
  // only when it passes the still value.
  halo.endSettling();
  halo.advance(1200);  // 0.75: not yet at the next 0.16
  EXPECT_TRUE(halo.running());
  EXPECT_NEAR(halo.value(), 0.75, 1e-9);
  // From 0.75 half a round would lead to 1.25, passing 1.16 on the way. The item stops there and
  // reports 0.16, so the drawing doesn't jump into its still frame.
  halo.advance(1200);  // would reach 1.25
  EXPECT_FALSE(halo.running());
  EXPECT_TRUE(halo.resting());
  EXPECT_NEAR(halo.value(), 0.16, 1e-9);

  RingArtItem jelly;
  jelly.setKind("jelly");
  jelly.setPhase("connecting");
  jelly.endSettling();
  jelly.advance(1700 * 3);
  EXPECT_TRUE(jelly.running()) << "a busy loop runs until the phase ends";
  jelly.setPhase("on");
  jelly.endSettling();
  // One whole round passes the still value 0.25 wherever it began, so the steady loop must be at
  // rest afterwards.
  jelly.advance(4600);
  EXPECT_FALSE(jelly.running());
  EXPECT_NEAR(jelly.value(), 0.25, 1e-9);
  jelly.setPhase("off");
  EXPECT_TRUE(jelly.running()) << "a new phase plays again";
}

TEST(RingArt, GlobeFramesAndTables) {
  // Points hold latitude first and longitude second. An empty and an unknown country code share
  // one default destination, and the upper-case "JP" shows that case doesn't matter.
  EXPECT_EQ(art::globeDestination(""), QPointF(52.2, 5.3));
  EXPECT_EQ(art::globeDestination("zz"), QPointF(52.2, 5.3));
  EXPECT_EQ(art::globeDestination("JP"), QPointF(36, 138));
  EXPECT_TRUE(art::isLand(-70, 0));
  EXPECT_TRUE(art::isLand(52, 10));
  EXPECT_FALSE(art::isLand(40, -40));
  // Latitude alone doesn't decide: at 85 degrees north, longitude -30 is land and longitude 0 is
  // not.
  EXPECT_TRUE(art::isLand(85, -30));
  EXPECT_FALSE(art::isLand(85, 0));
  // Angles go in and come out in degrees: a quarter of the equator is 90. Two equal points get a
  // wider tolerance than the quarter turn does.
  EXPECT_NEAR(art::greatCircleAngle(0, 0, 0, 90), 90, 1e-9);
  EXPECT_NEAR(art::greatCircleAngle(10, 20, 10, 20), 0, 1e-6);

  // The frozen busy frame: spin smooth(0.2875), reveal 0.156, no arrival yet.
  const auto busy = art::globeFrame(ConnectLabelPhase::connecting, 0.25, "de");
  EXPECT_NEAR(busy.spin, art::smooth(0.2875), 1e-9);
  EXPECT_NEAR(busy.reveal, 0.15625, 1e-9);
  EXPECT_EQ(busy.arrival, 0);
  const auto off = art::globeFrame(ConnectLabelPhase::off, 0.7, "us");
  // When off, the globe keeps its resting view of longitude 70 and tilt 34 although a destination
  // is passed; the "us" below turns it only when on.
  EXPECT_EQ(off.viewLongitude, 70);
  EXPECT_EQ(off.viewTilt, 34);
  // On, it faces the destination the short way round.
  EXPECT_NEAR(art::globeFrame(ConnectLabelPhase::on, 0, "us").viewLongitude, -98, 1e-9);

  EXPECT_EQ(art::liquidLevel(ConnectLabelPhase::off, 0.5), 0);
  // While connecting, the level climbs from 0.07 to 0.93 over one round. Off is empty and on
  // stands at 0.95, slightly above the top of the climb.
  EXPECT_NEAR(art::liquidLevel(ConnectLabelPhase::connecting, 0), 0.07, 1e-9);
  EXPECT_NEAR(art::liquidLevel(ConnectLabelPhase::connecting, 0.9999), 0.93, 1e-6);
  EXPECT_EQ(art::liquidLevel(ConnectLabelPhase::on, 0.3), 0.95);

  // Idle halo frozen at 0.16: three rings at about 33 %, 21 % and 7 %.
  const std::vector<double> opacities{0.3264, 0.2068, 0.0708};
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(0.34 * art::idleHaloOpacity(art::idleHaloProgress(0.16, i)), opacities[i], 1e-3);

  // A long arc text shrinks to fit 2.45 radians, never below 11.
  EXPECT_EQ(art::arcFontSize("ON", 100, 1), 19);
  EXPECT_LT(art::arcFontSize("PROTECTED · GERMANY", 60, 1), 19);
  EXPECT_EQ(art::arcFontSize(QString(80, 'W'), 60, 1), 11);
}

// Pixels of a painter's frame: how many are not transparent in a region.
int painted(const QImage& image, const QRect& region) {
  // QRect's bottom and right are the last pixels inside, hence the inclusive loops; the region has
  // to lie within the image. Alpha up to 8 counts as empty, so a faint trace is not taken for a
  // drawing.
  int n = 0;
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x)
      if (qAlpha(image.pixel(x, y)) > 8) ++n;
  return n;
}

template <typename Paint>
QImage frame(int side, Paint paint) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined content. Without the fill, leftover memory could count as painted
  // pixels.
  image.fill(Qt::transparent);
  QPainter p(&image);
  paint(p);
  return image;
}

TEST(RingArt, PaintersDrawWhatThePhaseShows) {
  constexpr int S = 200;
  // Starts 20 pixels below the middle, rows 120 to 199, which keeps it away from the highlight in
  // the upper part.
  const QRect lowerHalf(0, S / 2 + 20, S, S / 2 - 20);
  // Liquid off: only the highlight arc in the upper left; no water below.
  const QImage empty =
      frame(S, [](QPainter& p) { art::paintLiquid(p, S, ConnectLabelPhase::off, 0.5); });
  EXPECT_EQ(painted(empty, lowerHalf), 0);
  EXPECT_GT(painted(empty, QRect(0, 0, S / 2, S / 2)), 0);
  const QImage full =
      frame(S, [](QPainter& p) { art::paintLiquid(p, S, ConnectLabelPhase::on, 0.5); });
  // The region has 200 by 80 pixels, so more than 12,800 of 16,000 must be covered; the round
  // shape leaves the corners free.
  EXPECT_GT(painted(full, lowerHalf), lowerHalf.width() * lowerHalf.height() * 0.8);

  // The jelly asleep: the bell does not move with t.
  const QRect bell(60, 70, 80, 30);
  const QImage a = frame(S, [](QPainter& p) { art::paintJelly(p, S, ConnectLabelPhase::off, 0); });
  const QImage b =
      frame(S, [](QPainter& p) { art::paintJelly(p, S, ConnectLabelPhase::off, 0.5); });
  // Compares the pixels of the bell only, since other parts of the sleeping jelly may move. The
  // connecting frame below uses the same t as b, so a difference there comes from the phase.
  EXPECT_EQ(a.copy(bell), b.copy(bell));
  const QImage c =
      frame(S, [](QPainter& p) { art::paintJelly(p, S, ConnectLabelPhase::connecting, 0.5); });
  EXPECT_NE(a.copy(bell), c.copy(bell));

  // Every painter fills part of its square in every phase; none paints at size 0.
  for (const auto phase :
       {ConnectLabelPhase::off, ConnectLabelPhase::connecting, ConnectLabelPhase::on}) {
    const QImage globe = frame(S, [&](QPainter& p) { art::paintGlobe(p, S, phase, 0.4, "jp"); });
    // More than half of the 40,000 pixels: the globe must show as a filled disc and not just as an
    // outline.
    EXPECT_GT(painted(globe, globe.rect()), S * S / 2);
    const QImage halo = frame(S, [&](QPainter& p) { art::paintHalo(p, S, phase, 120, 0.3); });
    EXPECT_GT(painted(halo, halo.rect()), 0);
  }
  // The idle halo gets 64 on a canvas of 8 pixels and must leave it as empty as the painters that
  // are given size 0.
  const QImage nothing = frame(8, [](QPainter& p) {
    art::paintGlobe(p, 0, ConnectLabelPhase::on, 0.1, "de");
    art::paintIdleHalo(p, 64, 0.1);
    art::paintHalo(p, 0, ConnectLabelPhase::on, 0, 0.1);
  });
  EXPECT_EQ(painted(nothing, nothing.rect()), 0);
}

}  // namespace
}  // namespace tolvan::app
