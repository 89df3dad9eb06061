// The split routing pages in the real program under Xvfb, in the bed of
// app_bed.h: the account's split rules name an exit it no longer has, so
// home shows the missing-exit card; its button opens the location split
// page with the missing exit marked. A profile signed with a routing plan
// that blocks a name: connected from home, curl of that name gets the block
// page, and the banner of the block opens the blocked sites. Clicks come
// from outside the program; each state is kept as a screenshot.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QThread>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class SplitPagesRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "sp7"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    return env;
  }
  QImage shot(const std::string& name) const {
    const QString path = QString(kShots) + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(x.screenshot(path)) << path.toStdString();
    return QImage(path);
  }
  QImage shotWhen(const std::string& name, const std::function<bool(const QImage&)>& ready,
                  int limitMs = 30000) const {
    QImage image;
    QElapsedTimer clock;
    clock.start();
    do {
      image = shot(name);
      if (!image.isNull() && ready(image)) return image;
      QThread::msleep(200);
    } while (clock.elapsed() < limitMs);
    ADD_FAILURE() << "the screen never showed " << name;
    return image;
  }
  // The centre row of the first filled blue button at column `x`, from `fromY` down.
  static int blueButton(const QImage& image, int x, int fromY) {
    int start = -1;
    for (int y = fromY; y < image.height(); ++y) {
      const QColor c = image.pixelColor(x, y);
      const bool blue = c.blue() > 200 && c.red() < 120 && c.blue() - c.red() > 120;
      if (blue && start < 0) start = y;
      if (!blue && start >= 0) {
        if (y - start >= 24) return (start + y) / 2;
        start = -1;
      }
    }
    return -1;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/split_pages";
  XServer x;
};

TEST_F(SplitPagesRoad, TheMissingExitCardOpensTheLocationSplitPage) {
  Json services = account()["services"];
  services[0]["split_tunneling"] = true;
  backend->patchAccount({{"services", services},
                         {"split", {{"entry_service_id", kService}, {"others", "707"}}}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();
  const QImage home = shotWhen("home_missing_card", [](const QImage& i) {
    return blueButton(i, i.width() / 2, i.height() / 2) > 0;
  });
  const int button = blueButton(home, home.width() / 2, home.height() / 2);
  ASSERT_GT(button, 0) << "no missing-exit card on home";
  output.clear();
  ASSERT_TRUE(x.click(home.width() / 2, button));
  ASSERT_TRUE(program.waitFor(running, output, "[split] location page shown", 60000))
      << output.toStdString();
  QThread::msleep(600);  // the page slides in
  shot("location_split_page");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/LocationSplitPage.qml"))
      << "the page loads without a QML warning\n"
      << output.toStdString();

  // The rest still goes to the lost exit: the save is refused before anything is sent.
  const QImage page = shot("location_split_page");
  const int save = blueButton(page, page.width() / 2, page.height() * 3 / 4);
  ASSERT_GT(save, 0) << "no save button";
  const size_t puts = [&] {
    size_t n = 0;
    for (const auto& e : backend->log()) n += e.value("method", "") == "PUT";
    return n;
  }();
  ASSERT_TRUE(x.click(page.width() / 2, save));
  ASSERT_TRUE(program.waitFor(running, output, "[split] save ended: location_split_save_failed",
                              30000))
      << output.toStdString();
  shot("location_split_unavailable");
  size_t after = 0;
  for (const auto& e : backend->log()) after += e.value("method", "") == "PUT";
  EXPECT_EQ(after, puts);
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

class BlockedSitesRoad : public SplitPagesRoad {
 protected:
  // The power ring's top and bottom on the centre column: the first and
  // last light pixels between the title and the protocol pill.
  static std::pair<int, int> ringSpan(const QImage& idle) {
    int top = -1, bottom = -1;
    for (int y = 100; y < 410 && y < idle.height(); ++y) {
      if (idle.pixelColor(idle.width() / 2, y).lightness() < 180) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    return {top, bottom};
  }
  // Pixels of the block banner's dark red at the top of the window.
  static int bannerPixels(const QImage& image) {
    int n = 0;
    for (int y = 12; y < 60 && y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        n += std::abs(c.red() - 0x3a) + std::abs(c.green() - 0x14) + std::abs(c.blue() - 0x18) < 24;
      }
    return n;
  }
  std::string inClient(const std::vector<std::string>& args) const {
    std::string out;
    ns.host->run(args, &out);
    return out;
  }
};

TEST_F(BlockedSitesRoad, ABlockedNameGetsTheBlockPageAndItsBannerOpensTheBlockedSites) {
  backend->patchAccount(
      {{"orvix_routing",
        Json::parse(R"({"revision":3,"entry_service_id":"101","rules":[)"
                    R"({"domains":["blocked.example"],"destination":"block"}],"others":"101"})")}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();
  const QImage idle = shotWhen("blocked_idle", [](const QImage& i) {
    const auto ring = ringSpan(i);
    return ring.second - ring.first > 100;
  });
  const auto ring = ringSpan(idle);
  ASSERT_GT(ring.second - ring.first, 100) << "no power ring on the home page";
  ASSERT_TRUE(x.click(idle.width() / 2, (ring.first + ring.second) / 2));
  ASSERT_TRUE(program.waitFor(running, output, "started, tunnel=", 90000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  // The plan's names get fake addresses from the tunnel's DNS service, and
  // plain HTTP to them the redirect to the block page.
  auto block = [&](const std::string& host) {
    std::string fake;
    EXPECT_TRUE(waitUntil([&] {
      fake = inClient({"dig", "@10.203.0.1", "+short", "+time=3", "+tries=1", host});
      while (!fake.empty() && (fake.back() == '\n' || fake.back() == ' ')) fake.pop_back();
      return fake.rfind("198.1", 0) == 0;
    })) << host
        << ": " << fake;
    return inClient({"curl", "-s", "-i", "--noproxy", "*", "--max-time", "15", "--resolve",
                     host + ":80:" + fake, "http://" + host + "/"});
  };
  const std::string head = block("blocked.example");
  EXPECT_EQ(head.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("host=blocked.example"), std::string::npos) << head;

  // The banner shows a site blocked after its watch began (what the history
  // held at its first read never shows): new names are blocked until one
  // shows. A click on it opens the blocked sites, which list it.
  QImage banner;
  for (int i = 1; i <= 20 && bannerPixels(banner) <= 2000; ++i) {
    block("n" + std::to_string(i) + ".blocked.example");
    // The banner's watch reads the history every 3 s.
    QElapsedTimer clock;
    clock.start();
    do {
      banner = shot("blocked_banner");
    } while (bannerPixels(banner) <= 2000 && clock.elapsed() < 4000);
  }
  ASSERT_GT(bannerPixels(banner), 2000) << "no block banner";
  output.clear();
  ASSERT_TRUE(x.click(40, 30));
  ASSERT_TRUE(program.waitFor(running, output, "[split] blocked sites page shown", 30000))
      << output.toStdString();
  // Newest first: the first name blocked is the list's last.
  ASSERT_TRUE(program.waitFor(running, output, "[split] blocked sites listed: n", 30000))
      << output.toStdString();
  ASSERT_TRUE(program.waitFor(running, output, ".blocked.example,blocked.example\n", 30000))
      << output.toStdString();
  // The page slides in: kept once two shots in a row agree.
  QImage page = shot("blocked_sites_page"), before;
  for (int i = 0; i < 50 && page != before; ++i) {
    before = page;
    page = shot("blocked_sites_page");
  }
  EXPECT_EQ(page, before) << "the blocked sites page never stood still";
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
