// The location split save over a running tunnel of the core, in the real
// program through the probe (app_probe.cpp): the save raises the backend's
// revision, the connection manager reconnects the entry's tunnel, and the
// tunnel it brings up routes by the saved plan, so a name of the blocked
// preset gets the block page.

#include <QFile>

#include "tests/e2e/app_bed.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class SplitSaveRoad : public AppBed {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeBed(APP_PROBE, "ss1")); }
  std::string inClientNs(const std::vector<std::string>& args) const {
    std::string out;
    ns.host->run(args, &out);
    return out;
  }
  void touch(const char* name) const {
    QFile file(program.probe.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
};

TEST_F(SplitSaveRoad, ASaveReconnectsTheRunningTunnelWithTheSavedRouting) {
  QProcessEnvironment env;
  env.insert("TOLVAN_PROBE_DIR", program.probe.path());
  env.insert("TOLVAN_PROBE_SERVICE", kService);
  env.insert("TOLVAN_PROBE_SPLIT", "1");
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_TRUE(program.waitFor(running, output, "PROBE connect ", 90000)) << output.toStdString();
  ASSERT_TRUE(output.contains("PROBE connect true"))
      << output.toStdString() << program.bridgeLog() << sshd->log();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  EXPECT_FALSE(backend->account().contains("orvix_routing")) << "no split before the save";
  EXPECT_NE(inClientNs({"dig", "@10.203.0.1", "+short", "+time=3", "+tries=1", "bank.example"})
                .rfind("198.1", 0),
            0u)
      << "no plan gives the name a fake address yet";

  ASSERT_NO_FATAL_FAILURE(touch("split"));
  ASSERT_TRUE(program.waitFor(running, output, "PROBE split-save ", 240000))
      << output.toStdString();
  ASSERT_TRUE(output.contains("PROBE split-save saved revision=1"))
      << output.toStdString() << program.bridgeLog();
  ASSERT_TRUE(program.waitFor(running, output, "PROBE records "));
  EXPECT_TRUE(output.contains("PROBE status ConnectionStatus.connected")) << output.toStdString();
  EXPECT_EQ(backend->account()["orvix_routing"]["revision"], 1);
  // The reconnect started from a fresh profile, signed with the saved plan.
  const Json log = backend->log();
  size_t put = log.size(), enrolledAfter = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i]["method"] == "PUT" && log[i]["path"] == "/split-tunneling") put = i;
    if (i > put && log[i]["path"] == servicePath("/orvix/enroll")) ++enrolledAfter;
  }
  EXPECT_EQ(enrolledAfter, 1u);

  // The reconnected tunnel routes by the saved plan: the blocked preset's
  // name gets a fake address and, over HTTP, the block page.
  std::string fake;
  EXPECT_TRUE(waitUntil([&] {
    fake = inClientNs({"dig", "@10.203.0.1", "+short", "+time=3", "+tries=1", "bank.example"});
    while (!fake.empty() && (fake.back() == '\n' || fake.back() == ' ')) fake.pop_back();
    return fake.rfind("198.1", 0) == 0;
  })) << fake;
  const std::string head =
      inClientNs({"curl", "-s", "-i", "--noproxy", "*", "--max-time", "15", "--resolve",
                  "bank.example:80:" + fake, "http://bank.example/"});
  EXPECT_EQ(head.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("host=bank.example"), std::string::npos) << head;
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  ASSERT_NO_FATAL_FAILURE(touch("go"));
  EXPECT_TRUE(program.waitFor(running, output, "PROBE disconnect true")) << output.toStdString();
  EXPECT_TRUE(running.waitForFinished(20000)) << output.toStdString();
}

// A reconnect that cannot come back: every enrolment is refused, longer
// than the connect's own retries last. The page then stops the tunnel and
// connects the entry again; that fallback's connect works once the refusals
// end. A second save whose refusals outlast the fallback's two tries too
// (a change, so the cached profiles go and the reconnect must enrol) leaves
// the page with "location_split_reconnect_failed" and its button on the
// connect.
TEST_F(SplitSaveRoad, AFailedReconnectRunsTheFallbackAndAFailedFallbackOffersTheConnect) {
  QProcessEnvironment env;
  env.insert("TOLVAN_PROBE_DIR", program.probe.path());
  env.insert("TOLVAN_PROBE_SERVICE", kService);
  env.insert("TOLVAN_PROBE_SPLIT", "1");
  env.insert("TOLVAN_PROBE_SPLIT_AGAIN", "1");
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_TRUE(program.waitFor(running, output, "PROBE connect ", 90000)) << output.toStdString();
  ASSERT_TRUE(output.contains("PROBE connect true"))
      << output.toStdString() << program.bridgeLog() << sshd->log();
  const Json refused{{"route", "POST /services/{id}/orvix/enroll"},
                     {"status", 500},
                     {"times", 1000},
                     {"body", {{"status", "error"}, {"code", "enroll_failed"}, {"message", "no"}}}};
  const auto enrolments = [&] {
    size_t n = 0;
    for (const auto& e : backend->log()) n += e["path"] == servicePath("/orvix/enroll");
    return n;
  };

  output.clear();
  backend->fault(refused);
  ASSERT_NO_FATAL_FAILURE(touch("split"));
  ASSERT_TRUE(program.waitFor(running, output, "[split] fallback reconnect: try 1", 240000))
      << output.toStdString();
  const size_t beforeFallback = enrolments();
  backend->clearFaults();
  ASSERT_TRUE(program.waitFor(running, output, "PROBE split-save ", 240000))
      << output.toStdString();
  EXPECT_TRUE(output.contains("[split] fallback reconnect: ok")) << output.toStdString();
  EXPECT_TRUE(output.contains("PROBE split-save saved revision=1 error= connect=false"))
      << output.toStdString();
  ASSERT_TRUE(program.waitFor(running, output, "PROBE records "));
  EXPECT_TRUE(output.contains("PROBE status ConnectionStatus.connected")) << output.toStdString();
  EXPECT_GT(enrolments(), beforeFallback) << "the fallback connected afresh";
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  output.clear();
  backend->fault(refused);
  ASSERT_NO_FATAL_FAILURE(touch("split-again"));
  ASSERT_TRUE(program.waitFor(running, output, "PROBE split-save ", 240000))
      << output.toStdString();
  EXPECT_TRUE(output.contains("[split] fallback reconnect: try 1")) << output.toStdString();
  EXPECT_TRUE(output.contains("[split] fallback reconnect: try 2")) << output.toStdString();
  EXPECT_TRUE(output.contains("[split] fallback reconnect: failed")) << output.toStdString();
  EXPECT_TRUE(
      output.contains("saved revision=2 error=location_split_reconnect_failed connect=true"))
      << output.toStdString();
  backend->clearFaults();

  ASSERT_NO_FATAL_FAILURE(touch("go"));
  EXPECT_TRUE(program.waitFor(running, output, "PROBE disconnect ")) << output.toStdString();
  EXPECT_TRUE(running.waitForFinished(20000)) << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
