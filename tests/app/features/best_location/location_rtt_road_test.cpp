// The picker's round-trip labels against real HTTPS servers in namespaces
// joined to the client through delay lines of 10, 100 and 300 ms round trip,
// beside a host that refuses, one that stalls and one with only an IPv6
// address. The warm-up opens the connection and the sample reuses it, so a
// label reads about one round trip: green at 10 ms, amber at 100 ms, muted
// at 300 ms. The names live in the client namespace's own hosts file and
// each server's certificate names its host. Needs root.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/features/best_location/location_rtt_label.h"
#include "testbed/backend/test_pki.h"
#include "testbed/netns/delay_line.h"
#include "testbed/netns/netns.h"
#include "tests/support/wait_until.h"

namespace tolvan::best_location {
namespace {

using namespace std::chrono_literals;
using PlainJson = nlohmann::json;

struct Target {
  std::string tag;
  std::chrono::milliseconds oneWay;
  std::string mode;  // "answer", "stall" or "refuse"
  std::string flag;
  int hosts = 1;
};

std::string colorOf(quint32 argb) {
  return QColor::fromRgba(argb).name(QColor::HexRgb).toStdString();
}

class LocationRttRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
  }
  // The number of connections a target's log shows open at once, at most,
  // of those opened at or after `since` (monotonic seconds).
  // The most connections in flight at once, from the target's log: one is in
  // flight from its open to its last answer (the close is noted only once the
  // client's FIN has crossed the delay line and the target's thread has run,
  // which on a loaded machine comes after the client's next open).
  static int mostOpen(const std::string& log, double since = 0) {
    std::ifstream in(log);
    std::string event;
    int n = 0;
    double at = 0;
    std::map<int, std::pair<double, double>> spans;  // open, end
    std::map<int, double> answered;
    while (in >> event >> n >> at) {
      if (event == "open" && at >= since) spans[n] = {at, -1};
      if (event == "answered") answered[n] = at;
      if (event == "close" && spans.count(n) && spans[n].second < 0) spans[n].second = at;
    }
    std::vector<std::pair<double, int>> edges;  // at, +1 open / -1 end
    for (auto& [id, span] : spans) {
      const auto last = answered.find(id);
      if (last != answered.end() && last->second >= span.first) span.second = last->second;
      edges.push_back({span.first, +1});
      if (span.second >= 0) edges.push_back({span.second, -1});
    }
    // At the same time an end comes first.
    std::sort(edges.begin(), edges.end());
    int open = 0, most = 0;
    for (const auto& [when, step] : edges) most = std::max(most, open += step);
    return most;
  }
};

