#pragma once

// The road a user takes, in namespaces. `client` (the computer: its default
// route leaves through a veth pair to `node`) runs the real program with
// its app library and the real core; `node` runs the test node under sshd
// and the testbed backend over HTTPS (enrolment, profiles signed by its test
// key, renewals); a target namespace behind the node holds an HTTP server
// that the client reaches only through the tunnel, since the node does not
// forward.
//
// The program finds the backend and the profiles' trust root the way a
// deployment sets them: the deployment file in its data/ folder. The
// client's system store trusts the backend's test CA (the namespace's own
// /etc/ssl). Its data folder holds a signed-in session of the backend's
// account and that account's device key, so that sshd knows the key that
// enrolment will name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "core/protocol/ssh_key.h"
#include "platform/ssh/crypto.h"
#include "platform/ssh/signer.h"
#include "testbed/netns/netns.h"
#include "tests/app/program/installed_program.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/e2e/e2e_support.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/namespace_host.h"
#include "tests/support/own_deployment_file.h"

namespace tolvan::test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A stand-in program the window starts (a browser, xdg-open) runs as the
// window's user: the script, and the folder it notes what it was given in,
// are open to that user.
inline void openToTheWindow(QFile& script) {
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
  const std::string folder = fs::path(script.fileName().toStdString()).parent_path().string();
  ::chmod(folder.c_str(), 01777);
}

class AppBed : public ::testing::Test {
 protected:
  // The window's death by a signal fails the case it died in, whatever the
  // road waited for then.
  AppBed() {
    program.onCrash = [](const std::string& message) { ADD_FAILURE() << message; };
  }

  static constexpr const char* kNode = "10.236.0.1";
  // Outside the private ranges (flows to a local network leave beside the
  // tunnel) and outside 198.18.0.0/15, whose addresses a routing plan hands
  // out for its names.
  static constexpr const char* kTarget = "203.0.113.200";
  static constexpr const char* kService = "101";
  static constexpr const char* kOwner = "1001";
  // The core's route to the node around its capture routes: the node shares
  // the client's link, so the route is that link's, with no gateway.
  static constexpr const char* kCarrierRoute =
      "10.236.0.1 dev tva0 proto static scope link metric 1";

