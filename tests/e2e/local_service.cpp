// The local service of `make run`: the real program against the testbed in
// network namespaces of its own, all of it torn down when the program ends,
// or when this launcher is told to stop (SIGINT, SIGTERM, SIGHUP).
//
//   node    the test node under sshd (v1 subsystem, v2 exec command, one hub),
//           dnsmasq as the node's DNS service (the sites' names, asked only
//           through the tunnel), a second one as the client's local network's
//           resolver (which knows none of them) and the testbed backend over
//           HTTPS, its keys made at start; reached from the client at three
//           addresses, two of them through delay lines, one location each;
//   sites   behind the node, reached only through the tunnel: a page that
//           shows the visitor's address, a 256 MiB file, a UDP echo and the
//           HTTPS sites that answer the free test's checks;
//   client  the program, whose only ways out are the tunnel and the node's
//           addresses; on the invoking user's display and session bus, or
//           on an Xvfb of its own when there is no display. Its service
//           is on a system bus of the launcher's own: without a resolver
//           service on it, as on Debian's default desktop, or with
//           --resolver-service yes a stand-in for systemd-resolved whose stub
//           at 127.0.0.53 is the client's resolver and asks the servers the
//           service gives the tunnel's adapter.
//
// The backend also serves the free test: its candidates are the node's
// location addresses, and the node learns each key a test's connect signs.
//
// With --deployment <file> nothing of the testbed starts: the program runs
// here against that deployment.
//
// tolvan_local_service --program <tolvan_vpn> --app <libapp.so> --core <liborvix_core.so>
//     --data <data folder> --node <tolvan_orvix_node> --sites <local_sites.py>
//     --probe <probe_target.py>
//     [--deployment <file>] [--facts <file>] [--real-app <libapp.so>] [--env NAME=VALUE]...
//     [--resolver-service yes|no]

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "platform/ssh/crypto.h"
#include "platform/ssh/signer.h"
#include "testbed/backend/test_pki.h"
#include "testbed/netns/delay_line.h"
#include "testbed/netns/netns.h"
#include "tests/app/program/installed_program.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/e2e/check_sites.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/unit_service.h"
#include "tests/e2e/x_server.h"
#include "tests/platform/netcfg/private_resolved.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/namespace_host.h"
#include "tests/support/own_cgroup_base.h"
#include "tests/support/own_deployment_file.h"
#include "tests/support/x_socket_folder.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tolvan::testbed::NetNamespace;

volatile std::sig_atomic_t stopAsked = 0;
void askStop(int) { stopAsked = 1; }

// The client reaches the node at .1 of each location's subnet; the first is
// the veth pair, the others delay lines with these one-way delays.
struct Location {
  const char* id;
  const char* city;
  const char* flag;
  const char* subnet;
  int delayMs;
  const char* cityId;   // the catalogue's, and the probe target's name
  const char* groupId;  // the catalogue's country
  const char* country;
};
constexpr Location kLocations[] = {
    {"101", "Frankfurt", "de", "10.239.0", 0, "fra", "7", "Germany"},
    {"102", "Zürich", "ch", "10.239.1", 20, "zur", "41", "Switzerland"},
    {"103", "Helsinki", "fi", "10.239.2", 60, "hel", "9", "Finland"}};
// The measurement points send at a link's rate: unpaced, the speed test's
// 62 MiB crossed the veth pair or a delay line in less than the half second
// a measurement needs, and every speed read "Too short to measure". (The
// testbed leases its first point to every region, an alternative its
// second.)
constexpr int kPointMbps = 300;
// Where each location's latency probe answers (probe_target.py at its node address).
constexpr int kProbePort = 8443;

std::vector<uint16_t> carrierPortsBesideTheProbes() {
  std::vector<uint16_t> ports = tolvan::ssh::test::kServiceCarrierPorts;
  std::erase(ports, static_cast<uint16_t>(kProbePort));
  return ports;
}
constexpr const char* kSites = "203.0.113.200";
constexpr const char* kNodeToSites = "203.0.113.201";
// The free test's check sites, beside the sites on their link.
const std::vector<std::string> kCheckSites{"203.0.113.202", "203.0.113.203", "203.0.113.204",
                                           "203.0.113.205", "203.0.113.206", "203.0.113.207"};
