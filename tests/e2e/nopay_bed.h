#pragma once

// The trial's bed: app_bed.h's namespaces with the probe's app library
// (tests/e2e/nopay_probe.cpp) as the program's, the trial's identity in its
// secure store (the bed's device seed, which sshd knows under the login the
// backend derives from its key), and HTTPS check sites in the target
// namespace, named by the deployment, that log each request's peer.

#include <QFile>
#include <QProcess>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/check_sites.h"
#include "tests/e2e/trace_service.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {

constexpr const char* kCheckSites[] = {"203.0.113.71", "203.0.113.72", "203.0.113.73",
                                       "203.0.113.74", "203.0.113.75", "203.0.113.76"};

inline std::string checkSite(int i, const char* path = "/") {
  return std::string("https://") + kCheckSites[i] + path;
}

constexpr const char* kTrialKeyId = "nopay-bed-key";

// The deployment's check targets over the check sites.
inline nlohmann::ordered_json bedCheckTargets() {
  return checkTargets(std::vector<std::string>(std::begin(kCheckSites), std::end(kCheckSites)));
}

// The trial's identity in the program's secure store: `seed`, the bed's
// device seed, which the node's sshd knows.
inline void seedTrialKey(const program::InstalledProgram& program,
                         const std::vector<uint8_t>& seed) {
  const QString path = program.home.filePath("Tolvan/tolvan_vpn/secure/secure_store.json");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  Json store = Json::parse(file.readAll().toStdString());
  store["tolvan.orvix.device.ed25519.v2.nopay"] =
      Json{{"key_id", kTrialKeyId}, {"seed", orvix::protocol::EncodeBase64(seed)}}.dump();
  file.resize(0);
  file.seek(0);
  file.write(QByteArray::fromStdString(store.dump()));
}

// The check sites in `target`, behind the node, logging to `folder`; the
// client (whose /etc is `clientEtc`) trusts their certificate.
inline void startCheckSites(TraceService& sites, const testbed::NetNamespace& target,
                            const fs::path& folder, const std::string& clientEtc) {
  fs::create_directories(folder);
  ASSERT_NO_FATAL_FAILURE(
      sites.start(target, "tvt1", folder, clientEtc,
                  std::vector<std::string>(std::begin(kCheckSites), std::end(kCheckSites)),
                  kCheckSiteScript));
  for (const char* address : kCheckSites) {
    const bool listening = tolvan::test::waitUntil([&] {
      std::string out;
      target.run({"ss", "-Htln", std::string("src ") + address + ":443"}, &out);
      return out.find(address) != std::string::npos;
    });
    ASSERT_TRUE(listening) << "no site at " << address;
  }
}

class NopayBed : public AppBed {
 protected:
  // `app` is the program's app library: the probe's, or the real one's under the map probe.
  void makeNopayBed(const std::string& tag, const char* app) {
    deploymentExtra["nopay_check_targets"] = bedCheckTargets();
    ASSERT_NO_FATAL_FAILURE(makeBed(app, tag));
    ASSERT_NO_FATAL_FAILURE(seedTrialKey(program, seed));
    sitesDir = www.parent_path() / "sites";
    ASSERT_NO_FATAL_FAILURE(startCheckSites(sites, *target, sitesDir, ns.host->etcFolder()));
  }

  void TearDown() override {
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
    }
    sites.stop();
    AppBed::TearDown();
  }

  // A trial started at the backend and its connect's signed profile, in a file.
  std::string trialEnvelope() {
    const auto started = backend->request("POST", "/nopay/start", {{"attempt_id", "att-road"}});
    EXPECT_EQ(started.status, 200) << started.body.dump();
    const Json& data = started.body["data"];
    const std::string trial =
        std::to_string(data.value("trial_id", 0)) + ":" + data.value("trial_secret", "");
    const std::string key = orvix::protocol::AuthorizedKey(
        orvix::protocol::Ed25519PublicKey(ssh::crypto::ed25519PublicFromSeed(seed)));
    const auto connected = backend->request("POST", "/nopay/connect",
                                            {{"request_id", "req-road"},
                                             {"mode", "single"},
                                             {"key_id", kTrialKeyId},
                                             {"public_key", key}},
                                            {{"X-Nopay-Trial", trial}});
    EXPECT_EQ(connected.status, 200) << connected.body.dump();
    const fs::path path = www.parent_path() / "envelope.json";
    std::ofstream(path) << connected.body["data"]["envelope"].dump();
    return path.string();
  }

  void startProgram(QProcessEnvironment env = {}) {
    env.insert("TOLVAN_PROBE_DIR", program.probe.path());
    env.insert("TOLVAN_PROBE_TRIAL_BASE", backend->base());
    output.clear();
    commands = 0;
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    ASSERT_NO_FATAL_FAILURE(expectOutput("PROBE ready 1\n"));
  }
  // Reads the program's output until it holds `needle` at or after `from`.
  bool readUntil(const QByteArray& needle, qsizetype from, int limitMs) {
    return program.waitFor(running, output, from, needle, limitMs);
  }
  void expectOutput(const QByteArray& needle, qsizetype from = 0, int limitMs = 60000) {
    ASSERT_TRUE(readUntil(needle, from, limitMs))
        << needle.toStdString() << "\n"
        << output.toStdString() << program.bridgeLog() << sshd->nodeLog();
  }
  // Runs one command in the program and gives its answer; `lastTookMs`
  // holds how long the program took for it.
  std::string command(const std::string& line, int limitMs = 60000) {
    const std::string n = std::to_string(++commands);
    {
      // Whole or not at all: the probe reads the file as soon as it exists.
      std::ofstream(program.probe.filePath("cmd.part").toStdString()) << line << "\n";
    }
    fs::rename(program.probe.filePath("cmd.part").toStdString(),
               program.probe.filePath("cmd").toStdString());
    const QByteArray did = QByteArray::fromStdString("PROBE did " + n + " ");
    if (!readUntil(did, 0, limitMs) || !readUntil("\n", output.indexOf(did), 10000)) {
      ADD_FAILURE() << "no answer to " << line << "\n" << output.toStdString();
      return {};
    }
    const QByteArray took = QByteArray::fromStdString("PROBE took " + n + " ");
    const qsizetype t = output.indexOf(took) + took.size();
    lastTookMs = output.mid(t, output.indexOf('\n', t) - t).toLong();
    const qsizetype at = output.indexOf(did) + did.size();
    return output.mid(at, output.indexOf('\n', at) - at).toStdString();
  }

  // The sites' log lines from `from` on: the peer of each request.
  std::vector<std::string> peersSince(std::size_t from) const {
    std::ifstream log(sitesDir / "peers.log");
    std::vector<std::string> peers;
    std::string line;
    for (std::size_t i = 0; std::getline(log, line); ++i)
      if (i >= from) peers.push_back(line);
    return peers;
  }
  static std::string peerOf(const std::string& line) {
    const auto a = line.find(' ');
    return line.substr(a + 1, line.find(' ', a + 1) - a - 1);
  }

  TraceService sites;
  fs::path sitesDir;
  QProcess running;
  QByteArray output;
  int commands = 0;
  long lastTookMs = 0;
};

}  // namespace tolvan::test