  // Makes the bed with `app` as the program's app library; `tag` keeps the
  // namespaces of one test apart from another's.
  void makeBed(const char* app, const std::string& tag) {
    if (!testbed::haveNetAdmin() || !ssh::test::NodeSshd::available())
      GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    ASSERT_TRUE(ns.make(tag, "tva", "10.236.0"));
    ASSERT_NO_FATAL_FAILURE(refuseSystemResolvers());
    ASSERT_EQ(ns.peer->run({"ip", "addr", "add", std::string(kNode) + "/24", "dev", "tva1"}), 0);
    if (!nodeSecondAddress.empty()) {
      ASSERT_EQ(ns.peer->run({"ip", "addr", "add", nodeSecondAddress + "/24", "dev", "tva1"}), 0);
    }
    target = std::make_unique<testbed::NetNamespace>(tag + "-t");
    ASSERT_TRUE(target->ok());
    ASSERT_EQ(ns.peer->veth("tvt0", *target, "tvt1"), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "203.0.113.201/24", "dev", "tvt0"},
             {"ip", "link", "set", "tvt0", "up"}})
      ASSERT_EQ(ns.peer->run(cmd), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", std::string(kTarget) + "/24", "dev", "tvt1"},
             {"ip", "link", "set", "tvt1", "up"}})
      ASSERT_EQ(target->run(cmd), 0);
    ASSERT_TRUE(files.isValid());
    // The window's user reads what the test hands it by path (a trial's
    // envelope) and writes what stand-ins it starts note (a browser's log).
    ::chmod(files.path().toLocal8Bit().constData(), 01777);
    www = fs::path(files.path().toStdString()) / "www";
    body = writeRandomFile(www / "body.bin", 3 << 20);
    http = std::make_unique<Background>(
        *target, std::vector<std::string>{"python3", "-m", "http.server", "8080", "--bind", kTarget,
                                          "--directory", www.string()});

    ssh::test::NodeSshdOptions nodeOptions{.program = ORVIX_NODE_PATH,
                                           .ns = ns.peer.get(),
                                           .listenAddress = kNode,
                                           .alternateListenAddress = nodeSecondAddress,
                                           .extraPorts = nodeExtraPorts,
                                           .loginUser = deviceLogin()};
    if (orvix2Node) {
      // One hub for every carrier, so that a v2 session's carriers meet.
      nodeOptions.hub = true;
      nodeOptions.execProgram = ORVIX_NODE_PATH;
      nodeOptions.execArguments = {"--orvix2"};
    }
    sshd = std::make_unique<ssh::test::NodeSshd>(device.PublicKey(), nodeOptions);
    tolvan::testing::TestbedBackend::Options backendOptions;
    backendOptions.netns = ns.peer->name();
    backendOptions.host = kNode;
    backendOptions.account = account();
    backendOptions.speedPoints = speedPoints;
    for (std::string& point : backendOptions.speedPoints)
      if (point.ends_with("@target")) point.replace(point.size() - 6, 6, target->name());
    backend = std::make_unique<tolvan::testing::TestbedBackend>(backendOptions);
    ASSERT_NO_FATAL_FAILURE(trustBackendInClient());
    ASSERT_TRUE(program.install(TOLVAN_PROGRAM, app, ORVIX_CORE_PATH, TOLVAN_DATA_DIR));
    ASSERT_NO_FATAL_FAILURE(writeDeployment());
    ASSERT_NO_FATAL_FAILURE(seedSession());
  }
  void TearDown() override {
    // What the road left on disk names the user's services: none of it is for other users.
    EXPECT_EQ(program.readableByOthers(), std::vector<std::string>{});
    http.reset();
    backend.reset();
    sshd.reset();
  }

  // Makes the account's service one that a company grants.
  void makeCompanyService() {
    Json services = account()["services"];
    services[0]["access"] = "corporate";
    services[0]["corporate_organization_id"] = "org-1";
    services[0]["corporate_company_name"] = "Acme Works";
    backend->patchAccount({{"services", services}});
  }

  // The events the backend stored under that name.
  std::vector<Json> storedNamed(const std::string& name) const {
    std::vector<Json> out;
    const Json stored = backend->call("GET", "/_testbed/events");
    for (const auto& e : stored["events"])
      if (e["name"] == name) out.push_back(e);
    return out;
  }
  // The account of the backend: one personal service whose protocol is the core's.
  Json account() const {
    const std::string descriptor =
        R"({"protocol":"tolvan-orvix","profile_schema_version":1,"enrollment_required":true})";
    Json protocols = Json::array();
    protocols.push_back({{"id", "tolvan-orvix"},
                         {"name", "tolvan-orvix"},
                         {"artefacts", {{"config_json", base64(descriptor)}}}});
    Json service{{"id", kService},
                 {"location", "Frankfurt"},
                 {"flag", "de"},
                 {"label", "Service 101"},
                 {"service_tier", "personal"},
                 {"configuration_version", "v1-101"},
                 {"protocol_id", "tolvan-orvix"},
                 {"protocols", protocols},
                 // The node's own address, as a service names its server's.
                 {"ipv4", kNode}};
    Json catalogue{{"default_protocol_id", "tolvan-orvix"},
                   {"protocols", Json::array({{{"id", "tolvan-orvix"},
                                               {"display_name", "Orvix"},
                                               {"available", true},
                                               {"orderable", true}}})}};
    return Json{
        {"owner", kOwner},
        {"email", "user@example.test"},
        {"services", Json::array({service})},
        {"suspended", Json::array()},
        {"history", Json::array()},
        {"external_servers", Json::array()},
        {"protocols", catalogue},
        {"orvix_node",
         {{"host", kNode}, {"port", sshd->port()}, {"host_key", authorizedKey(sshd->hostKey())}}}};
  }

  // The account's service offers WireGuard beside the core's protocol, with
  // `config` as its peer's configuration.
  void offerWireGuard(const std::string& config) {
    Json account = this->account();
    account["services"][0]["protocols"].push_back(
        {{"id", "wireguard"},
         {"name", "wireguard"},
         {"artefacts", {{"peer1_conf", base64(config)}}}});
    account["protocols"]["protocols"].push_back({{"id", "wireguard"},
                                                 {"display_name", "WireGuard"},
                                                 {"available", true},
                                                 {"orderable", true}});
    backend->patchAccount({{"services", account["services"]}, {"protocols", account["protocols"]}});
  }

  // An account patch that leaves the free tier's saved route as its only service.
  static Json savedFreeRouteOnly() {
    return {{"services", Json::array()},
            {"free_vpn",
             {{"config",
               {{"city_ids", {7}},
                {"domestic_country_code", "RU"},
                {"split_rules", Json::array()},
                {"config_revision", "r1"}}}}}};
  }

  // The client namespace's /etc/ssl: the system's roots and the backend's CA.
  void trustBackendInClient() const {
    const fs::path ssl = fs::path(ns.host->etcFolder()) / "ssl";
    fs::create_directories(ssl / "certs");
    if (fs::exists("/etc/ssl/openssl.cnf"))
      fs::copy_file("/etc/ssl/openssl.cnf", ssl / "openssl.cnf");
    const std::vector<char> ca = readFile(backend->caPath().toStdString());
    ASSERT_FALSE(ca.empty());
    std::vector<char> bundle = readFile("/etc/ssl/certs/ca-certificates.crt");
    bundle.insert(bundle.end(), ca.begin(), ca.end());
    std::ofstream(ssl / "certs" / "ca-certificates.crt", std::ios::binary)
        .write(bundle.data(), std::streamsize(bundle.size()));
    std::ofstream(ssl / "certs" / "tolvan-testbed-ca.pem", std::ios::binary)
        .write(ca.data(), std::streamsize(ca.size()));
  }

  // The computer asks a resolver of its own that refuses (the namespace's
  // loopback, netns.h), so that a lookup of a name the bed does not serve
  // fails at once and never reaches the system's resolvers; these are also
  // unreachable from it, for anything that asks them by address. The
  // program looks up the shipped deployment's names (kept: roads read links
  // built from them) at its start and waits for pending lookups when it
  // quits. Roads with a resolver of their own name it in the namespace's
  // resolv.conf.
  void refuseSystemResolvers() const {
    std::ifstream conf("/etc/resolv.conf");
    std::string keyword, address;
    for (std::string line; std::getline(conf, line);) {
      std::istringstream words(line);
      if (!(words >> keyword >> address) || keyword != "nameserver") continue;
      if (address.starts_with("127.") || address == "::1") continue;
      const bool v6 = address.find(':') != std::string::npos;
      ASSERT_EQ(ns.host->run({"ip", v6 ? "-6" : "-4", "route", "add", "unreachable", address}), 0)
          << address;
    }
  }

  // data/deployment.json: the backend as the only API base, its signing key as the trust root.
  void writeDeployment() const {
    Json deployment{{"api_bases", Json::array({backend->base().toStdString()})},
                    {"orvix_trust_roots", {{"testbed-1", backend->signingPublicBase64()}}},
                    // The update checks ask the backend, which has no release
                    // unless a road publishes one, not the real build host.
                    {"update_bucket_base", backend->base().toStdString()},
                    {"update_mirror_base", ""}};
    const Json own = Json::parse(ownDeploymentFile().toStdString());
    for (const char* key : kDialledOutside) deployment[key] = own[key];
    for (const auto& [key, value] : deploymentExtra.items()) deployment[key] = value;
    // A file of its own, not the build's copy it may be linked to.
    const QString path = program.folder.filePath("data/deployment.json");
    QFile::remove(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(deployment.dump()));
  }

  // The secure store's file in the data folder (no keychain answers here):
  // a session the backend issued, and the account's device key.
  void seedSession() const {
    const Json session = backend->session();
    const Json identity{{"key_id", "e2e-device-key"},
                        {"seed", orvix::protocol::EncodeBase64(seed)}};
    const Json store{{"access_token", session["access_token"]},
                     {"refresh_token", session["refresh_token"]},
                     {std::string("tolvan.orvix.device.ed25519.v2.") + kOwner, identity.dump()}};
    const QString folder = program.home.filePath("Tolvan/tolvan_vpn/secure");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile file(folder + "/secure_store.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(store.dump()));
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  }

  // Signed out: the store keeps the device key, not the tokens.
  void signOutSession() const {
    const QString path = program.home.filePath("Tolvan/tolvan_vpn/secure/secure_store.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Json store = Json::parse(file.readAll().toStdString());
    file.close();
    store.erase("access_token");
    store.erase("refresh_token");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(store.dump()));
  }

  // A preference of the app as the program's file holds it, set before it starts.
  void seedPreference(const std::string& key, const Json& value) {
    const QString folder = program.home.filePath("Tolvan/tolvan_vpn");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + "/shared_preferences.json");
    Json stored = Json::object();
    if (file.open(QIODevice::ReadOnly)) {
      stored = Json::parse(file.readAll().toStdString(), nullptr, false);
      file.close();
    }
    stored["qt." + key] = value;
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(stored.dump()));
  }

  // The node's login name for the device key: the backend's device id is
  // the first half of the SHA-256 of the key's text.
  std::string deviceLogin() const {
    const std::string text = orvix::protocol::AuthorizedKey(
        orvix::protocol::Ed25519PublicKey(ssh::crypto::ed25519PublicFromSeed(seed)));
    const auto digest = orvix::protocol::Sha256(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return loginUser(orvix::protocol::LowerHex(std::span(digest).first(16)));
  }

  static std::string base64(const std::string& text) {
    return orvix::protocol::EncodeBase64(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Requests of the backend's log whose path is `path`.
  size_t logged(const std::string& path) const {
    size_t n = 0;
    for (const auto& entry : backend->log())
      if (entry["path"] == path) ++n;
    return n;
  }
  static std::string servicePath(const std::string& rest) {
    return std::string("/services/") + kService + rest;
  }

  int curl(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "--max-time", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ns.host->run(args);
  }
  // The body from the target, byte for byte, through the live tunnel.
  void fetchThroughTheTunnel(const QByteArray& output) {
    int rc = 1;
    for (int i = 0; i < 30 && rc != 0; ++i) {
      rc = curl({"-f", "-o", "/dev/null", std::string("http://") + kTarget + ":8080/"});
      if (rc != 0) QThread::msleep(100);
    }
    ASSERT_EQ(rc, 0) << output.toStdString() << program.unread().toStdString() << sshd->nodeLog();
    const fs::path got = www.parent_path() / "got.bin";
    ASSERT_EQ(curl({"-f", "--max-time", "30", "-o", got.string(),
                    std::string("http://") + kTarget + ":8080/body.bin"}),
              0)
        << output.toStdString() << program.unread().toStdString() << sshd->nodeLog();
    EXPECT_TRUE(readFile(got) == body) << "the body differs";
    fs::remove(got);
  }
  bool targetReachable() const {
    return curl({"-f", "--max-time", "1", "-o", "/dev/null",
                 std::string("http://") + kTarget + ":8080/"}) == 0;
  }

  // What a stop must put back: routes, addresses, the ruleset, the resolver
  // and the links (no adapter left).
  std::string machineState() const {
    return ns.tables() + ns.run({"cat", "/etc/resolv.conf"}) + ns.run({"ip", "-o", "link", "show"});
  }

  // The uid the window runs as, for what it must reach besides its own
  // folders (a session bus of the test's); none when not root.
  std::optional<uid_t> windowUid() const {
    if (!program.asWindowUser()) return std::nullopt;
    const auto user = program.windowUser();
    return user ? std::optional<uid_t>(user->uid) : std::nullopt;
  }

  // Whether the node also serves protocol v2, set before makeBed.
  bool orvix2Node = false;
  // A second address of the node that sshd also listens on, set before makeBed.
  std::string nodeSecondAddress;
  // More ports the node's sshd serves: the carriers' fallback ports a
  // rotated profile names, as a service's nodes serve them (but the latency
  // probes' 8443), set before makeBed; a bed whose node must stay closed
  // clears them.
  std::vector<uint16_t> nodeExtraPorts = [] {
    std::vector<uint16_t> ports = ssh::test::kServiceCarrierPorts;
    std::erase(ports, uint16_t{8443});
    return ports;
  }();
  // More deployment settings, set before makeBed.
  Json deploymentExtra = Json::object();
  // The backend's measurement points (addresses of the node namespace, or
  // "<address>@target" in the target namespace), set before makeBed.
  std::vector<std::string> speedPoints;
  test::NamespaceHost ns;
  std::unique_ptr<testbed::NetNamespace> target;
  QTemporaryDir files;
  fs::path www;
  std::vector<char> body;
  std::unique_ptr<Background> http;
  std::vector<uint8_t> seed = ssh::crypto::randomBytes(32);
  ssh::Ed25519Signer device{seed};
  std::unique_ptr<ssh::test::NodeSshd> sshd;
  std::unique_ptr<tolvan::testing::TestbedBackend> backend;
  program::InstalledProgram program;
};

}  // namespace tolvan::test