constexpr const char* kEmail = "user@example.test";
constexpr const char* kPassword = "testbed-pass";

struct Arguments {
  std::string program, app, core, data, node, sites, probe, deployment, facts, realApp,
      resolverService;
  std::vector<std::pair<QString, QString>> env;
};

bool parse(int argc, char** argv, Arguments& a) {
  const std::map<std::string, std::string*> flags{{"--program", &a.program},
                                                  {"--app", &a.app},
                                                  {"--core", &a.core},
                                                  {"--data", &a.data},
                                                  {"--node", &a.node},
                                                  {"--sites", &a.sites},
                                                  {"--probe", &a.probe},
                                                  {"--facts", &a.facts},
                                                  {"--deployment", &a.deployment},
                                                  {"--real-app", &a.realApp},
                                                  {"--resolver-service", &a.resolverService}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--env") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return false;
      a.env.emplace_back(QString::fromStdString(value.substr(0, eq)),
                         QString::fromStdString(value.substr(eq + 1)));
      continue;
    }
    const auto it = flags.find(flag);
    if (it == flags.end()) return false;
    *it->second = value;
  }
  if (!a.resolverService.empty() && a.resolverService != "yes" && a.resolverService != "no")
    return false;
  return !a.program.empty() && !a.app.empty() && !a.core.empty() && !a.data.empty() &&
         (!a.deployment.empty() || (!a.node.empty() && !a.sites.empty() && !a.probe.empty()));
}

void fail(const std::string& why) { std::cerr << "make run: " << why << "\n"; }

