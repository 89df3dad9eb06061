// make run's script under Xvfb, as a newcomer meets it: the window comes up
// against the local service, the newcomer signs up, connects, and fetches the
// node's page through the tunnel, by address and by name (the page shows the
// node's address, not the client's); the program quits, and the local
// service leaves no namespace, process, route or nftables table behind. A
// guest's press on the ring runs the free test against it the same way. The
// newcomer's machine has no resolver service, as Debian's default desktop;
// the guest's has one, as a desktop with systemd-resolved.

#include <signal.h>
#include <sys/prctl.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/netns/netns.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/unit_service.h"
#include "tests/e2e/x_server.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/platform/ssh/server_process.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

// What of the host's routes, links, namespaces and nftables tables names the
// local service of the launcher `pid`: its namespaces carry the pid in their
// names, its links and addresses are its own.
std::string leftBy(pid_t pid) {
  std::string all;
  testbed::runCommand({"ip", "netns", "list"}, &all);
  testbed::runCommand({"ip", "-o", "link", "show"}, &all);
  testbed::runCommand({"ip", "-4", "route", "show", "table", "all"}, &all);
  testbed::runCommand({"nft", "list", "tables"}, &all);
  std::string left;
  size_t at = 0;
  while (at < all.size()) {
    const size_t end = std::min(all.find('\n', at), all.size());
    const std::string line = all.substr(at, end - at);
    for (const std::string& mark : {"tolvan-t-" + std::to_string(pid) + "-", std::string(" tvr"),
                                    std::string("10.239."), std::string("203.0.113.20")})
      if (line.find(mark) != std::string::npos) left += line + "\n";
    at = end + 1;
  }
  return left;
}

// The first process named `name` below `ancestor`; 0 when none.
pid_t descendantNamed(pid_t ancestor, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != name) continue;
    for (pid_t at = std::stoi(id); at > 1;) {
      std::ifstream stat("/proc/" + std::to_string(at) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      rest >> state >> at;
      if (at == ancestor) return std::stoi(id);
    }
  }
  return 0;
}