TEST_F(LocationRttRoad, LabelsFollowTheRoundTripAndAtMostEightRunAtOnce) {
  QTemporaryDir dir;
  testbed::NetNamespace client("rttc");
  ASSERT_TRUE(client.ok());
  client.run({"ip", "link", "set", "lo", "up"});
  const std::vector<Target> targets = {{"fast", 5ms, "answer", "de", 10},
                                       {"mid", 50ms, "answer", "fi"},
                                       {"slow", 150ms, "answer", "jp"},
                                       {"ref", 2ms, "refuse", "nl"},
                                       {"stall", 2ms, "stall", "se"}};
  std::vector<std::unique_ptr<testbed::NetNamespace>> spaces;
  std::vector<std::unique_ptr<testbed::DelayLine>> lines;
  std::vector<std::unique_ptr<QProcess>> servers;
  std::vector<std::string> cas;
  std::string hosts = "127.0.0.1 localhost\nfd00:79::2 v6.probe.test\n";
  PlainJson catalogue = PlainJson::array();
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    spaces.push_back(std::make_unique<testbed::NetNamespace>("rt" + t.tag));
    ASSERT_TRUE(spaces.back()->ok());
    testbed::DelayLineOptions options;
    options.delay = t.oneWay;
    options.addressA = "10.79." + std::to_string(i + 1) + ".1/24";
    options.addressB = "10.79." + std::to_string(i + 1) + ".2/24";
    options.deviceA = "tvrtt" + std::to_string(i);
    lines.push_back(std::make_unique<testbed::DelayLine>(client, *spaces.back(), options));
    ASSERT_TRUE(lines.back()->ok()) << lines.back()->error();
    const std::string address = "10.79." + std::to_string(i + 1) + ".2";
    const std::string domain = t.tag + ".probe.test";
    PlainJson packages = PlainJson::array();
    for (int h = 0; h < t.hosts; ++h) {
      const std::string host = "h" + std::to_string(h) + "." + domain;
      hosts += address + " " + host + "\n";
      const PlainJson names = PlainJson::array({{{"lang", "en"}, {"name", host}}});
      packages.push_back(
          {{"id", t.tag + "-" + std::to_string(h)},
           {"names", names},
           {"location", host},
           {"city_id", host},
           {"city_names", names},
           {"ready", 1},
           {"probe_url", "https://" + host + "/ping"},
           {"pricing", PlainJson::array({{{"id", "pr"}, {"term", "1"}, {"period", "month"}}})}});
    }
    catalogue.push_back({{"id", t.tag},
                         {"flag", t.flag},
                         {"mobile_price_group", "standard"},
                         {"names", PlainJson::array({{{"lang", "en"}, {"name", t.tag}}})},
                         {"packages", packages}});
    if (t.mode == "refuse") continue;
    const std::string state = dir.filePath(QString::fromStdString(t.tag)).toStdString();
    QDir().mkpath(QString::fromStdString(state));
    const auto keys = testbed::loadOrMakeKeys(state, "*." + domain);
    cas.push_back(state + "/ca.pem");
    auto server = std::make_unique<QProcess>();
    QStringList args{"netns",
                     "exec",
                     QString::fromStdString(spaces.back()->name()),
                     "/usr/bin/python3",
                     QStringLiteral(PROBE_TARGET_SCRIPT),
                     "--address",
                     QString::fromStdString(address),
                     "--cert",
                     QString::fromStdString(keys.certPath),
                     "--key",
                     QString::fromStdString(keys.keyPath),
                     "--log",
                     QString::fromStdString(state + "/log")};
    if (t.mode == "stall") args << "--stall";
    server->start("ip", args);
    ASSERT_TRUE(server->waitForStarted());
    const std::string log = state + "/log";
    ASSERT_TRUE(test::waitUntil([&] {
      std::ifstream in(log);
      std::string first;
      return static_cast<bool>(in >> first) && first == "ready";
    })) << server->readAllStandardError().toStdString();
    servers.push_back(std::move(server));
  }
  {
    std::ofstream out(client.etcFolder() + "/hosts");
    out << hosts;
  }
  const QString catalogueFile = dir.filePath("catalogue.json");
  {
    std::ofstream out(catalogueFile.toStdString());
    out << catalogue.dump();
  }

  QProcess probe;
  QStringList args{"netns",
                   "exec",
                   QString::fromStdString(client.name()),
                   QStringLiteral(RTT_ROAD_PROBE),
                   catalogueFile,
                   "v6.probe.test"};
  for (const auto& ca : cas) args << QString::fromStdString(ca);
  probe.start("ip", args);
  ASSERT_TRUE(probe.waitForFinished(120000)) << probe.readAllStandardError().toStdString();
  ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  std::map<std::string, PlainJson> rows;
  PlainJson extra, best;
  for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
    if (line.isEmpty()) continue;
    const PlainJson j = PlainJson::parse(line.toStdString());
    if (j.contains("key"))
      rows[j["key"]] = j;
    else if (j.contains("ranked"))
      best = j;
    else
      extra = j;
  }
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& [key, row] : rows) std::cout << "[rtt road] " << row << std::endl;
  std::map<std::string, int> ms;
  for (const char* key : {"country-fast", "country-mid", "country-slow"}) {
    const PlainJson& row = rows[key];
    ASSERT_FALSE(row["note"].get<bool>()) << row;
    const std::string text = row["text"];
    ms[key] = std::stoi(text);
    EXPECT_EQ(row["color"], colorOf(LocationRttLabel::colorFor(ms[key]))) << row;
  }
  EXPECT_GE(ms["country-fast"], 10);
  EXPECT_GE(ms["country-mid"], 100);
  EXPECT_GE(ms["country-slow"], 300);
  EXPECT_EQ(rows["country-fast"]["color"], colorOf(LocationRttLabel::kFast));
  EXPECT_EQ(rows["country-mid"]["color"], colorOf(LocationRttLabel::kMedium));
  EXPECT_EQ(rows["country-slow"]["color"], colorOf(LocationRttLabel::kSlow));
  for (const char* failed : {"country-ref", "country-stall"}) {
    EXPECT_TRUE(rows[failed]["note"].get<bool>()) << rows[failed];
    EXPECT_EQ(rows[failed]["text"], "no answer") << rows[failed];
  }
  // Ten hosts behind one server: the refresher had at most eight open at once.
  const int most = mostOpen(dir.filePath("fast/log").toStdString());
  EXPECT_LE(most, 8);
  EXPECT_GE(most, 2) << "the hosts were measured one at a time";
  // A host with only an IPv6 address gets no IPv4 fallback.
  EXPECT_FALSE(extra["answered"].get<bool>());
  EXPECT_NE(extra["failure"].get<std::string>().find("No IPv4 address for v6.probe.test"),
            std::string::npos)
      << extra;

  // The best-location test measured the same targets afresh: its ranking
  // follows the delay lines, the refused and stalled hosts come last without
  // a time, and at most four probes ran at once.
  ASSERT_EQ(best.value("phase", ""), "done") << best;
  std::cout << "[rtt road] best " << best << std::endl;
  std::vector<std::string> order;
  std::set<std::string> unanswered;
  for (const auto& e : best["ranked"]) {
    const std::string id = e["id"];
    const std::string country = id.substr(0, id.find('-'));
    if (e["ms"].is_null())
      unanswered.insert(country);
    else if (order.empty() || order.back() != country)
      order.push_back(country);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "mid", "slow"})) << best;
  EXPECT_EQ(unanswered, (std::set<std::string>{"ref", "stall"})) << best;
  EXPECT_EQ(best["ranked"].size(), 14u) << best;
  for (const auto& e : best["ranked"]) {
    if (e["ms"].is_null()) continue;
    const std::string id = e["id"];
    const int floor = id.rfind("mid-", 0) == 0 ? 100 : id.rfind("slow-", 0) == 0 ? 300 : 0;
    EXPECT_GE(e["ms"].get<int>(), floor) << e;
  }
  const int during = mostOpen(dir.filePath("fast/log").toStdString(), best["started_at"]);
  EXPECT_LE(during, 4);
  EXPECT_GE(during, 2) << "the best-location test measured one host at a time";
  for (auto& s : servers) {
    s->kill();
    s->waitForFinished();
  }
}

}  // namespace
}  // namespace tolvan::best_location
