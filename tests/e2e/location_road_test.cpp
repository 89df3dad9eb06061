// Adding a location in the real program under Xvfb, in the bed of
// app_bed.h: from the home page's add-location button to the change-location
// page, whose picker measures HTTPS targets in the node namespace (names in
// the client namespace's hosts file, certificates of a test CA the client
// trusts), narrows the list to a typed search, takes a pick and hands the
// order to the subscription page, where a German location is bought on the
// web and paid in the stand-in browser.

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <tuple>

#include "testbed/backend/test_pki.h"
#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class LocationRoad : public AppBed {
 protected:
  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/add_location";
  static constexpr int kProbePort = 8443;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(appLibrary, tag));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    ASSERT_NO_FATAL_FAILURE(startProbeTarget());
    backend->patchAccount({{"answers", {{"packages/full-list", catalogue()}}}});
  }
  void TearDown() override {
    if (target_) {
      target_->kill();
      target_->waitForFinished();
    }
    AppBed::TearDown();
  }

  // One HTTPS target in the node namespace answers for every city's name.
  void startProbeTarget() {
    const std::string state = files.filePath("probe").toStdString();
    QDir().mkpath(QString::fromStdString(state));
    const auto keys = testbed::loadOrMakeKeys(state, "*.probe.test");
    // Beside the backend's CA in the client's system store, as a file of its own too.
    for (const char* name : {"ca-certificates.crt", "tolvan-probe-ca.pem"}) {
      std::ofstream out(ns.host->etcFolder() + "/ssl/certs/" + name, std::ios::app);
      std::ifstream ca(state + "/ca.pem");
      out << ca.rdbuf();
    }
    {
      std::ofstream hosts(ns.host->etcFolder() + "/hosts");
      hosts << "127.0.0.1 localhost\n";
      for (const char* city : {"fra", "zur", "hel"})
        hosts << kNode << " " << city << ".probe.test\n";
    }
    log_ = state + "/log";
    target_ = std::make_unique<QProcess>();
    target_->start(
        "ip", {"netns", "exec", QString::fromStdString(ns.peer->name()), "/usr/bin/python3",
               QStringLiteral(PROBE_TARGET_SCRIPT), "--address", kNode, "--port",
               QString::number(kProbePort), "--cert", QString::fromStdString(keys.certPath),
               "--key", QString::fromStdString(keys.keyPath), "--log", QString::fromStdString(log_),
               "--delay-ms", QString::number(probeDelayMs)});
    ASSERT_TRUE(target_->waitForStarted());
    bool ready = false;
    for (int i = 0; i < 400 && !ready && target_->state() == QProcess::Running; ++i) {
      std::ifstream in(log_);
      std::string first;
      ready = static_cast<bool>(in >> first) && first == "ready";
      if (!ready) target_->waitForFinished(50);
    }
    ASSERT_TRUE(ready) << target_->readAllStandardError().toStdString();
  }
  // How many probe connections the target took.
  int probeConnections() const {
    std::ifstream in(log_);
    std::string event;
    int n = 0;
    double at = 0;
    int opened = 0;
    while (in >> event >> n >> at)
      if (event == "open") ++opened;
    return opened;
  }

  static Json country(const std::string& id, const std::string& flag, const std::string& name,
                      const std::string& city, const std::string& cityName, bool recommended,
                      Json pricing = nullptr, int probePort = kProbePort) {
    if (pricing.is_null())
      pricing = Json::array({{{"id", "pr" + id},
                              {"price", "5.00"},
                              {"currency", "EUR"},
                              {"term", "1"},
                              {"period", "month"}}});
    const Json names = Json::array({{{"lang", "en"}, {"name", cityName}}});
    return Json{{"id", id},
                {"flag", flag},
                {"mobile_price_group", "standard"},
                {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
                {"recommended", recommended},
                {"packages", Json::array({{{"id", "p" + id},
                                           {"names", names},
                                           {"location", city + ".probe.test"},
                                           {"city_id", city},
                                           {"city_names", names},
                                           {"ready", 1},
                                           {"probe_url", "https://" + city + ".probe.test:" +
                                                             std::to_string(probePort) + "/ping"},
                                           {"pricing", pricing}}})}};
  }
  static Json catalogue() {
    return Json::array({country("7", "de", "Germany", "fra", "Frankfurt", true),
                        country("41", "ch", "Switzerland", "zur", "Zürich", false),
                        country("9", "fi", "Finland", "hel", "Helsinki", false)});
  }

  // A screenshot once two in a row are the same within `region` (the
  // whole screen when empty): the page has settled there.
  QImage still(const std::string& name, QRect region = {}) const {
    QImage before;
    for (int i = 0; i < 100; ++i) {
      const QImage now = x.grab();
      const QRect area = region.isEmpty() ? now.rect() : region;
      if (!before.isNull() && now.copy(area) == before.copy(area)) return screen.kept(name, now);
      before = now;
    }
    return screen.kept(name, before);
  }
  void expectOutput(QProcess& running, QByteArray& output, const QByteArray& needle,
                    int limitMs = 30000) const {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs)) << needle.toStdString() << "\n"
                                                                   << output.toStdString();
  }
  // The line of the output that starts with `head`, from `head` to its end.
  static std::string lineOf(const QByteArray& output, const QByteArray& head) {
    const qsizetype at = output.lastIndexOf(head);
    if (at < 0) return {};
    const qsizetype end = output.indexOf('\n', at);
    return output.mid(at, end < 0 ? -1 : end - at).trimmed().toStdString();
  }
  static int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  }
  // The centre of the lowest run of at least `least` rows in column `x`
  // within `colour`, from `fromY` down: the solid buttons of these pages.
  static int lowestRowOf(const QImage& image, QColor colour, int x, int fromY, int least = 20) {
    int found = -1, start = -1;
    for (int y = fromY; y <= image.height(); ++y) {
      const bool in = y < image.height() && distance(image.pixelColor(x, y), colour) < 24;
      if (in && start < 0) start = y;
      if (!in && start >= 0) {
        if (y - start >= least) found = (start + y) / 2;
        start = -1;
      }
    }
    return found;
  }
  // The centre of the first such run from `fromY` down.
  static int firstRowOf(const QImage& image, QColor colour, int x, int fromY, int least = 20) {
    int start = -1;
    for (int y = fromY; y <= image.height(); ++y) {
      const bool in = y < image.height() && distance(image.pixelColor(x, y), colour) < 24;
      if (in && start < 0) start = y;
      if (!in && start >= 0) {
        if (y - start >= least) return (start + y) / 2;
        start = -1;
      }
    }
    return -1;
  }
  // The mode toggle's row: its selected half (auto-renewal at first) is the
  // first run of the accent blue on the right, below the location row.
  static int modeToggleY(const QImage& offer) {
    return firstRowOf(offer, QColor("#4265e8"), 370, 60);
  }
  // The plans drawn: the mode toggle above the four term cards.
  static bool plansShown(const QImage& offer) {
    return modeToggleY(offer) > 0 && blocksOf(offer, 200, 130).size() >= 4;
  }
  // The centre of the first run, from `fromY` down, of at least `least` rows
  // in column `x` that differ from the page's background: a row or a card.
  static int firstBlockOf(const QImage& image, int x, int fromY, int least = 30) {
    const QColor background("#0a1220");
    int start = -1;
    for (int y = fromY; y <= image.height(); ++y) {
      const bool in = y < image.height() && distance(image.pixelColor(x, y), background) > 8;
      if (in && start < 0) start = y;
      if (!in && start >= 0) {
        if (y - start >= least) return (start + y) / 2;
        start = -1;
      }
    }
    return -1;
  }
  static int countOf(const QImage& image, const QRect& region, const QColor& colour) {
    int n = 0;
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x)
        if (distance(image.pixelColor(x, y), colour) < 40) ++n;
    return n;
  }

  // The runs of at least `least` rows, from `fromY` down, in column `x` that
  // differ from the page's background: the cards and buttons of a page.
  static std::vector<std::pair<int, int>> blocksOf(const QImage& image, int x, int fromY,
                                                   int least = 40) {
    const QColor background("#0a1220");
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    for (int y = fromY; y <= image.height(); ++y) {
      const bool in = y < image.height() && distance(image.pixelColor(x, y), background) > 8;
      if (in && start < 0) start = y;
      if (!in && start >= 0) {
        if (y - start >= least) runs.emplace_back(start, y);
        start = -1;
      }
    }
    return runs;
  }
  static int centre(const std::pair<int, int>& run) { return (run.first + run.second) / 2; }

  // From the home page of a started program to the change-location page:
  // the service list fills the collapsed sheet; turned down, the wheel
  // brings the add-location button (navy with its border; left of its text
  // the column is the button's colour alone) under the list into view.
  // `shot` names the home screenshots.
  void clickAddLocation(QProcess& running, QByteArray& output, const std::string& shot) {
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed", 60000));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "status: phase=off"));
    int addY = -1;
    for (int i = 0; i < 40 && addY < 0; ++i) {
      const QImage sheet = still(shot, QRect(0, 480, 400, 240));
      // The protocol pill above the sheet comes with the listed services.
      const int pill = firstRowOf(sheet, QColor("#16213b"), 140, 470, 30);
      if (pill <= 0 || pill >= 580) continue;
      addY = lowestRowOf(sheet, QColor("#16213b"), 140, 590, 40);
      if (addY < 0) {
        ASSERT_TRUE(x.wheelDown(200, 690));
      }
    }
    ASSERT_GT(addY, 0) << "no add-location button on the home page";
    ASSERT_TRUE(x.click(140, addY));
  }

  // Set before SetUp: the namespaces' tag, how long the probe target holds
  // each answer, and the library installed as the app (the map probe reads
  // the window's named items).
  std::string tag = "ar4";
  const char* appLibrary = TOLVAN_APP;
  int probeDelayMs = 0;
  XServer x;
  RoadScreen screen{x, kShots};
  std::unique_ptr<QProcess> target_;
  std::string log_;
};