// The capability names in a /proc mask, as capsh decodes them ("cap_bpf", …).
std::set<std::string> capabilityNames(const std::string& mask) {
  std::string decoded;
  testbed::runCommand({"capsh", "--decode=" + mask}, &decoded);
  std::set<std::string> names;
  std::istringstream list(decoded.substr(decoded.find('=') + 1));
  for (std::string name; std::getline(list, name, ',');) {
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// The unit's capability names, as capsh spells them.
std::set<std::string> unitCapabilities() {
  std::set<std::string> names;
  std::istringstream words(tolvan::test::UnitFile::read(TOLVAN_UNIT).get("CapabilityBoundingSet"));
  for (std::string word; words >> word;) {
    std::transform(word.begin(), word.end(), word.begin(), ::tolower);
    names.insert(word);
  }
  return names;
}

class LocalServiceRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin() || !ssh::test::NodeSshd::available() ||
        ::access("/usr/sbin/dnsmasq", X_OK) != 0)
      GTEST_SKIP() << "needs root, sshd, dnsmasq and /dev/net/tun";
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    ASSERT_TRUE(files.isValid());
  }
  void TearDown() override {
    if (run.state() != QProcess::NotRunning) {
      run.terminate();
      if (!run.waitForFinished(30000)) run.kill();
      run.waitForFinished(10000);
    }
  }

  // make run's script with the map probe in front of the real app library.
  // `resolverService`: the client's names go through a resolver service
  // (its stub at 127.0.0.53), else straight to the local network's resolver.
  void start(bool resolverService) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x.display());
    env.remove("WAYLAND_DISPLAY");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("BUILD_DIR", TOLVAN_BUILD_DIR);
    run.setProcessEnvironment(env);
    ui.openToTheWindow();
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    run.start(TOLVAN_RUN_SCRIPT,
              {"--facts", facts(), "--app", UI_MAP_PROBE, "--real-app", TOLVAN_APP, "--env",
               "TOLVAN_UI_MAP=" + ui.path(), "--resolver-service", resolverService ? "yes" : "no"});
    ASSERT_TRUE(run.waitForStarted(10000));
    ASSERT_TRUE(readUntil([&] { return QFile::exists(facts()); }, 120000)) << said();
    QFile file(facts());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    fact = QJsonDocument::fromJson(file.readAll()).object();
    ASSERT_FALSE(fact["client_namespace"].toString().isEmpty()) << said();
    ASSERT_EQ(fact["resolver_service"].toBool(), resolverService);
  }
  QString facts() const { return files.filePath("facts.json"); }
  // Reads the script's output until `done` holds, it ends or `limitMs` pass.
  bool readUntil(const std::function<bool()>& done, int limitMs = 60000) {
    return QTest::qWaitFor(
        [&] {
          output += run.readAll();
          return done() || run.state() == QProcess::NotRunning;
        },
        limitMs) &&
           done();
  }
  bool said(const QByteArray& needle, qsizetype from = 0, int limitMs = 60000) {
    return readUntil([&] { return output.indexOf(needle, from) >= 0; }, limitMs);
  }
  std::string said() {
    output += run.readAll();
    return output.toStdString();
  }
  void click(const std::optional<UiItem>& item) {
    ASSERT_TRUE(item.has_value()) << said();
    ASSERT_TRUE(x.click(item->rect.center().x(), item->rect.center().y()));
  }
  void typeInto(const QString& name, const QString& text) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(name)));
    ASSERT_TRUE(x.type(text));
  }
  // What `url` answers the client namespace (through the tunnel, or from the
  // node's own addresses), with curl's `extra` arguments.
  std::string fetched(const std::string& url, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"ip",   "netns", "exec", fact["client_namespace"].toString().toStdString(),
                                  "curl", "-s",    "-f",   "--noproxy",
                                  "*",    "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    std::string out;
    testbed::runCommand(args, &out);
    return out;
  }
  QJsonObject fetchedJson(const std::string& url, std::vector<std::string> extra) const {
    return QJsonDocument::fromJson(QByteArray::fromStdString(fetched(url, std::move(extra))))
        .object();
  }
  // The trial calls the backend saw, for a failure's message.
  std::string trialCalls() const {
    const QJsonArray log = QJsonDocument::fromJson(QByteArray::fromStdString(fetched(
                                                       fact["backend"].toString().toStdString() +
                                                       "/_testbed/log")))
                               .object()["data"]
                               .toArray();
    std::string calls;
    for (const auto& entry : log) {
      const QJsonObject e = entry.toObject();
      if (e["path"].toString().contains("/nopay"))
        calls += (e["method"].toString() + " " + e["path"].toString() + " " +
                  e["body"].toString().left(400) + "\n")
                     .toStdString();
    }
    return calls;
  }
  // A file of the bed that the fact `name` names.
  std::string bedFile(const char* name) const {
    std::ifstream in(fact[name].toString().toStdString());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The node's page through the tunnel sees the node's own address, by
  // address and by name; the name was answered by the node's resolver behind
  // the tunnel, and the local network's was never asked it.
  void expectTheNodesPage() {
    std::string visitor;
    EXPECT_TRUE(waitUntil([&] {
      visitor = fetched(fact["page"].toString().toStdString() + "ip");
      return !visitor.empty();
    })) << said();
    EXPECT_EQ(visitor, "203.0.113.201\n");
    EXPECT_NE(fetched(fact["page"].toString().toStdString()).find("Your address: 203.0.113.201"),
              std::string::npos);
    const std::string byName = fact["page_by_name"].toString().toStdString();
    EXPECT_EQ(byName, "http://page.tolvan.test/");
    const size_t askedLocally = asked("local_dns_log");
    const size_t askedTheNode = asked("node_dns_log");
    std::string visitorByName;
    EXPECT_TRUE(waitUntil([&] {
      visitorByName = fetched(byName + "ip");
      return !visitorByName.empty();
    })) << said();
    EXPECT_EQ(visitorByName, "203.0.113.201\n");
    EXPECT_GT(asked("node_dns_log"), askedTheNode) << bedFile("node_dns_log");
    EXPECT_EQ(asked("local_dns_log"), askedLocally) << bedFile("local_dns_log");
  }
  // How often the resolver whose log the fact `name` names was asked the page's name.
  size_t asked(const char* name) const {
    const std::string log = bedFile(name);
    size_t count = 0;
    for (size_t at = log.find("] page.tolvan.test from"); at != std::string::npos;
         at = log.find("] page.tolvan.test from", at + 1))
      ++count;
    return count;
  }
  // The program quits; the local service of `launcher` goes with it.
  void expectQuitLeavingNothing(pid_t launcher) {
    const std::vector<pid_t> started = ssh::test::descendantsOf(launcher);
    EXPECT_GE(started.size(), 5u) << "the program, sshd, the hub, the backend, dnsmasq, the sites";
    const qint64 program = fact["program_pid"].toInteger();
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(pid_t(program), SIGTERM), 0);
    ASSERT_TRUE(readUntil([&] { return run.state() == QProcess::NotRunning; }, 120000)) << said();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << said();
    for (const pid_t pid : started) EXPECT_FALSE(ssh::test::processAlive(pid)) << pid;
    EXPECT_EQ(leftBy(launcher), "");
  }

  // Clicks `name` until `page` settles: a click while a page still moves
  // opens nothing.
  void open(const QString& name, const QString& from, const QString& page,
            const WheelBand& band = {}) {
    bool opened = false;
    for (int click = 0; click < 4 && !opened; ++click) {
      const std::optional<UiItem> item = wheelTo(ui, x, name, from, band);
      if (item) x.click(item->rect.center().x(), item->rect.center().y());
      opened = ui.settled(page, 20000).has_value();
    }
    ASSERT_TRUE(opened) << name.toStdString() << " never opened " << page.toStdString() << "\n"
                        << said();
  }
  // The best-location test from the change-location page, with the download
  // speeds: each location's speed is a figure, not "Too short to measure".
  void expectMeasuredSpeeds() {
    // The add button ends home's list of three services, in the sheet.
    ASSERT_NO_FATAL_FAILURE(open("add_new_server", "homeLocations", "changeLocationPage",
                                 {.top = 540, .bottom = 715, .at = {200, 660}}));
    ASSERT_NO_FATAL_FAILURE(open("find-best-location", "changeLocationPage", "bestLocationPage"));
    const auto full = wheelTo(ui, x, "best-location-full-speed", "bestLocationPage");
    ASSERT_NO_FATAL_FAILURE(click(full));
    const qsizetype started = output.size();
    ASSERT_TRUE(said("full=true", started, 30000)) << said();
    ASSERT_NO_FATAL_FAILURE(click(wheelTo(ui, x, "best-location-start", "bestLocationPage")));
    // The results of either mode, the speeds above them.
    ASSERT_TRUE(readUntil(
        [&] {
          return output.indexOf("[BEST LOCATION] view=single", started) >= 0 ||
                 output.indexOf("[BEST LOCATION] view=pair", started) >= 0;
        },
        180000))
        << said();
    for (int i = 0; i < 10; ++i) x.wheelUp(200, 400);
    ASSERT_TRUE(ui.waitSettled("best-location-speed-2-trailing")) << said();
    QDir().mkpath(TOLVAN_ARTEFACT_DIR "/local_service");
    x.grab().save(TOLVAN_ARTEFACT_DIR "/local_service/best_location_speeds.png");
    for (const char* row : {"best-location-speed-0", "best-location-speed-1", "best-location-speed-2"}) {
      const auto speed = ui.find(QString(row) + "-trailing");
      ASSERT_TRUE(speed) << row;
      EXPECT_TRUE(speed->text.endsWith(" Mbit/s")) << row << ": " << speed->text.toStdString();
    }
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("best-location-back")));
    ASSERT_TRUE(ui.waitSettled("changeLocationPage")) << said();
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("pageBack")));
    ASSERT_TRUE(ui.waitSettled("powerButton")) << said();
  }

  XServer x;
  UiMap ui;
  QTemporaryDir files;
  QProcess run;
  QByteArray output;
  QJsonObject fact;
};

