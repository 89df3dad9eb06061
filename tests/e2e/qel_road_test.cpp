// The assistant in the real program under Xvfb, in the bed of app_bed.h:
// its trigger on home opens the panel over the page; a typed message gets
// the backend's scripted reply; a proposed service restart is confirmed on
// the service; a proposed connect brings the tunnel up through the test
// node (curl reaches the target) and the backend hears "completed", then a
// disconnect takes it down; back closes the panel, not home; an "open
// screen" action closes the panel and pushes the transactions page. A proposed
// protocol switch moves the connected tunnel from the core to WireGuard (a
// wireguard-go peer on the node), and one the service lacks fails on its
// card. Controls are clicked by their names, read off the window by the map
// probe; each state is kept as a screenshot.

#include <QDir>
#include <QProcess>
#include <filesystem>
#include <sstream>

#include "tests/e2e/e2e_support.h"

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

class QelRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "ql3"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  const QByteArray& printed() {
    output += running.readAll();
    return output;
  }
  // Types into the panel's input and sends.
  void say(const QString& text) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qel-input")));
    ASSERT_TRUE(x.type(text));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto input = ui.find("qel-input");
          return input && input->text == text;
        },
        30000))
        << shown();
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qel-send")));
  }
  // Opens the panel from home's bar, unless it is open.
  void openPanel() {
    if (!ui.find("qel-chat-panel")) {
      ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
    }
    ASSERT_TRUE(ui.waitSettled("qel-chat-panel")) << shown();
  }
  // A device action done, the panel closes to show the page on this window
  // (narrower than the side-by-side width): once it has, it is opened again.
  // The close comes after the action's result reaches the backend, so a
  // look at the window right after that result may still find the panel.
  void reopenPanelOnceItClosed() {
    ASSERT_TRUE(ui.waitGone("qel-chat-panel", 60000))
        << "the panel stayed over the page: " << shown();
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
    ASSERT_TRUE(ui.waitSettled("qel-chat-panel")) << shown();
  }
  // The text the item shows once it reads `text`.
  bool reads(const QString& name, const QString& text, int limitMs = 60000) {
    return QTest::qWaitFor(
        [&] {
          const auto item = ui.find(name);
          return item && item->text == text;
        },
        limitMs);
  }
  // The results the backend heard for an action.
  std::vector<Json> resultsOf(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& r : backend->account()["assistant"].value("results", Json::array()))
      if (r.value("action_id", "") == id) out.push_back(r["body"]);
    return out;
  }

  // Trimmed output of a command in the node's namespace.
  std::string onNode(const std::vector<std::string>& argv) const {
    std::string out;
    EXPECT_EQ(ns.peer->run(argv, &out), 0) << argv.front();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // A wireguard-go peer on the node that forwards the tunnel's traffic to the
  // target; the service gains a WireGuard configuration for it.
  void addWireGuardPeer() {
    static int peers = 0;
    wgNode = "wgq" + std::to_string(::getpid() % 100000) + "x" + std::to_string(++peers);
    std::filesystem::remove(uapi());
    const std::string nodeKey = onNode({"wg", "genkey"});
    const std::string clientKey = onNode({"wg", "genkey"});
    const auto pub = [&](const std::string& key) {
      return onNode({"sh", "-c", "echo '" + key + "' | wg pubkey"});
    };
    const std::string clientPub = pub(clientKey);
    wgPeer = std::make_unique<Background>(*ns.peer,
                                          std::vector<std::string>{"wireguard-go", "-f", wgNode});
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(uapi()); }, 30000));
    const std::string keyFile = files.filePath("wg-node.key").toStdString();
    std::ofstream(keyFile) << nodeKey << "\n";
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"wg", "set", wgNode, "listen-port", "51820", "private-key", keyFile, "peer",
              clientPub, "allowed-ips", "10.66.0.2/32"},
             {"ip", "addr", "add", "10.66.0.1/24", "dev", wgNode},
             {"ip", "link", "set", wgNode, "up"},
             {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
             {"nft", "add table ip qelnat"},
             {"nft", "add chain ip qelnat post { type nat hook postrouting priority 100 ; }"},
             {"nft", "add rule ip qelnat post oifname \"tvt0\" masquerade"}})
      ASSERT_EQ(ns.peer->run(cmd), 0) << cmd[0] << " " << cmd[1];
    const std::string config =
        "[Interface]\nPrivateKey = " + clientKey +
        "\nAddress = 10.66.0.2/24\nDNS = 10.66.0.1\n\n[Peer]\nPublicKey = " + pub(nodeKey) +
        "\nEndpoint = " + kNode + ":51820\nAllowedIPs = 0.0.0.0/0\n";
    offerWireGuard(config);
  }
  std::filesystem::path uapi() const { return "/var/run/wireguard/" + wgNode + ".sock"; }
  // Bytes the node's WireGuard peer sent to this computer ("key rx tx").
  long long wireGuardSent() const {
    std::string out;
    if (ns.peer->run({"wg", "show", wgNode, "transfer"}, &out) != 0) return -1;
    std::istringstream fields(out);
    std::string key;
    long long rx = -1, tx = -1;
    fields >> key >> rx >> tx;
    return tx;
  }
  void TearDown() override {
    UiRoad::TearDown();
    wgPeer.reset();
    if (!wgNode.empty()) std::filesystem::remove(uapi());
  }

  std::string wgNode;
  std::unique_ptr<Background> wgPeer;
  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/qel";
  RoadScreen screen{x, kShots};
};