std::string base64Of(const std::string& text) {
  return orvix::protocol::EncodeBase64(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Runs each command in `ns`; false at the first that fails.
bool runAll(const NetNamespace& ns, const std::vector<std::vector<std::string>>& commands) {
  for (const auto& cmd : commands) {
    std::string out;
    if (ns.run(cmd, &out) != 0) {
      std::string line;
      for (const auto& part : cmd) line += part + " ";
      fail("in " + ns.name() + ": " + line + "failed");
      return false;
    }
  }
  return true;
}

// The data folder's deployment: a file of its own, not the build's copy it
// may be linked to.
bool placeDeployment(const tolvan::program::InstalledProgram& program, const std::string& text) {
  const QString path = program.folder.filePath("data/deployment.json");
  QFile::remove(path);
  QFile file(path);
  return file.open(QIODevice::WriteOnly) &&
         file.write(QByteArray::fromStdString(text)) == qint64(text.size());
}

// The environment of the program's window: the invoking user's display and
// session bus (sudo keeps DISPLAY and XAUTHORITY; the bus is the user's
// own), else the Xvfb `x`.
QProcessEnvironment windowEnvironment(const tolvan::test::XServer* x) {
  const QProcessEnvironment here = QProcessEnvironment::systemEnvironment();
  QProcessEnvironment env;
  if (x) {
    env.insert("DISPLAY", x->display());
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
  }
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
    if (here.contains(name)) env.insert(name, here.value(name));
  env.insert("QT_QPA_PLATFORM", here.contains("DISPLAY") ? "xcb" : "wayland");
  QString bus = here.value("DBUS_SESSION_BUS_ADDRESS");
  const QString uid = here.value("SUDO_UID");
  if (bus.isEmpty() && !uid.isEmpty() && QFile::exists("/run/user/" + uid + "/bus"))
    bus = "unix:path=/run/user/" + uid + "/bus";
  if (!bus.isEmpty()) env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
  return env;
}

// Runs the program until it ends or a stop is asked; its exit status.
int runProgram(const tolvan::program::InstalledProgram& program, const std::string& netns,
               QProcessEnvironment env, const Arguments& a, Json facts) {
  for (const auto& [name, value] : a.env) env.insert(name, value);
  if (!a.realApp.empty()) {
    const QString placed = program.folder.filePath("data/libapp-real.so");
    QFile::remove(placed);
    if (!QFile::copy(QString::fromStdString(a.realApp), placed)) {
      fail("the app library could not be placed");
      return 1;
    }
    env.insert("TOLVAN_REAL_APP", placed);
  }
  QProcess running;
  running.setProcessChannelMode(QProcess::ForwardedChannels);
  if (netns.empty()) {
    running.setProcessEnvironment(program.environment(env));
    running.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    running.start(program.folder.filePath("tolvan_vpn"), {});
    if (!running.waitForStarted(10000)) {
      fail("the program did not start");
      return 1;
    }
  } else if (!program.start(running, netns, env)) {
    fail("the program did not start");
    return 1;
  }
  // start() merges the channels into a pipe: what the program says is passed on below.
  facts["program_pid"] = running.processId();
  if (!a.facts.empty()) {
    std::ofstream(a.facts + ".part") << facts.dump(2) << "\n";
    fs::rename(a.facts + ".part", a.facts);
  }
  while (running.state() != QProcess::NotRunning && !stopAsked) {
    running.waitForFinished(200);
    const QByteArray said = running.readAll();
    if (!said.isEmpty()) {
      std::fwrite(said.data(), 1, size_t(said.size()), stdout);
      std::fflush(stdout);
    }
  }
  if (running.state() != QProcess::NotRunning) {
    running.terminate();
    if (!running.waitForFinished(15000)) {
      running.kill();
      running.waitForFinished(5000);
    }
  }
  std::fflush(stdout);
  return running.exitStatus() == QProcess::NormalExit ? running.exitCode() : 1;
}

// The X socket folder of this launcher's own (x_socket_folder.h), out of
// reach of X servers elsewhere that take no lock. The network namespaces it
// makes are named in /run/netns, which must stay shared with the user's
// shells: it is made a shared mount first, as `ip netns add` makes it.
bool takeOwnXSocketFolder() {
  constexpr const char* kNames = "/run/netns";
  ::mkdir(kNames, 0755);
  if (::mount("", kNames, "none", MS_SHARED | MS_REC, nullptr) != 0 && errno == EINVAL)
    if (::mount(kNames, kNames, "none", MS_BIND | MS_REC, nullptr) == 0)
      ::mount("", kNames, "none", MS_SHARED | MS_REC, nullptr);
  std::string error;
  if (!tolvan::test::takeOwnXSocketFolder(&error)) {
    fail(error);
    return false;
  }
  return true;
}

int againstDeployment(const Arguments& a) {
  std::ifstream in(a.deployment);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (!in || text.empty()) {
    fail("cannot read " + a.deployment);
    return 2;
  }
  tolvan::program::InstalledProgram program;
  if (!program.install(a.program.c_str(), a.app.c_str(), a.core.c_str(), a.data.c_str()) ||
      !placeDeployment(program, text)) {
    fail("the program could not be put in place");
    return 1;
  }
  std::unique_ptr<tolvan::test::XServer> x;
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    x = std::make_unique<tolvan::test::XServer>();
  return runProgram(program, "", windowEnvironment(x.get()), a,
                    Json{{"deployment", a.deployment}});
}

std::string rfc3339Of(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The account the backend starts from: one personal service per location,
// each at the node's address of its location.
Json account(const tolvan::ssh::test::NodeSshd& sshd) {
  // Every key a device enrols, or a free test's connect signs, is taught to the node.
  const Json provision{{"authorized_keys", sshd.dir() + "/authorized_keys"},
                       {"passwd", sshd.accountsPath()},
                       {"home", sshd.dir()}};
  const std::string descriptor =
      R"({"protocol":"tolvan-orvix","profile_schema_version":1,"enrollment_required":true})";
  Json services = Json::array();
  // A location's server, which a service bought there gets too.
  Json servers = Json::object();
  for (const Location& l : kLocations) {
    Json protocols = Json::array();
    protocols.push_back({{"id", "tolvan-orvix"},
                         {"name", "tolvan-orvix"},
                         {"artefacts", {{"config_json", base64Of(descriptor)}}}});
    const Json server{{"protocol_id", "tolvan-orvix"},
                      {"protocols", protocols},
                      {"ipv4", std::string(l.subnet) + ".1"},
                      {"orvix_node_host", std::string(l.subnet) + ".1"}};
    servers[l.cityId] = server;
    Json service{{"id", l.id},
                 {"location", l.city},
                 {"flag", l.flag},
                 {"label", std::string(l.city) + " (local node)"},
                 {"service_tier", "personal"},
                 {"configuration_version", std::string("v1-") + l.id}};
    service.update(server);
    services.push_back(service);
  }
  // The services' own history, and one recurring subscription paying for all
  // of them, in the shop's currency: the pages that show them agree with the
  // list of services.
  const std::string added = rfc3339Of(std::time(nullptr) - 30 * 86'400);
  Json history = Json::array();
  for (const Location& l : kLocations)
    history.push_back({{"id", l.id},
                       {"status", "active"},
                       {"location_name", l.city},
                       {"date_added", added},
                       {"events", Json::array({{{"at", added}, {"kind", "created"}}})}});
  const auto count = static_cast<int>(std::size(kLocations));
  const Json recurring = Json::array({{{"id", 7},
                                       {"provider", "gateway"},
                                       {"payment_method", "card"},
                                       {"status", "active"},
                                       {"term_months", 1},
                                       {"quantity", count},
                                       {"used_slots", count},
                                       {"unit_amount", "5.00"},
                                       {"total_amount", std::to_string(5 * count) + ".00"},
                                       {"currency", "USD"},
                                       {"can_cancel", true},
                                       {"can_change_quantity", true}}});
  // The shop's places, one per location, each measured at its own node address.
  Json places = Json::array();
  for (const Location& l : kLocations) {
    const Json names = Json::array({{{"lang", "en"}, {"name", l.city}}});
    places.push_back(
        {{"id", l.groupId},
         {"flag", l.flag},
         {"mobile_price_group", "standard"},
         {"names", Json::array({{{"lang", "en"}, {"name", l.country}}})},
         {"recommended", l.delayMs == 0},
         {"packages",
          Json::array({{{"id", std::string("p") + l.groupId},
                        {"names", names},
                        {"location", std::string(l.cityId) + ".probe.test"},
                        {"city_id", l.cityId},
                        {"city_names", names},
                        {"ready", 1},
                        {"probe_url", "https://" + std::string(l.cityId) + ".probe.test:" +
                                          std::to_string(kProbePort) + "/ping"},
                        {"pricing", Json::array({{{"id", std::string("pr") + l.groupId},
                                                  {"price", "5.00"},
                                                  {"currency", "USD"},
                                                  {"term", "1"},
                                                  {"period", "month"}}})}}})}});
  }
  // The free test's candidates: the node at each location's address.
  Json singles = Json::array();
  for (const Location& l : kLocations)
    singles.push_back({{"cid", std::string("s-") + l.cityId},
                       {"label", std::string(l.cityId) + "-local"},
                       {"host", std::string(l.subnet) + ".1"},
                       {"node_host", std::string(l.subnet) + ".1"},
                       {"port", sshd.port()},
                       {"country", l.flag},
                       {"country_name", l.country},
                       {"city_name", l.city}});
  Json catalogue{{"default_protocol_id", "tolvan-orvix"},
                 {"protocols", Json::array({{{"id", "tolvan-orvix"},
                                             {"display_name", "Orvix"},
                                             {"available", true},
                                             {"orderable", true}}})}};
  return Json{
      {"owner", "1001"},
      {"email", kEmail},
      {"password", kPassword},
      {"services", services},
      {"city_servers", servers},
      {"suspended", Json::array()},
      {"history", history},
      {"recurring", recurring},
      {"external_servers", Json::array()},
      {"protocols", catalogue},
      {"answers", {{"packages/full-list", places}}},
      {"orvix_node",
       {{"host", std::string(kLocations[0].subnet) + ".1"},
        {"port", sshd.port()},
        {"host_key", tolvan::test::authorizedKey(sshd.hostKey())}}},
      {"orvix_node_provision", provision},
      // A guest's free test of 30 minutes, its device key sent with the start.
      {"nopay_audience", "guest"},
      {"nopay_need_key", false},
      // The offer's price is the shop's plan; the shop sells no pair.
      {"nopay_price_hint",
       {{"route", "gateway"}, {"currency", "USD"}, {"one", "5.00"}, {"trial_available", false}}},
      {"nopay_singles", singles},
      {"nopay_entries", nullptr},
      {"nopay_node_provision", provision}};
}

// The client namespace's /etc/ssl: the system's roots and the backend's CA.
bool trustInClient(const NetNamespace& client, const std::string& caPath) {
  const fs::path ssl = fs::path(client.etcFolder()) / "ssl";
  std::error_code ec;
  fs::create_directories(ssl / "certs", ec);
  if (fs::exists("/etc/ssl/openssl.cnf"))
    fs::copy_file("/etc/ssl/openssl.cnf", ssl / "openssl.cnf", fs::copy_options::overwrite_existing,
                  ec);
  const std::vector<char> ca = tolvan::test::readFile(caPath);
  if (ca.empty()) return false;
  std::vector<char> bundle = tolvan::test::readFile("/etc/ssl/certs/ca-certificates.crt");
  bundle.insert(bundle.end(), ca.begin(), ca.end());
  std::ofstream(ssl / "certs" / "ca-certificates.crt", std::ios::binary)
      .write(bundle.data(), std::streamsize(bundle.size()));
  std::ofstream(ssl / "certs" / "tolvan-testbed-ca.pem", std::ios::binary)
      .write(ca.data(), std::streamsize(ca.size()));
  return true;
}

int againstTheTestbed(const Arguments& a) {
  if (!tolvan::testbed::haveNetAdmin() || !tolvan::ssh::test::NodeSshd::available()) {
    fail("the local service needs root (network namespaces, sshd, /dev/net/tun)");
    return 2;
  }
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) {
    fail("the local service needs dnsmasq (scripts/install-deps.sh installs it)");
    return 2;
  }
  tolvan::test::NamespaceHost ns;
  if (!ns.make("run", "tvr", kLocations[0].subnet)) {
    fail("the client and node namespaces could not be made");
    return 1;
  }
  const NetNamespace& client = *ns.host;
  const NetNamespace& node = *ns.peer;
  if (!runAll(node, {{"ip", "link", "set", "lo", "up"},
                     {"ip", "addr", "add", std::string(kLocations[0].subnet) + ".1/24", "dev",
                      "tvr1"}}))
    return 1;

  // The other locations: the same node behind delay lines.
  std::vector<std::unique_ptr<tolvan::testbed::DelayLine>> lines;
  for (size_t i = 1; i < std::size(kLocations); ++i) {
    const Location& l = kLocations[i];
    tolvan::testbed::DelayLineOptions options;
    options.delay = std::chrono::milliseconds(l.delayMs);
    options.addressA = std::string(l.subnet) + ".2/24";
    options.addressB = std::string(l.subnet) + ".1/24";
    options.deviceA = options.deviceB = "tvrd" + std::to_string(i);
    options.seed = i;
    lines.push_back(std::make_unique<tolvan::testbed::DelayLine>(client, node, options));
    if (!lines.back()->ok()) {
      fail("the delay line of " + std::string(l.city) + " failed: " + lines.back()->error());
      return 1;
    }
  }

  // The sites behind the node: only the node reaches them, and it does not forward.
  NetNamespace sites("run-s");
  if (!sites.ok() || node.veth("tvrs0", sites, "tvrs1") != 0 ||
      !runAll(node, {{"ip", "addr", "add", std::string(kNodeToSites) + "/24", "dev", "tvrs0"},
                     {"ip", "link", "set", "tvrs0", "up"}}) ||
      !runAll(sites, {{"ip", "link", "set", "lo", "up"},
                      {"ip", "addr", "add", std::string(kSites) + "/24", "dev", "tvrs1"},
                      {"ip", "link", "set", "tvrs1", "up"}})) {
    fail("the sites' namespace could not be made");
    return 1;
  }
  QTemporaryDir files;
  if (!files.isValid()) return 1;
  const std::string folder = files.path().toStdString();
  const std::string ready = folder + "/sites.ready";
  tolvan::test::Background siteServers(
      sites, {"/usr/bin/python3", a.sites, "--address", kSites, "--ready", ready});
  if (!tolvan::test::waitUntil([&] { return fs::exists(ready); })) {
    fail("the sites did not start");
    return 1;
  }
  // The free test's check sites, under a certificate that names their addresses.
  const std::string checks = folder + "/checks";
  fs::create_directories(checks);
  const auto checkKeys = tolvan::testbed::loadOrMakeKeys(
      checks, kCheckSites[0], std::vector<std::string>(kCheckSites.begin() + 1, kCheckSites.end()));
  std::ofstream(checks + "/check_sites.py") << tolvan::test::kCheckSiteScript;
  std::vector<std::string> checkServer{"/usr/bin/python3", checks + "/check_sites.py", checks,
                                       checkKeys.certPath, checkKeys.keyPath};
  for (const std::string& address : kCheckSites) {
    if (!runAll(sites, {{"ip", "addr", "add", address + "/32", "dev", "tvrs1"}})) return 1;
    checkServer.push_back(address);
  }
  tolvan::test::Background checkSites(sites, checkServer);
  for (const std::string& address : kCheckSites)
    if (!tolvan::test::waitUntil([&] {
          std::string out;
          sites.run({"ss", "-Htln", "src " + address + ":443"}, &out);
          return out.find(address) != std::string::npos;
        })) {
      fail("the check site at " + address + " did not start");
      return 1;
    }

  // The node's resolver, where the node sends what the tunnel asks: the
  // sites' names, nothing beyond. Only the node reaches it.
  std::ofstream(folder + "/hosts")
      << kSites << " page.tolvan.test files.tolvan.test echo.tolvan.test\n";
  const auto resolver = [&](const std::string& address, const std::string& log,
                            std::vector<std::string> extra) {
    std::vector<std::string> argv{"/usr/sbin/dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--listen-address=" + address,
                                  "--bind-interfaces",
                                  "--port=53",
                                  "--user=root",
                                  "--pid-file=",
                                  "--local=/test/",
                                  "--log-queries",
                                  "--log-facility=" + folder + "/" + log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<tolvan::test::Background>(node, argv);
  };
  const auto dnsmasq = resolver("127.0.0.1", "dnsmasq.log", {"--addn-hosts=" + folder + "/hosts"});
  // The local network's resolver at the client's gateway, as a desktop's
  // router: it knows none of the sites' names, so that a name that resolves
  // was answered through the tunnel.
  const std::string gateway = std::string(kLocations[0].subnet) + ".1";
  const auto localResolver = resolver(gateway, "local-dns.log", {});
  const bool resolverService = a.resolverService == "yes";
  std::ofstream(client.etcFolder() + "/resolv.conf")
      << "nameserver " << (resolverService ? "127.0.0.53" : gateway) << "\n";
  std::ofstream(client.etcFolder() + "/hosts") << "127.0.0.1 localhost\n";
  // The service's system bus, the launcher's own, never the machine's: with
  // or without the resolver service on it.
  fs::create_directories(folder + "/system-bus");
  std::unique_ptr<tolvan::netcfg::PrivateResolved> systemBus;
  client.enter([&] {
    fake_resolved_config config{};
    config.any_link = 1;
    config.stub = "127.0.0.53";
    systemBus = std::make_unique<tolvan::netcfg::PrivateResolved>(folder + "/system-bus", config,
                                                                  resolverService);
  });
  if (!systemBus->busUp() || (resolverService && !systemBus->ready())) {
    fail("the service's system bus did not start");
    return 1;
  }

  // The node under sshd on every address of its namespace: one hub for v1
  // and v2, so that a session's carriers meet.
  const tolvan::ssh::Ed25519Signer unused(tolvan::ssh::crypto::randomBytes(32));
  std::unique_ptr<tolvan::ssh::test::NodeSshd> sshd;
  try {
    sshd = std::make_unique<tolvan::ssh::test::NodeSshd>(
        unused.PublicKey(), tolvan::ssh::test::NodeSshdOptions{
                                .program = a.node,
                                .ns = &node,
                                .listenAddress = "0.0.0.0",
                                // The fallback ports a profile may name after the app
                                // rotated its port, but the latency probes' own.
                                .extraPorts = carrierPortsBesideTheProbes(),
                                .nodeConfig = "dns_service=127.0.0.1:53\n",
                                .hub = true,
                                .execProgram = a.node,
                                .execArguments = {"--orvix2"}});
  } catch (const std::exception& e) {
    fail(std::string("the node did not start: ") + e.what());
    return 1;
  }

  std::unique_ptr<tolvan::testing::TestbedBackend> backend;
  try {
    tolvan::testing::TestbedBackend::Options options;
    options.netns = node.name();
    options.host = std::string(kLocations[0].subnet) + ".1";
    options.account = account(*sshd);
    for (const Location& l : kLocations) options.speedPoints.push_back(std::string(l.subnet) + ".1");
    backend = std::make_unique<tolvan::testing::TestbedBackend>(options);
    for (size_t i = 0; i < std::size(kLocations); ++i)
      backend->call("POST", "/_testbed/speed-points",
                    {{"point", i}, {"switches", {{"rate_mbps", kPointMbps}}}});
    // Orders are paid on the backend's own page, reached from the client;
    // an account made by sign-up sees the three locations too.
    backend->patchAccount({{"payment_base", backend->base().toStdString() + "/pay"},
                           {"new_accounts_share_services", true}});
  } catch (const std::exception& e) {
    fail(std::string("the backend did not start: ") + e.what());
    return 1;
  }
  if (!trustInClient(client, backend->caPath().toStdString())) {
    fail("the backend's CA could not be trusted in the client");
    return 1;
  }
  // Each location's latency probe at its node address, under a name of its
  // own; their CA joins the client's roots.
  const std::string probeState = folder + "/probe";
  fs::create_directories(probeState);
  const auto probeKeys = tolvan::testbed::loadOrMakeKeys(probeState, "*.probe.test");
  {
    std::ofstream roots(client.etcFolder() + "/ssl/certs/ca-certificates.crt", std::ios::app);
    roots << std::ifstream(probeState + "/ca.pem").rdbuf();
    roots << std::ifstream(checks + "/ca.pem").rdbuf();
    std::ofstream hosts(client.etcFolder() + "/hosts", std::ios::app);
    for (const Location& l : kLocations)
      hosts << l.subnet << ".1 " << l.cityId << ".probe.test\n";
  }
  std::vector<std::unique_ptr<tolvan::test::Background>> probes;
  for (const Location& l : kLocations) {
    const std::string log = probeState + "/" + l.cityId + ".log";
    probes.push_back(std::make_unique<tolvan::test::Background>(
        node, std::vector<std::string>{"/usr/bin/python3", a.probe, "--address",
                                       std::string(l.subnet) + ".1", "--port",
                                       std::to_string(kProbePort), "--cert", probeKeys.certPath,
                                       "--key", probeKeys.keyPath, "--log", log}));
    if (!tolvan::test::waitUntil([&] {
          std::ifstream in(log);
          std::string first;
          return static_cast<bool>(in >> first) && first == "ready";
        })) {
      fail("the latency probe of " + std::string(l.city) + " did not start");
      return 1;
    }
  }

  tolvan::program::InstalledProgram program;
  // The window runs as the desktop's user who asked through sudo or pkexec,
  // else as the user made for it; the service as root.
  program.user = tolvan::program::WindowUser::invoking();
  program.serviceEnvironment.insert("DBUS_SYSTEM_BUS_ADDRESS",
                                    QString::fromStdString(systemBus->address()));
  // With the rights its unit gives it, never root's whole set.
  const auto unit = tolvan::test::UnitFile::read(TOLVAN_UNIT);
  if (unit.get("CapabilityBoundingSet").empty()) {
    fail(std::string("the unit ") + TOLVAN_UNIT + " names no capabilities");
    return 1;
  }
  program.serviceWrapper = unit.setpriv();
  Json deployment{{"api_bases", Json::array({backend->base().toStdString()})},
                  {"orvix_trust_roots", {{"testbed-1", backend->signingPublicBase64()}}},
                  {"update_bucket_base", backend->base().toStdString()},
                  {"update_mirror_base", ""},
                  // The free test's API is the backend's, and its checks the sites behind the node.
                  {"primary_api_host", backend->base().mid(8).toStdString()},
                  {"nopay_check_targets", tolvan::test::checkTargets(kCheckSites)}};
  const Json own = Json::parse(tolvan::test::ownDeploymentFile().toStdString());
  for (const char* key : tolvan::test::kDialledOutside) deployment[key] = own[key];
  if (!program.install(a.program.c_str(), a.app.c_str(), a.core.c_str(), a.data.c_str()) ||
      !placeDeployment(program, deployment.dump())) {
    fail("the program could not be put in place");
    return 1;
  }

  std::unique_ptr<tolvan::test::XServer> x;
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    x = std::make_unique<tolvan::test::XServer>(QSize(1280, 800));
    if (x->display().isEmpty()) {
      fail("no display, and Xvfb did not start");
      return 1;
    }
  }
  Json locations = Json::array();
  for (const Location& l : kLocations)
    locations.push_back({{"service", l.id},
                         {"city", l.city},
                         {"node", std::string(l.subnet) + ".1"},
                         {"probe_url", "https://" + std::string(l.cityId) + ".probe.test:" +
                                           std::to_string(kProbePort) + "/ping"},
                         {"one_way_delay_ms", l.delayMs}});
  const Json facts{{"client_namespace", client.name()},
                   {"node_namespace", node.name()},
                   {"sites_namespace", sites.name()},
                   {"backend", backend->base().toStdString()},
                   {"account", {{"email", kEmail}, {"password", kPassword}}},
                   {"locations", locations},
                   {"page", std::string("http://") + kSites + "/"},
                   {"page_by_name", "http://page.tolvan.test/"},
                   {"resolver_service", resolverService},
                   {"node_dns_log", folder + "/dnsmasq.log"},
                   {"local_dns_log", folder + "/local-dns.log"},
                   {"file", std::string("http://") + kSites + "/256m.bin"},
                   {"udp_echo", std::string(kSites) + ":7"},
                   {"payments", backend->base().toStdString() + "/pay/invoice/<order>"},
                   {"check_sites", kCheckSites},
                   {"check_log", checks + "/peers.log"},
                   {"display", x ? x->display().toStdString() : std::string()}};
  std::cout << "The local service is up (stop it by closing the program or with Ctrl+C here):\n"
            << "  account " << kEmail << ", password " << kPassword
            << " (or sign up with any address)\n"
            << "  locations: Frankfurt, Zürich (+40 ms), Helsinki (+120 ms), all the local node\n"
            << "  a guest's free test: press the ring without signing in (30 minutes through the "
               "local node; its checks are sites behind it)\n"
            << "  through the tunnel: http://page.tolvan.test/ (your address as the node sees it), "
               "http://files.tolvan.test/256m.bin, a UDP echo at echo.tolvan.test:7\n"
            << "  a plan's payment page: " << backend->base().toStdString()
            << "/pay/invoice/<order> (the program opens it; from a shell: ip netns exec "
            << client.name() << " curl --data '' <that address> pays it)\n"
            << "  the client's shell: ip netns exec " << client.name() << " bash\n";
  if (x) std::cout << "  no display was given: the window is on Xvfb " << x->display().toStdString() << "\n";
  std::cout.flush();
  return runProgram(program, client.name(), windowEnvironment(x.get()), a, facts);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: with no display given, the window goes on an
  // Xvfb of this launcher's, and finds it by its socket file.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      !takeOwnXSocketFolder())
    return 1;
  QCoreApplication app(argc, argv);
  Arguments a;
  if (!parse(argc, argv, a)) {
    std::cerr
        << "usage: tolvan_local_service --program <tolvan_vpn> --app <libapp.so> --core "
           "<liborvix_core.so> --data <folder> (--node <tolvan_orvix_node> --sites "
           "<local_sites.py> --probe <probe_target.py> | --deployment <file>) [--facts <file>] "
           "[--real-app <lib>] "
           "[--env NAME=VALUE]... [--resolver-service yes|no]\n";
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = askStop;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // The service and the window make their cgroups below a base of this
  // bed's own, apart from an installed service's.
  tolvan::test::OwnCgroupBase cgroups;
  return a.deployment.empty() ? againstTheTestbed(a) : againstDeployment(a);
}