TEST_F(LocalServiceRoad, NewcomerSignsUpConnectsReachesTheNodesPageAndQuitsLeavingNothing) {
  ASSERT_NO_FATAL_FAILURE(start(/*resolverService=*/false));
  const pid_t launcher = pid_t(run.processId());
  EXPECT_NE(leftBy(launcher).find(fact["client_namespace"].toString().toStdString()),
            std::string::npos);
  // Without the tunnel the sites are out of the client's reach, and their
  // names unknown.
  EXPECT_EQ(fetched(fact["page"].toString().toStdString() + "ip"), "");
  EXPECT_EQ(fetched(fact["page_by_name"].toString().toStdString() + "ip"), "");

  // The locations' latency probes answer from the client, the farther ones
  // later: the best of three tries each, as a busy machine slows some.
  std::vector<double> seconds;
  for (const auto& location : fact["locations"].toArray()) {
    double best = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string took = fetched(location.toObject()["probe_url"].toString().toStdString(),
                                       {"-o", "/dev/null", "-w", "%{time_total}"});
      ASSERT_FALSE(took.empty()) << location.toObject()["city"].toString().toStdString();
      best = std::min(best, std::stod(took));
    }
    seconds.push_back(best);
  }
  ASSERT_EQ(seconds.size(), 3u);
  EXPECT_LT(seconds[0], seconds[2]);
  EXPECT_LT(seconds[1], seconds[2]);

  // Sign up from the guest's home: a click that lands while home still lays
  // out opens nothing, so it is made again until the page shows.
  ASSERT_TRUE(ui.waitSettled("guestSignUp", 120000)) << said();
  bool opened = false;
  for (int click = 0; click < 4 && !opened; ++click) {
    const std::optional<UiItem> button = ui.find("guestSignUp");
    if (button) x.click(button->rect.center().x(), button->rect.center().y());
    opened = ui.settled("signupEmail", 20000).has_value();
  }
  ASSERT_TRUE(opened) << said();
  ASSERT_NO_FATAL_FAILURE(typeInto("signupEmail", "newcomer@example.test"));
  ASSERT_NO_FATAL_FAILURE(typeInto("signupPassword", "newcomer-pass"));
  ASSERT_NO_FATAL_FAILURE(typeInto("signupConfirm", "newcomer-pass"));
  const qsizetype signedUp = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("signupButton")));
  ASSERT_TRUE(said("[Services] completed", signedUp, 120000)) << said();
  ASSERT_NO_FATAL_FAILURE(expectMeasuredSpeeds());

  // Connect from the ring: the node's page sees the node's own address.
  const qsizetype tap = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(said("started, tunnel=", tap, 120000)) << said();
  ASSERT_NO_FATAL_FAILURE(expectTheNodesPage());
  // Its service holds the rights of the unit, not root's whole set.
  const pid_t service = descendantNamed(launcher, "tolvan-vpnd");
  ASSERT_GT(service, 0);
  EXPECT_EQ(capabilityNames(tolvan::test::capabilitiesOf(service).at("CapBnd")),
            unitCapabilities());

  // A plan as the program orders it: its payment link is the backend's own
  // page, reached from the client, and the page's button pays the order.
  const std::string base = fact["backend"].toString().toStdString();
  const QJsonObject session = fetchedJson(
      base + "/sign-in", {"-H", "Content-Type: application/json", "-d",
                          R"({"email":"newcomer@example.test","password":"newcomer-pass"})"});
  const std::string token = session["data"].toObject()["token"].toString().toStdString();
  ASSERT_FALSE(token.empty()) << said();
  const QJsonObject order = fetchedJson(
      base + "/orders/create",
      {"-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "-H",
       "Idempotency-Key: road-1", "-d",
       R"({"pricing_id":"pr1","currency":"USD","payment_method":"card"})"});
  const std::string payment = order["data"].toObject()["payment_url"].toString().toStdString();
  ASSERT_EQ(payment.rfind(base + "/pay/invoice/", 0), 0u) << payment;
  EXPECT_NE(fetched(payment).find("id=\"pay\""), std::string::npos);
  // The form's button has no name: a browser posts an empty body, as this does.
  std::string paid;
  testbed::runCommand({"ip", "netns", "exec", fact["client_namespace"].toString().toStdString(),
                       "curl", "-s", "--noproxy", "*", "--max-time", "10", "--data", "", "-w",
                       " %{http_code}", payment},
                      &paid);
  EXPECT_NE(paid.find("<h1>Paid</h1>"), std::string::npos) << paid;
  EXPECT_NE(fetched(payment).find(" is paid</h1>"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(expectQuitLeavingNothing(launcher));
}

// A guest presses the ring: the free test picks the local node, its checks
// reach the sites behind the node only through the tunnel, the tunnel
// carries the node's page, and the test goes with the program.
TEST_F(LocalServiceRoad, GuestsFreeTestCarriesTheNodesPageAndQuitsLeavingNothing) {
  ASSERT_NO_FATAL_FAILURE(start(/*resolverService=*/true));
  const pid_t launcher = pid_t(run.processId());
  ASSERT_TRUE(said("[NOPAY] home stage offer", 0, 120000)) << said();
  const auto ring = ui.waitSettled("powerButton", 120000);
  const qsizetype tap = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ring));
  ASSERT_TRUE(ui.waitFor("nopay-picking-page", 60000)) << said() << trialCalls();
  ASSERT_TRUE(said("[NOPAY] home stage running look connected\n", tap, 180000))
      << said() << trialCalls();
  ASSERT_NO_FATAL_FAILURE(expectTheNodesPage());

  // The backend holds one running test whose checks were confirmed.
  const QJsonObject trials =
      fetchedJson(fact["backend"].toString().toStdString() + "/_testbed/nopay", {})["data"]
          .toObject()["trials"]
          .toObject();
  ASSERT_EQ(trials.size(), 1) << said();
  const QJsonObject trial = trials.begin()->toObject();
  EXPECT_EQ(trial["status"].toObject()["state"].toString(), "active");
  EXPECT_FALSE(trial["confirm"].isNull() || trial["confirm"].isUndefined());
  // Every check the sites saw came from the node.
  std::ifstream log(fact["check_log"].toString().toStdString());
  std::vector<std::string> peers;
  for (std::string site, peer, rest; log >> site >> peer && std::getline(log, rest);)
    peers.push_back(peer);
  EXPECT_FALSE(peers.empty()) << said();
  for (const std::string& peer : peers) EXPECT_EQ(peer, "203.0.113.201");

  ASSERT_NO_FATAL_FAILURE(expectQuitLeavingNothing(launcher));
}

}  // namespace
}  // namespace tolvan::test