TEST_F(LocationRoad, AddLocationMeasuresSearchesAndHandsThePickToTheSubscriptionPage) {
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(clickAddLocation(running, output, "home"));

  // The page lists the catalogue, and the picker measures each city's host.
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[CHANGE LOCATION] list shown countries=3", 30000));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[PICKER] measured ", 60000));
  const std::string measured = lineOf(output, "[PICKER] measured ");
  for (const char* key : {"country-7=", "country-41=", "country-9="}) {
    const size_t at = measured.find(key);
    ASSERT_NE(at, std::string::npos) << measured;
    EXPECT_NE(measured.find(" ms/", at), std::string::npos) << key << " has no label: " << measured;
  }
  EXPECT_GE(probeConnections(), 3) << "the targets were not asked";
  // Each label is drawn in the colour its round trip gives it (left of the
  // rows' selection marks, which have a colour of their own). The line is
  // logged before the window repaints, so still frames are read until one
  // shows every colour (for a minute at most: a loaded machine repaints late).
  // The page measures again when its list changes, and a loaded machine's
  // round trips may take other colours: the latest measurement counts.
  const auto coloursOf = [](const std::string& line) {
    std::vector<QColor> found;
    for (size_t at = line.find("/#"); at != std::string::npos; at = line.find("/#", at + 1))
      found.emplace_back(QString::fromStdString(line.substr(at + 1, 7)));
    return found;
  };
  std::vector<QColor> colours;
  // All three rows: the selected country comes first and the recommended one
  // next, but only once the page knows them, and the order is by name before.
  const QRect labels(240, 130, 100, 270);
  const auto drawn = [&](const QImage& image, const QColor& colour) {
    return countOf(image, labels, colour) > 10;
  };
  QImage page;
  QElapsedTimer reading;
  reading.start();
  do {
    page = still("change_location_measured");
    output += running.readAll();
    colours = coloursOf(lineOf(output, "[PICKER] measured "));
    if (std::all_of(colours.begin(), colours.end(),
                    [&](const QColor& c) { return drawn(page, c); }))
      break;
  } while (reading.elapsed() < 60000);
  for (const QColor& colour : colours)
    EXPECT_TRUE(drawn(page, colour))
        << "no label in " << colour.name().toStdString() << " on the screen; the last of "
        << output.count("[PICKER] measured ")
        << " measurements: " << lineOf(output, "[PICKER] measured ");

  // "zur" narrows the list to Zürich.
  // The search field is the navy field under the best-location card, the
  // first one under the title.
  const int cardY = firstRowOf(page, QColor("#16213b"), 370, 60, 30);
  ASSERT_GT(cardY, 0) << "no best-location card";
  int cardEnd = cardY;
  while (cardEnd < page.height() && distance(page.pixelColor(370, cardEnd), QColor("#16213b")) < 24)
    ++cardEnd;
  const int searchY = firstRowOf(page, QColor("#16213b"), 370, cardEnd, 30);
  ASSERT_GT(searchY, 0) << "no search field";
  ASSERT_TRUE(x.click(300, searchY));
  ASSERT_TRUE(x.type("zur"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[PICKER] search query=zur results=1", 20000));
  const QImage search = still("change_location_search");

  // Its one result, the first row under the field, picked; then the main
  // button (blue, at the bottom) orders it.
  const int resultY = firstBlockOf(search, 370, searchY + 30);
  ASSERT_GT(resultY, 0) << "no search result";
  ASSERT_TRUE(x.click(200, resultY));
  const QImage picked = still("change_location_picked");
  const int mainY = lowestRowOf(picked, QColor("#315feb"), 60, 300);
  ASSERT_GT(mainY, 0) << "no main button";
  ASSERT_TRUE(x.click(60, mainY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] shown ", 30000));
  EXPECT_EQ(lineOf(output, "[SUBSCRIPTION] shown "),
            "[SUBSCRIPTION] shown package=p41 city=zur quantity=1");
  still("subscription_page");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// When only the home country's target answers (the others' ports refuse),
// the page proposes the two-pick plan: the home city as entry, the first
// recommended country abroad as exit, and its button orders both.
TEST_F(LocationRoad, OnlyHomeCountryAnswersAndThePageProposesATwoPickPlanThatOrdersTwo) {
  constexpr int kRefused = kProbePort + 1;
  Json home = country("9", "fi", "Finland", "hel", "Helsinki", false);
  home["client_country"] = true;
  backend->patchAccount(
      {{"answers",
        {{"packages/full-list",
          Json::array(
              {country("7", "de", "Germany", "fra", "Frankfurt", true, nullptr, kRefused),
               country("41", "ch", "Switzerland", "zur", "Zürich", false, nullptr, kRefused),
               home})}}}});
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(clickAddLocation(running, output, "plan_home"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[CHANGE LOCATION] list shown countries=3", 30000));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[CHANGE LOCATION] measured plan ", 60000));
  EXPECT_EQ(lineOf(output, "[CHANGE LOCATION] measured plan "),
            "[CHANGE LOCATION] measured plan picks=9/hel,7/fra button=ORDER 2 LOCATIONS");
  // The plan may come while the refused hosts are still being measured.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[PICKER] measured ", 60000));
  const std::string measured = lineOf(output, "[PICKER] measured ");
  EXPECT_NE(measured.find("country-9="), std::string::npos) << measured;
  for (const char* refused : {"country-7=no answer/", "country-41=no answer/"})
    EXPECT_NE(measured.find(refused), std::string::npos) << refused << " in " << measured;
  // The plan card above the picker, and the main button under it.
  const QImage plan = still("change_location_plan");
  const int mainY = lowestRowOf(plan, QColor("#315feb"), 60, 300);
  ASSERT_GT(mainY, 0) << "no main button";
  ASSERT_TRUE(x.click(60, mainY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] shown ", 30000));
  EXPECT_EQ(lineOf(output, "[SUBSCRIPTION] shown "),
            "[SUBSCRIPTION] shown package=p9 city=hel quantity=2");
  still("subscription_page_plan");
  // The pair's home-direct choice went to the server: Helsinki the entry, Frankfurt the exit.
  Json intent;
  for (const auto& entry : backend->log())
    if (entry["path"] == "/split-tunneling/intent" && entry.value("method", "") == "POST")
      intent = Json::parse(entry["body"].get<std::string>());
  EXPECT_EQ(intent.value("home_direct", false), true) << intent.dump();
  EXPECT_EQ(intent.value("entry_package_id", ""), "p9") << intent.dump();
  EXPECT_EQ(intent.value("exit_package_id", ""), "p7") << intent.dump();
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// The best-location test from the change-location page's card, against the
// probe target (each answer held 250 ms, so that the measuring view shows)
// and the backend's measurement point in the node namespace (at 200 Mbit/s,
// so that the download view shows): the intro with the single mode and the
// full check, the measuring and download views, the single result and the
// pair result; the best single pick comes back selected on the
// change-location page, and its main button orders it.
class BestLocationRoad : public LocationRoad {
 protected:
  BestLocationRoad() {
    appLibrary = UI_MAP_PROBE;
    tag = "ar6";
    probeDelayMs = 250;
    speedPoints = {kNode};
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LocationRoad::SetUp());
    if (IsSkipped()) return;
    backend->call("POST", "/_testbed/speed-points",
                  {{"point", 0}, {"switches", {{"rate_mbps", 200}}}});
    // The account's home country, for the home-direct card.
    backend->patchAccount(
        {{"split_intent", {{"home_country", "DE"}, {"home_country_name", "Germany"}}}});
  }
  // The page's trace line "[BEST LOCATION] <state>".
  void expectState(QProcess& running, QByteArray& output, const std::string& state,
                   int limitMs = 60000) const {
    ASSERT_NO_FATAL_FAILURE(expectOutput(
        running, output, QByteArray::fromStdString("[BEST LOCATION] " + state), limitMs));
  }
  // The filled buttons of these pages, at their left end (they fade to the right).
  static constexpr QRgb kBlue = 0xff315feb;
  // The centre of the block just above the last block in `colour` (the
  // retry button under the results): the card that switches the mode.
  static int lastBefore(const QImage& image, const std::vector<std::pair<int, int>>& blocks,
                        QColor colour) {
    for (size_t i = blocks.size(); i-- > 1;)
      if (distance(image.pixelColor(40, centre(blocks[i])), colour) < 24)
        return centre(blocks[i - 1]);
    return -1;
  }
  // Screenshots until the page shows blocks in column 370 that `ready` accepts.
  QImage settled(const std::string& name,
                 const std::function<bool(const std::vector<std::pair<int, int>>&)>& ready) const {
    QImage image;
    for (int i = 0; i < 100; ++i) {
      image = still(name);
      if (ready(blocksOf(image, 370, 72))) return image;
    }
    ADD_FAILURE() << "the screen never showed " << name;
    return image;
  }
  // The named item, clicked until `opened` holds.
  void clickNamed(const QString& name, const std::function<bool()>& opened) {
    ASSERT_TRUE(clickUntil(x, [&] { return ui.waitFor(name, 30000); }, opened))
        << name.toStdString();
  }
  UiMap ui;
};

TEST_F(BestLocationRoad, TheTestFromTheChangeLocationCardComesBackAsTheSelectedPick) {
  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", x.display());
  ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(clickAddLocation(running, output, "best_home"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[CHANGE LOCATION] list shown countries=3", 30000));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[PICKER] measured ", 60000));

  // The best-location card: the first navy field under the title.
  const QImage page = still("best_change_location");
  const int cardY = firstRowOf(page, QColor("#16213b"), 370, 60, 30);
  ASSERT_GT(cardY, 0) << "no best-location card";
  ASSERT_TRUE(x.click(200, cardY));
  ASSERT_NO_FATAL_FAILURE(
      expectState(running, output, "view=intro mode=pair full=false setup=ready"));

  // The intro: the two mode cards, the full-check box between the pair card
  // and the start button, the start button last.
  const QImage intro =
      settled("best_intro_pair", [](const auto& blocks) { return blocks.size() >= 3; });
  // The home-direct card with its switch, on.
  const auto homeSwitch = wheelTo(ui, x, "best-location-home-direct-switch", "bestLocationPage");
  ASSERT_TRUE(homeSwitch) << "no home-direct switch";
  ASSERT_TRUE(ui.find("best-location-home-body"));
  EXPECT_EQ(ui.find("best-location-home-body")->text,
            "Sites in Germany open directly, without the VPN.");
  still("best_intro_home_direct");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(x.wheelUp(200, 400));
  (void)settled("best_intro_top", [](const auto& blocks) { return blocks.size() >= 3; });
  const auto cards = blocksOf(intro, 370, 72);
  ASSERT_GE(cards.size(), 3u);
  ASSERT_TRUE(x.click(200, centre(cards[0])));
  ASSERT_NO_FATAL_FAILURE(expectState(running, output, "view=intro mode=single full=false"));
  ASSERT_TRUE(x.click(100, (cards[1].second + cards[2].first) / 2));
  ASSERT_NO_FATAL_FAILURE(expectState(running, output, "view=intro mode=single full=true"));
  // The start button, the blue one, under the benefits: turned into view.
  int startY = -1;
  for (int i = 0; i < 10 && startY < 0; ++i) {
    startY = lowestRowOf(still(i == 0 ? "best_intro" : "best_intro_end"), kBlue, 60, 72, 40);
    if (startY < 0) {
      ASSERT_TRUE(x.wheelDown(200, 500));
    }
  }
  ASSERT_GT(startY, 0) << "no start button";
  ASSERT_TRUE(x.click(200, startY));

  ASSERT_NO_FATAL_FAILURE(expectState(running, output, "view=measuring mode=single full=true"));
  still("best_measuring");
  ASSERT_NO_FATAL_FAILURE(expectState(running, output, "view=download mode=single full=true"));
  still("best_download");
  ASSERT_NO_FATAL_FAILURE(
      expectState(running, output, "view=single mode=single full=true", 120000));
  EXPECT_FALSE(output.contains("[best_location] download of")) << output.toStdString();
  // Each of the three countries was measured through a lease of its own,
  // each given back.
  EXPECT_EQ(logged("/speed-check/recoverable-lease-v1"), 3u);
  EXPECT_EQ(logged("/speed-check/lease"), 3u);

  // Back on the change-location page the card shows the kept result; it
  // opens the same results again, measuring nothing.
  clickNamed("best-location-back", [&] {
    return QTest::qWaitFor(
        [&] {
          const auto title = ui.find("find-best-location-title");
          return title && title->text == "Show the best location";
        },
        10000);
  });
  const auto hint = ui.find("find-best-location-hint");
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->text.endsWith(" ms")) << hint->text.toStdString();
  still("best_kept_result");
  clickNamed("find-best-location", [&] { return ui.waitFor("bestLocationPage", 10000).has_value(); });
  ASSERT_NO_FATAL_FAILURE(expectState(running, output, "view=single mode=single full=true"));
  EXPECT_EQ(logged("/speed-check/lease"), 3u) << "no second measurement";

  // The single result: the speed summary, the choices with the best one
  // marked (its card lighter than the rest), the way to the pair result,
  // the retry button.
  const QImage single =
      settled("best_single", [](const auto& blocks) { return blocks.size() >= 5; });
  const auto rows = blocksOf(single, 370, 72);
  ASSERT_GE(rows.size(), 5u);
  int best = -1;
  for (const auto& r : rows)
    if (best < 0 && distance(single.pixelColor(370, centre(r)), QColor("#1f3a5f")) < 24)
      best = centre(r);
  ASSERT_GT(best, 0) << "no marked choice";
  const auto toPair = wheelTo(ui, x, "best-location-switch-to-pair", "bestLocationPage");
  ASSERT_TRUE(toPair) << "no way to the pair result";
  ASSERT_TRUE(x.click(toPair->rect.center().x(), toPair->rect.center().y()));
  ASSERT_NO_FATAL_FAILURE(expectState(running, output, "view=pair mode=pair full=true"));
  still("best_pair");
  // The entry's change pill opens the sheet of the answered locations; a
  // pick there becomes the entry.
  clickNamed("best-location-change-Entry",
             [&] { return ui.waitFor("best-location-pick-p41", 10000).has_value(); });
  still("best_change_entry");
  clickNamed("best-location-pick-p41", [&] {
    return QTest::qWaitFor([&] { return !ui.find("best-location-pick-p41"); }, 10000);
  });
  ASSERT_NO_FATAL_FAILURE(expectState(running, output, "view=pair mode=pair full=true setup=ready entry=p41"));
  still("best_pair_changed");
  // Back to the single result: the pair view's last card, at its end.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(x.wheelDown(200, 500));
  const QImage pairEnd =
      settled("best_pair_end", [](const auto& blocks) { return blocks.size() >= 3; });
  const auto tail = blocksOf(pairEnd, 370, 72);
  ASSERT_GE(tail.size(), 3u);
  const auto toSingle = wheelTo(ui, x, "best-location-switch-to-single", "bestLocationPage");
  ASSERT_TRUE(toSingle) << "no way back to the single result";
  ASSERT_TRUE(x.click(toSingle->rect.center().x(), toSingle->rect.center().y()));
  ASSERT_NO_FATAL_FAILURE(expectState(running, output, "view=single mode=single full=true"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(x.wheelUp(200, 400));
  const QImage back =
      settled("best_single_again", [](const auto& blocks) { return blocks.size() >= 5; });
  best = -1;
  for (const auto& r : blocksOf(back, 370, 72))
    if (best < 0 && distance(back.pixelColor(370, centre(r)), QColor("#1f3a5f")) < 24)
      best = centre(r);
  ASSERT_GT(best, 0) << "no marked choice";
  ASSERT_TRUE(x.click(200, best));

  // The pick comes back selected: the main button orders it.
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[CHANGE LOCATION] best location taken package=", 30000));
  const std::string taken = lineOf(output, "[CHANGE LOCATION] best location taken package=");
  const std::string package = taken.substr(taken.find('=') + 1);
  ASSERT_FALSE(package.empty());
  const QImage picked = still("best_taken");
  const int mainY = lowestRowOf(picked, QColor("#315feb"), 60, 300);
  ASSERT_GT(mainY, 0) << "no main button";
  ASSERT_TRUE(x.click(60, mainY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] shown ", 30000));
  EXPECT_EQ(
      lineOf(output, "[SUBSCRIPTION] shown ").rfind("[SUBSCRIPTION] shown package=" + package, 0),
      0u)
      << lineOf(output, "[SUBSCRIPTION] shown ");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test

namespace tolvan::test {
namespace {

// Buying a German location from the change-location page: the page lists the
// shop's four terms, the one-time order for three places asks for the two
// missing ones, and a card payment opens the payment page in the stand-in
// browser; once the shop marks the invoice paid the home list shows it.
class SubscriptionRoad : public LocationRoad {
 protected:
  static constexpr const char* kShop = TOLVAN_ARTEFACT_DIR "/subscription";
  RoadScreen shop{x, kShop};
  SubscriptionRoad() { tag = "ar8"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LocationRoad::SetUp());
    if (IsSkipped()) return;
    Json terms = Json::array();
    for (const auto& [months, price] : std::vector<std::pair<int, std::string>>{
             {12, "59.99"}, {6, "35.99"}, {3, "19.99"}, {1, "7.99"}}) {
      const std::string id = "de-" + std::to_string(months) + "m";
      terms.push_back({{"id", id},
                       {"pricing_id", id},
                       {"price", price},
                       {"currency", "USD"},
                       {"term", months == 12 ? "1" : std::to_string(months)},
                       {"period", months == 12 ? "year" : "month"}});
    }
    Json list = catalogue();
    list[0] = country("7", "de", "Germany", "fra", "Frankfurt", true, terms);
    // A shop account: an unpaid order's service joins the list once paid.
    backend->patchAccount({{"answers", {{"packages/full-list", list}}}, {"shop", true}});
  }
  // The slot picker's search field and rows: runs in column 370 from under
  // its heading that differ from the sheet's own colour.
  static std::vector<std::pair<int, int>> sheetRows(const QImage& image) {
    const QColor sheet = image.pixelColor(200, image.height() - 40);
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    for (int y = 160; y <= image.height(); ++y) {
      const bool in = y < image.height() && distance(image.pixelColor(370, y), sheet) > 8;
      if (in && start < 0) start = y;
      if (!in && start >= 0) {
        if (y - start >= 30) runs.emplace_back(start, y);
        start = -1;
      }
    }
    return runs;
  }
  // The stand-in browser: xdg-open starts what BROWSER names, which notes the address.
  QString browserLog() const { return files.filePath("opened.txt"); }
  // What the stand-in browser was handed, once it has run (xdg-open starts it detached).
  std::string browserOpened() const {
    for (int i = 0; i < 200; ++i) {
      QFile file(browserLog());
      if (file.open(QIODevice::ReadOnly)) {
        const QByteArray text = file.readAll();
        if (text.endsWith('\n')) return text.trimmed().toStdString();
      }
      QThread::msleep(100);
    }
    return {};
  }
  QProcessEnvironment environment() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    const QString script = files.filePath("browser.sh");
    QFile file(script);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho \"$1\" >> \"$FAKE_BROWSER_LOG\"\n");
    file.close();
    openToTheWindow(file);
    env.insert("BROWSER", script);
    env.insert("FAKE_BROWSER_LOG", browserLog());
    return env;
  }
  // The order book once it holds `n` orders (at most 30 s).
  bool waitForBook(size_t n) const {
    for (int i = 0; i < 300; ++i) {
      if (backend->call("GET", "/_testbed/orders")["orders"].size() >= n) return true;
      QThread::msleep(100);
    }
    return false;
  }
  // The German order, one-time for twelve months, the pay button pressed.
  void payTheYearOnce(QProcess& running, QByteArray& output, const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(openOrder(running, output, "fra"));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] plans 1 3 6 12*", 30000));
    const QImage offer = shot(name + "_plans", plansShown);
    ASSERT_TRUE(x.click(105, modeToggleY(offer)));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "mode=one-time count=1", 20000));
    const int payY = lowestRowOf(
        shot(name + "_one_time",
             [](const QImage& i) { return lowestRowOf(i, QColor("#315feb"), 60, 560) > 0; }),
        QColor("#315feb"), 60, 560);
    ASSERT_GT(payY, 0) << "no pay button";
    ASSERT_TRUE(x.click(60, payY));
  }
  // Two equal screenshots in a row (a page that animates: the last of 100),
  // which `ready` accepts when given: the log line a step waits for can come
  // before the frame that draws it on a loaded machine.
  QImage shot(const std::string& name,
              const std::function<bool(const QImage&)>& ready = nullptr) const {
    QImage before;
    const QDeadlineTimer deadline(30000);
    for (int i = 0; ready ? !deadline.hasExpired() : i < 100; ++i) {
      const QImage now = x.grab();
      const bool shown = !ready || ready(now);
      if (shown && now == before) return shop.kept(name, now);
      if (ready && shown && deadline.remainingTime() < 1000) return shop.kept(name, now);
      before = now;
    }
    if (ready) ADD_FAILURE() << "the screen never showed " << name;
    return shop.kept(name, before);
  }
  // From home through the change-location page to the order of the city
  // that `query` finds.
  void openOrder(QProcess& running, QByteArray& output, const QString& query) {
    ASSERT_NO_FATAL_FAILURE(clickAddLocation(running, output, "order_home"));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[CHANGE LOCATION] list shown", 30000));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[PICKER] measured ", 60000));
    const QImage page = still("order_change_location");
    const int cardY = firstRowOf(page, QColor("#16213b"), 370, 60, 30);
    ASSERT_GT(cardY, 0) << "no best-location card";
    int cardEnd = cardY;
    while (cardEnd < page.height() &&
           distance(page.pixelColor(370, cardEnd), QColor("#16213b")) < 24)
      ++cardEnd;
    const int searchY = firstRowOf(page, QColor("#16213b"), 370, cardEnd, 30);
    ASSERT_GT(searchY, 0) << "no search field";
    ASSERT_TRUE(x.click(300, searchY));
    ASSERT_TRUE(x.type(query));
    ASSERT_NO_FATAL_FAILURE(expectOutput(
        running, output, "[PICKER] search query=" + query.toUtf8() + " results=1", 20000));
    const QImage search = still("order_search");
    const int resultY = firstBlockOf(search, 370, searchY + 30);
    ASSERT_GT(resultY, 0) << "no search result";
    ASSERT_TRUE(x.click(200, resultY));
    const QImage picked = still("order_picked");
    const int mainY = lowestRowOf(picked, QColor("#315feb"), 60, 300);
    ASSERT_GT(mainY, 0) << "no main button";
    ASSERT_TRUE(x.click(60, mainY));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] shown ", 30000));
  }
};

