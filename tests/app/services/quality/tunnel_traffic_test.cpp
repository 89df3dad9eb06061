// The verdict on the core's tunnel from the core's quality reply: alive while
// the node was heard within two of the carriers' idle asks and a margin,
// dead past that (with or without carriers), when nothing was heard since a
// tunnel came up longer ago, or with no tunnel in the core; a tunnel younger
// than the window that heard nothing yet waits for its window to pass, and
// a reply without the figures gives no verdict. An outside engine's peer
// that was silent and asked is alive once heard within the window, waits
// out the window from the ask, and is dead past it. The judgement reads an
// unproven tunnel again once its window has passed, and that reading decides.

#include <gtest/gtest.h>

#include "app/services/quality/tunnel_traffic.h"
#include "platform/async/wait.h"

namespace tolvan::services {
namespace {

using nlohmann::json;

// A reply as the core writes it, with the figures of `extra`.
json reply(json extra) {
  json r{{"live", true}, {"carriers", 2}, {"metrics", "{}"}, {"link_drops", 0}};
  r.update(extra);
  return json(r.dump());
}

// An outside engine's document, as the service writes it, with `extra`.
json engine(json extra) {
  json r{{"live", true},     {"metrics", "{}"},       {"engine", "wireguard"},
         {"up_ms", 900000}, {"heard_every_ms", 10000}};
  r.update(extra);
  return json(r.dump());
}

TEST(TunnelTraffic, TheNodesLastWordDecides) {
  using T = TunnelTraffic;
  struct Case {
    const char* name;
    std::optional<json> reply;
    TunnelTraffic verdict;
    std::chrono::milliseconds untilJudged{0};
  };
  const Case cases[] = {
      {"heard just now", reply({{"heard_ms", 0}, {"heard_every_ms", 5000}}), T::alive},
      {"at the window's end", reply({{"heard_ms", 15000}, {"heard_every_ms", 5000}}), T::alive},
      {"just past it", reply({{"heard_ms", 15001}, {"heard_every_ms", 5000}}), T::dead},
      {"a node that asks every 30 s, idle", reply({{"heard_ms", 40000}, {"heard_every_ms", 30000}}),
       T::alive},
      {"the same node, silent", reply({{"heard_ms", 66000}, {"heard_every_ms", 30000}}), T::dead},
      {"no cadence said: 5 s", reply({{"heard_ms", 16000}}), T::dead},
      {"redialling, the node spoke lately",
       reply({{"carriers", 0}, {"heard_ms", 3000}, {"heard_every_ms", 5000}}), T::alive},
      {"redialling past the window",
       reply({{"carriers", 0}, {"heard_ms", 20000}, {"heard_every_ms", 5000}}), T::dead},
      {"carriers up, silent",
       reply({{"carriers", 8}, {"heard_ms", 60000}, {"heard_every_ms", 5000}}), T::dead},
      {"heard lately in a tunnel up for long",
       reply({{"up_ms", 900000}, {"heard_ms", 2000}, {"heard_every_ms", 5000}}), T::alive},
      {"just up, nothing heard yet", reply({{"up_ms", 3000}, {"heard_every_ms", 5000}}),
       T::unproven, std::chrono::milliseconds(12000)},
      {"up past the window, nothing heard ever",
       reply({{"up_ms", 15001}, {"heard_every_ms", 5000}}), T::dead},
      {"no tunnel in the core", json(R"({"live":false})"), T::dead},
      // An outside engine's peer answers within 10 s of being spoken to.
      {"WireGuard heard lately", engine({{"heard_ms", 4000}}), T::alive},
      {"silent, asked, answer still due", engine({{"heard_ms", 30000}, {"asked_ms", 6000}}),
       T::unproven, std::chrono::milliseconds(19000)},
      {"silent, asked, no answer in the window",
       engine({{"heard_ms", 600000}, {"asked_ms", 25001}}), T::dead},
      {"heard within the window, an ask open", engine({{"heard_ms", 24000}, {"asked_ms", 14000}}),
       T::alive},
      {"nothing heard ever, asked just now", engine({{"asked_ms", 0}}), T::unproven,
       std::chrono::milliseconds(25000)},
      {"an engine busy with a start", json(R"({"figures":false})"), T::unmeasured},
      {"OpenVPN, no ping pushed: counters only",
       json(R"({"live":true,"metrics":"{}","engine":"openvpn","rx_bytes":10,"tx_bytes":5})"), T::unmeasured},
      {"a core without the figure", reply(json::object()), T::unmeasured},
      {"a figure that is no age", reply({{"heard_ms", -5}}), T::unmeasured},
      {"not a reply", json("not json"), T::unmeasured},
      {"no reading", std::nullopt, T::unmeasured},
  };
  for (const Case& c : cases) {
    std::chrono::milliseconds untilJudged{-1};
    EXPECT_EQ(wordOf(judgeEngineReply(c.reply, &untilJudged)), std::string(wordOf(c.verdict)))
        << c.name;
    EXPECT_EQ(untilJudged, c.untilJudged) << c.name;
  }
}

TEST(TunnelTraffic, AnUnprovenTunnelIsReadAgainOnceItsWindowHasPassed) {
  using T = TunnelTraffic;
  using std::chrono::milliseconds;
  const std::string justUp = reply({{"up_ms", 3000}, {"heard_every_ms", 5000}}).get<std::string>();
  const std::string heard = reply({{"heard_ms", 100}}).get<std::string>();
  const std::string silent = reply({{"up_ms", 20000}, {"heard_every_ms", 5000}}).get<std::string>();
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
    bool wantedAfterWait;
    std::optional<T> verdict;  // none: the judgement was given up
    int reads;
    std::optional<milliseconds> slept;
  };
  const Case cases[] = {
      {"alive at once", heard, std::nullopt, true, T::alive, 0, std::nullopt},
      {"dead at once", silent, heard, true, T::dead, 0, std::nullopt},
      {"just up, then heard", justUp, heard, true, T::alive, 1, milliseconds(13000)},
      {"just up, then silent", justUp, silent, true, T::dead, 1, milliseconds(13000)},
      {"just up, the second read unanswered", justUp, std::nullopt, true, T::unmeasured, 1,
       milliseconds(13000)},
      {"no longer wanted after the wait", justUp, heard, false, std::nullopt, 0,
       milliseconds(13000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    std::optional<milliseconds> slept;
    bool wanted = true;
    const QualityRead read = [&]() -> async::Task<std::optional<std::string>> {
      ++reads;
      co_return c.second;
    };
    const TrafficSleep sleep = [&](milliseconds wait) -> async::Task<void> {
      slept = wait;
      wanted = c.wantedAfterWait;
      co_return;
    };
    const auto judged =
        async::waitFor(judgeTunnelTraffic(c.first, read, sleep, [&] { return wanted; }));
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(slept, c.slept);
    ASSERT_EQ(judged.has_value(), c.verdict.has_value());
    if (!judged) continue;
    EXPECT_EQ(wordOf(judged->verdict), std::string(wordOf(*c.verdict)));
    EXPECT_EQ(judged->sample.has_value(), c.verdict != T::unmeasured);
  }
}

}  // namespace
}  // namespace tolvan::services