TEST_F(QelRoad, TalkConfirmConnectDisconnectAndOpenAScreenFromThePanel) {
  backend->patchAccount(
      {{"assistant",
        {{"replies",
          {{{"id", "r-hello"}, {"text", "Hello, I am Qel."}},
           {{"id", "r-restart"},
            {"text", "I can restart your service."},
            {"actions",
             {{{"id", "act-restart"},
               {"kind", "service_reinstall"},
               {"title", "Reinstall Service 101"},
               {"parameters", {{"service_id", kService}}},
               {"on_confirm", {{"status", "completed"}, {"result", Json::object()}}}}}}},
           {{"id", "r-connect"},
            {"text", "Connect now?"},
            {"actions",
             {{{"id", "act-connect"},
               {"kind", "app_vpn_connect"},
               {"title", "Connect Frankfurt"},
               {"parameters", {{"service_id", kService}}}}}}},
           {{"id", "r-disconnect"},
            {"text", "Disconnect now?"},
            {"actions",
             {{{"id", "act-disconnect"},
               {"kind", "app_vpn_disconnect"},
               {"title", "Disconnect"}}}}},
           {{"id", "r-screen"},
            {"text", "Here are your payments."},
            {"actions",
             {{{"id", "act-screen"},
               {"kind", "app_open_screen"},
               {"title", "Transactions"},
               {"parameters", {{"screen", "transactions"}}}}}}}}}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // Home's bar holds the trigger; it opens the panel over the page.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
  ASSERT_TRUE(ui.waitSettled("qel-chat-panel")) << printed().toStdString();
  ASSERT_TRUE(ui.find("qel-welcome")) << shown();
  screen.shot("panel_welcome");

  ASSERT_NO_FATAL_FAILURE(say("hello qel"));
  ASSERT_TRUE(reads("qel-message-text-r-hello", "Hello, I am Qel.")) << shown();
  EXPECT_FALSE(ui.find("qel-welcome").has_value());
  screen.shot("panel_reply");

  // A service action: confirmed on the service, the card settles.
  ASSERT_NO_FATAL_FAILURE(say("restart my service"));
  const auto confirm = ui.waitSettled("qel-card-primary-act-restart");
  ASSERT_TRUE(confirm) << shown();
  EXPECT_EQ(confirm->text, "Confirm");
  screen.shot("card_pending");
  ASSERT_NO_FATAL_FAILURE(click(confirm));
  ASSERT_TRUE(reads("qel-card-status-act-restart", "Done")) << shown();
  EXPECT_EQ(logged("/assistant/actions/act-restart/confirm"), 1u);
  screen.shot("card_completed");

  // A device action: the click connects this computer through the core.
  ASSERT_NO_FATAL_FAILURE(say("connect me"));
  const auto connect = ui.waitSettled("qel-card-primary-act-connect");
  ASSERT_TRUE(connect) << shown();
  EXPECT_EQ(connect->text, "Connect");
  ASSERT_NO_FATAL_FAILURE(click(connect));
  // The assistant connects through the connection manager, not home's connect.
  ASSERT_TRUE(program.waitFor(running, output, "connectService: tolvanOrvix result=started", 180000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(printed()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !resultsOf("act-connect").empty(); }, 120000))
      << printed().toStdString();
  EXPECT_EQ(resultsOf("act-connect").front().value("status", ""), "completed");
  screen.shot("connected");

  ASSERT_NO_FATAL_FAILURE(reopenPanelOnceItClosed());
  ASSERT_NO_FATAL_FAILURE(say("disconnect"));
  const auto disconnect = ui.waitSettled("qel-card-primary-act-disconnect");
  ASSERT_TRUE(disconnect) << shown();
  ASSERT_NO_FATAL_FAILURE(click(disconnect));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !resultsOf("act-disconnect").empty(); }, 120000))
      << printed().toStdString();
  EXPECT_EQ(resultsOf("act-disconnect").front().value("status", ""), "completed");
  EXPECT_FALSE(targetReachable()) << "the tunnel is down";

  // Back with the panel open closes the panel; home stays.
  ASSERT_NO_FATAL_FAILURE(reopenPanelOnceItClosed());
  ASSERT_TRUE(x.key("Escape"));
  EXPECT_TRUE(ui.waitGone("qel-chat-panel", 30000)) << shown();
  EXPECT_TRUE(ui.waitSettled("qelTrigger")) << shown();
  screen.shot("back_closed_panel");

  // A screen: the panel closes and the page is pushed under its name.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
  ASSERT_NO_FATAL_FAILURE(say("show my payments"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qel-card-primary-act-screen")));
  ASSERT_TRUE(ui.waitSettled("qelTransactionsPage")) << shown();
  EXPECT_TRUE(ui.waitGone("qel-chat-panel", 30000)) << shown();
  screen.shot("transactions_page");
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, kShots, "transactions_page_layout"));
  // Its back button returns home.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("pageBack")));
  EXPECT_TRUE(ui.waitGone("qelTransactionsPage", 30000)) << shown();
  EXPECT_TRUE(ui.waitSettled("qelTrigger")) << shown();
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

TEST_F(QelRoad, SwitchTheConnectedTunnelToWireGuardAndRefuseAProtocolTheServiceLacks) {
  ASSERT_NO_FATAL_FAILURE(addWireGuardPeer());
  backend->patchAccount(
      {{"assistant",
        {{"replies",
          {{{"id", "r-connect"},
            {"text", "Connect now?"},
            {"actions",
             {{{"id", "act-connect"},
               {"kind", "app_vpn_connect"},
               {"title", "Connect Frankfurt"},
               {"parameters", {{"service_id", kService}}}}}}},
           {{"id", "r-switch"},
            {"text", "WireGuard may be faster here."},
            {"actions",
             {{{"id", "act-switch"},
               {"kind", "app_set_protocol"},
               {"title", "Use WireGuard"},
               {"parameters", {{"protocol", "wireguard"}, {"service_id", kService}}}}}}},
           {{"id", "r-refuse"},
            {"text", "Try OpenVPN?"},
            {"actions",
             {{{"id", "act-openvpn"},
               {"kind", "app_set_protocol"},
               {"title", "Use OpenVPN"},
               {"parameters", {{"protocol", "openvpn"}}}}}}}}}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // Connected over the core first.
  ASSERT_NO_FATAL_FAILURE(openPanel());
  ASSERT_NO_FATAL_FAILURE(say("connect me"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qel-card-primary-act-connect")));
  ASSERT_TRUE(
      program.waitFor(running, output, "connectService: tolvanOrvix result=started", 180000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !resultsOf("act-connect").empty(); }, 120000))
      << printed().toStdString();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(printed()));
  EXPECT_EQ(wireGuardSent(), 0) << "nothing went over WireGuard yet";

  // The proposed switch, confirmed on its card, brings the tunnel up over WireGuard.
  ASSERT_NO_FATAL_FAILURE(reopenPanelOnceItClosed());
  ASSERT_NO_FATAL_FAILURE(say("make it faster"));
  const auto sw = ui.waitSettled("qel-card-primary-act-switch");
  ASSERT_TRUE(sw) << shown();
  EXPECT_EQ(sw->text, "Switch protocol");
  screen.shot("switch_pending");
  ASSERT_NO_FATAL_FAILURE(click(sw));
  ASSERT_TRUE(program.waitFor(running, output, "connectService: wireguard result=started", 180000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !resultsOf("act-switch").empty(); }, 120000))
      << printed().toStdString() << program.bridgeLog();
  EXPECT_EQ(resultsOf("act-switch").front().value("status", ""), "completed");
  EXPECT_NE(program.bridgeLog().find("=== WireGuardConnect() done ==="), std::string::npos)
      << program.bridgeLog();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(printed()));
  EXPECT_GT(wireGuardSent(), 1 << 20) << "the body came through the WireGuard peer";
  // The backend heard the connect's result before the switch's.
  std::vector<std::string> heard;
  for (const auto& r : backend->account()["assistant"].value("results", Json::array()))
    heard.push_back(r.value("action_id", ""));
  EXPECT_EQ(heard, (std::vector<std::string>{"act-connect", "act-switch"}));
  ASSERT_NO_FATAL_FAILURE(reopenPanelOnceItClosed());
  EXPECT_TRUE(reads("qel-card-status-act-switch", "Done")) << shown();
  screen.shot("switch_done");

  // A protocol the service lacks: the card fails with its reason, the tunnel stays.
  ASSERT_NO_FATAL_FAILURE(say("use openvpn"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qel-card-primary-act-openvpn")));
  ASSERT_TRUE(reads("qel-card-status-act-openvpn", "Failed")) << shown();
  EXPECT_TRUE(reads("qel-error", "That protocol is not available for this service.")) << shown();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !resultsOf("act-openvpn").empty(); }, 120000))
      << printed().toStdString();
  EXPECT_EQ(resultsOf("act-openvpn").front(),
            (Json{{"status", "failed"}, {"error_code", "qel_protocol_unavailable"}}));
  screen.shot("switch_refused");
  EXPECT_TRUE(targetReachable()) << "the WireGuard tunnel still carries traffic";
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