// Killed while the shop holds an order it has recorded but not answered:
// the same cart paid again after the restart is sent under the first key,
// and the shop keeps one order.
TEST_F(SubscriptionRoad, AnOrderKilledUnansweredIsSentAgainUnderItsKeyAfterTheRestart) {
  backend->patchAccount({{"order_stalls", 1}, {"order_stall_ms", 20000}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), environment()));
  ASSERT_NO_FATAL_FAILURE(payTheYearOnce(running, output, "kill_stalled"));
  ASSERT_TRUE(waitForBook(1)) << "the shop never recorded the order";
  running.kill();
  ASSERT_TRUE(running.waitForFinished(20000));

  QProcess again;
  QByteArray againOutput;
  ASSERT_TRUE(program.start(again, ns.host->name(), environment()));
  ASSERT_NO_FATAL_FAILURE(payTheYearOnce(again, againOutput, "kill_stalled_again"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(again, againOutput, "message=The payment page is open in your browser", 30000));
  std::vector<std::string> keys;
  for (const auto& entry : backend->log())
    if (entry["path"] == "/orders/create")
      keys.push_back(entry["headers"].value("idempotency-key", std::string()));
  ASSERT_GE(keys.size(), 2u);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]) << "a second key for the same cart";
  const Json book = backend->call("GET", "/_testbed/orders")["orders"];
  EXPECT_EQ(book.size(), 1u) << book.dump();
  again.terminate();
  EXPECT_TRUE(again.waitForFinished(20000));
}

// Killed once the browser had the payment page: after the restart a
// purchase link leads to the unpaid order, and paying it pays that invoice
// or replaces it; the shop never holds two payable orders for the cart.
TEST_F(SubscriptionRoad, AnUnpaidOrderOfAKilledProgramIsReachedFromAPurchaseLinkAndPaidOnce) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), environment()));
  ASSERT_NO_FATAL_FAILURE(payTheYearOnce(running, output, "kill_opened"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "message=The payment page is open in your browser", 30000));
  ASSERT_FALSE(browserOpened().empty());
  running.kill();
  ASSERT_TRUE(running.waitForFinished(20000));
  const Json first = backend->call("GET", "/_testbed/orders")["orders"];
  ASSERT_EQ(first.size(), 1u) << first.dump();
  const std::string invoice = first[0]["invoice_id"].get<std::string>();

  QProcess again;
  QByteArray againOutput;
  ASSERT_TRUE(program.start(again, ns.host->name(), environment()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(again, againOutput, "[Services] completed", 60000));
  QProcess second;
  ASSERT_TRUE(program.start(second, ns.host->name(), environment(),
                            {"tolvanvpn://order?term_months=12"}));
  ASSERT_TRUE(second.waitForFinished(30000));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(again, againOutput,
                   QByteArray::fromStdString("[CHECKOUT] unpaid order " + invoice + " opened")));
  ASSERT_NO_FATAL_FAILURE(expectOutput(again, againOutput, "[SUBSCRIPTION] shown ", 30000));
  ASSERT_NO_FATAL_FAILURE(expectOutput(again, againOutput, "view=form", 30000));
  // The restarted window may still draw its loading screen once the form is built.
  int payY = -1;
  tolvan::test::waitUntil([&] {
    payY = lowestRowOf(shot("kill_opened_pending"), QColor("#315feb"), 60, 560);
    return payY > 0;
  });
  ASSERT_GT(payY, 0) << "no pay button";
  ASSERT_TRUE(x.click(60, payY));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(again, againOutput, "message=The payment page is open in your browser", 30000));
  shot("kill_opened_paying");
  const Json book = backend->call("GET", "/_testbed/orders")["orders"];
  int payable = 0;
  for (const auto& o : book) payable += o["state"] == "payable";
  EXPECT_EQ(payable, 1) << book.dump();
  EXPECT_TRUE(book[0]["state"] == "payable" || book[0]["state"] == "replaced") << book.dump();
  EXPECT_EQ(logged("/orders/" + invoice + "/pay") + logged("/orders/create"), 2u)
      << "the unpaid invoice was neither paid nor replaced";
  again.terminate();
  EXPECT_TRUE(again.waitForFinished(20000));
}

// An order the shop keeps answering "still processing" holds the page on the
// recovery view: it finds no unpaid order, looks again by itself 12 s later
// and only then offers the way back to the form.
TEST_F(SubscriptionRoad, AnOrderStillProcessingHoldsThePageOnTheRecoveryViewUntilItsWayBack) {
  backend->fault({{"route", "POST /orders/create"},
                  {"mode", "status"},
                  {"status", 409},
                  {"times", 4},
                  {"headers", {{"Retry-After", "1"}}},
                  {"body",
                   {{"status", "error"},
                    {"error_code", "checkout_processing"},
                    {"message", "The order is still being processed"}}}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), environment()));
  ASSERT_NO_FATAL_FAILURE(payTheYearOnce(running, output, "recovery"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "view=recovery", 60000));
  ASSERT_NO_FATAL_FAILURE(expectOutput(
      running, output, "[CHECKOUT] recovery status=checkout_recovery_checking orders=0 back=false",
      30000));
  const size_t reads = logged("/orders/pending");
  const QImage checking = shot("recovery_checking");
  // The refresh button closes the view: the accent blue lowest on the page.
  const int refreshY = lowestRowOf(checking, QColor("#4265e8"), 200, 60);
  EXPECT_GT(refreshY, 0) << "no refresh button";
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output,
                   "[CHECKOUT] recovery status=checkout_recovery_none orders=0 back=true", 40000));
  EXPECT_GT(logged("/orders/pending"), reads) << "the view looked again by itself";
  const QImage none = shot("recovery_none", [](const QImage& i) {
    return lowestRowOf(i, QColor("#4265e8"), 200, 60) > 0;
  });
  EXPECT_NE(none, checking);
  // The way back stands right above the refresh button (28 high each way, 12 apart).
  const int refreshTop = lowestRowOf(none, QColor("#4265e8"), 200, 60) - 28;
  ASSERT_GT(refreshTop, 60);
  ASSERT_TRUE(x.click(200, refreshTop - 12 - 20));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] view=form", 20000));
  shot("recovery_back");
  EXPECT_EQ(logged("/orders/create"), 4u) << "one order and its three resends";
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

TEST_F(SubscriptionRoad, AGermanLocationPaidOnceByCardOnTheWebShowsOnHome) {
  if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "needs xdg-utils";
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), environment()));
  ASSERT_NO_FATAL_FAILURE(openOrder(running, output, "fra"));
  EXPECT_EQ(lineOf(output, "[SUBSCRIPTION] shown "),
            "[SUBSCRIPTION] shown package=p7 city=fra quantity=1");
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] plans 1 3 6 12*", 30000));
  const std::string plans = lineOf(output, "[SUBSCRIPTION] plans ");
  EXPECT_NE(plans.find("12*[Best price] ("), std::string::npos) << plans;
  EXPECT_NE(plans.find(" a month · save "), std::string::npos) << "no per-month line: " << plans;
  const QImage offer = shot("plans", plansShown);
  // The four cards under the mode toggle, shortest term first.
  const auto cards = blocksOf(offer, 200, 130);
  ASSERT_GE(cards.size(), 4u);
  ASSERT_TRUE(x.click(200, centre(cards[1])));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] plans 1 3* ", 20000));
  ASSERT_TRUE(x.click(105, modeToggleY(offer)));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "mode=one-time count=1", 20000));
  // The count's plus, right of the count under the cards.
  const int countFrom = cards[3].second + 5;
  const QImage oneTime = shot(
      "one_time", [countFrom](const QImage& i) { return firstBlockOf(i, 363, countFrom, 20) > 0; });
  const int plusY = firstBlockOf(oneTime, 363, countFrom, 20);
  ASSERT_GT(plusY, 0) << "no count stepper";
  for (const char* count : {"count=2", "count=3"}) {
    ASSERT_TRUE(x.click(363, plusY));
    ASSERT_NO_FATAL_FAILURE(
        expectOutput(running, output, QByteArray("mode=one-time ") + count, 20000));
  }
  const auto payShown = [](int fromY) {
    return [fromY](const QImage& i) { return lowestRowOf(i, QColor("#315feb"), 60, fromY) > 0; };
  };
  const QImage three = shot("one_time_three", payShown(560));
  const int payY = lowestRowOf(three, QColor("#315feb"), 60, 560);
  ASSERT_GT(payY, 0) << "no pay button";
  ASSERT_TRUE(x.click(60, payY));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "message=Choose a location for 2 more VPN", 20000));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[SLOT PICKER] shown Location for slot 2", 20000));
  // Slot 2 in Zürich; the next press asks for slot 3, Helsinki. The picker
  // lists the recommended country first: Germany, Finland, Switzerland.
  for (const auto& [slot, row, places] :
       std::vector<std::tuple<int, int, const char*>>{{2, 2, "places=2/3"}, {3, 1, "places=3/3"}}) {
    if (slot == 3) {
      const int again =
          lowestRowOf(shot("slot_2_picked", payShown(520)), QColor("#315feb"), 60, 520);
      ASSERT_GT(again, 0) << "no pay button";
      ASSERT_TRUE(x.click(60, again));
      ASSERT_NO_FATAL_FAILURE(
          expectOutput(running, output, "[SLOT PICKER] shown Location for slot 3", 20000));
    }
    const QImage sheet = shot("slot_picker_" + std::to_string(slot),
                              [](const QImage& i) { return sheetRows(i).size() >= 4; });
    const auto rows = sheetRows(sheet);
    ASSERT_GE(rows.size(), 4u) << "no search field and three countries in the slot picker";
    ASSERT_TRUE(x.click(200, centre(rows[size_t(row) + 1])));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, places, 20000));
  }
  const int cardPayY =
      lowestRowOf(shot("places_picked", payShown(520)), QColor("#315feb"), 60, 520);
  ASSERT_GT(cardPayY, 0) << "no pay button";
  const std::string form = lineOf(output, "[SUBSCRIPTION] plans ");
  const std::string method = form.substr(form.find("method=") + 7);
  ASSERT_FALSE(method.empty()) << form;

  // The card payment: one order with the cart shown, the payment page in the browser.
  ASSERT_TRUE(x.click(60, cardPayY));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "message=The payment page is open in your browser", 30000));
  shot("checkout_pending");
  std::vector<Json> orders;
  for (const auto& entry : backend->log())
    if (entry["path"] == "/orders/create") orders.push_back(entry);
  ASSERT_EQ(orders.size(), 1u);
  const Json sent = Json::parse(orders[0]["body"].get<std::string>());
  EXPECT_EQ(sent["pricing_id"], "de-3m") << sent.dump();
  EXPECT_EQ(sent["purchase_intent"], "paid") << sent.dump();
  EXPECT_EQ(sent["currency"], "USD") << sent.dump();
  EXPECT_EQ(sent["payment_method"], method) << sent.dump();
  EXPECT_FALSE(sent.contains("subscribe")) << sent.dump();
  EXPECT_EQ(sent["locations"], Json::parse(R"([{"group_id":"7","city_id":"fra"},
      {"group_id":"41","city_id":"zur"},{"group_id":"9","city_id":"hel"}])"))
      << sent.dump();
  const std::string key = orders[0]["headers"].value("idempotency-key", std::string());
  EXPECT_GE(key.size(), 16u) << "no idempotency key: " << orders[0]["headers"].dump();
  const Json book = backend->call("GET", "/_testbed/orders")["orders"];
  ASSERT_EQ(book.size(), 1u) << book.dump();
  EXPECT_EQ(book[0]["state"], "payable");
  const std::string invoice = book[0]["invoice_id"].get<std::string>();
  EXPECT_EQ(browserOpened(), "https://pay.tolvanvpn.test/invoice/" + invoice);

  // Paid in the browser: back home, the list holds the new service.
  backend->call("POST", "/_testbed/orders/" + invoice + "/paid", Json::object());
  EXPECT_EQ(backend->call("GET", "/_testbed/orders")["orders"][0]["state"], "paid");
  const qsizetype paidAt = output.size();
  ASSERT_TRUE(x.click(28, 28));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] back", 20000));
  shot("paid_change_location");
  ASSERT_TRUE(x.click(54, 36));
  const std::string serviceId = book[0]["service_id"].get<std::string>();
  ASSERT_TRUE(program.waitFor(running, output,
                              QByteArray("[HOME] services listed ids=") + kService + "," +
                                  QByteArray::fromStdString(serviceId),
                              30000))
      << output.mid(paidAt).toStdString();
  shot("paid_home");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
