// The protocol configuration files page's model: which protocols get a card,
// the files load that fills every protocol at once, one save at a time with
// its outcome, the reinstall cards from the catalogue, and the copy and open
// of a share link.

#include <gtest/gtest.h>

#include <QTest>

#include "app/localization/translations.h"
#include "app/pages/settings/protocol_configs_page.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using vpn::fixtures::b64;
using vpn::fixtures::entry;
using PlainJson = nlohmann::json;
using Result = services::ArtifactExportResult;
using S = services::ArtifactExportStatus;

// Serves both as the content of the vless file and as the text expected after decoding, copying
// and opening.
const std::string kLink = "vless://uuid@vpn.example.com:443?security=reality";

// Keys in `extra` replace those set here, "id" and "protocols" included. The default is an empty
// object because update() throws on a null value.
models::ActiveService serviceWithProtocols(PlainJson protocols, PlainJson extra = PlainJson::object()) {
  PlainJson json{{"id", "svc-1"}, {"protocols", std::move(protocols)}};
  json.update(extra);
  return vpn::fixtures::service(json);
}

std::vector<std::string> identifiers(const std::vector<models::ServiceProtocol>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.identifier());
  return out;
}

TEST(ProtocolFiles, OnlyProtocolsWithFilesGetACardAndTheCoreNone) {
  const std::string wg = b64(vpn::fixtures::wireGuardConfig());
  const PlainJson vless = entry("vless", {{"client_url_txt", b64(kLink)}});
  const PlainJson orvix = entry("tolvan-orvix", {{"config_json", b64(vpn::fixtures::orvixEnvelope())}});
  // A WireGuard configuration carried only as config_base64 gets its own card.
  const auto carried = serviceProtocolsWithFiles(serviceWithProtocols({vless, orvix}, {{"config_base64", wg}}));
  // Three candidates give two cards, vless and the carried WireGuard one. tolvan-orvix is left out
  // although it does have a file.
  ASSERT_EQ(carried.size(), 2u);
  const auto wireguard = std::find_if(carried.begin(), carried.end(),
                                      [](const auto& e) { return e.name == "wireguard"; });
  ASSERT_NE(wireguard, carried.end());
  // The configuration is filed under peer1_conf with its base64 text unchanged.
  EXPECT_EQ(wireguard->artefacts, (std::map<std::string, std::string>{{"peer1_conf", wg}}));
  // The same config_base64 gives no card once the service is marked as shared.
  const auto shared =
      serviceProtocolsWithFiles(serviceWithProtocols({vless}, {{"config_base64", wg}, {"vpn_tier", "shared"}}));
  EXPECT_TRUE(std::none_of(shared.begin(), shared.end(),
                           [](const auto& e) { return e.name == "wireguard"; }))
      << "not for a shared service";
  // The content is examined, not just its presence: base64 of "x" is no WireGuard configuration,
  // so only vless remains.
  EXPECT_EQ(identifiers(serviceProtocolsWithFiles(serviceWithProtocols({vless}, {{"config_base64", b64("x")}}))),
            std::vector<std::string>{"vless"});

  // A service with nothing but tolvan-orvix has no files to show, and the page reports that it is
  // still preparing.
  ProtocolConfigsPageModel onlyCore(serviceWithProtocols({orvix}), {});
  EXPECT_TRUE(onlyCore.cards().isEmpty());
  EXPECT_TRUE(onlyCore.preparing());
}

TEST(ProtocolFiles, FileLabelsSubtitlesAndShareLinks) {
  const std::vector<std::pair<std::string, QString>> labels{
      {"client_png", "protocol_file_qr"},          {"client_url_txt", "protocol_file_link"},
      {"return_txt", "protocol_file_link"},        {"credentials_json", "protocol_file_credentials"},
      {"ca_crt", "protocol_file_certificate"},     {"client_mobileconfig", "protocol_file_mobileconfig"},
      {"peer1_conf", "protocol_file_config"},
  };
  for (const auto& [kind, key] : labels) EXPECT_EQ(protocolFileLabelKey(kind), key) << kind;
  // The subtitle is the upper-cased part after the last dot, so "a.b.ovpn" gives OVPN; a name
  // without a dot is used whole.
  EXPECT_EQ(protocolFileSubtitle("peer1.conf"), "CONF");
  EXPECT_EQ(protocolFileSubtitle("a.b.ovpn"), "OVPN");
  EXPECT_EQ(protocolFileSubtitle("client_key"), "CLIENT_KEY");

  EXPECT_TRUE(ProtocolConfigsPageModel::isShareLink(QString::fromStdString(kLink)));
  // The case of the scheme does not matter, but a space anywhere in the text rules it out as a
  // link, as the next check shows.
  EXPECT_TRUE(ProtocolConfigsPageModel::isShareLink("VLESS://uuid@vpn.example.com:443"));
  EXPECT_FALSE(ProtocolConfigsPageModel::isShareLink("vless://uuid@vpn.example.com :443"));
  EXPECT_FALSE(ProtocolConfigsPageModel::isShareLink(
      QString::fromStdString(vpn::fixtures::wireGuardConfig())));
}

// Replaces everything the page reaches outside itself with fakes that record calls and answer from
// the fields below. The fakes read those fields when called, so a test can change an answer after
// the page is built. They hold `this`, so a page must not outlive its fixture.
class ProtocolConfigsPage : public ::testing::Test {
 protected:
  ProtocolConfigsPorts ports() {
    ProtocolConfigsPorts p;
    p.catalog = [this]() -> async::Task<services::DataOrFailure<models::VpnProtocolCatalog>> {
      co_return catalog;
    };
    p.configuration = [this](models::ActiveService,
                             QString protocol) -> async::Task<services::DataOrFailure<models::ActiveService>> {
      // Recorded before the gate, so a load that is held up already counts as requested.
      requested << protocol;
      // With a gate set, the load stays suspended until the test completes it. `configuration` is
      // read only after that; without a gate the answer comes at once.
      if (configurationGate) co_await *configurationGate;
      co_return configuration;
    };
    p.exportArtifacts = [this](std::vector<models::ProtocolArtifact> artifacts) -> async::Task<Result> {
      // The kinds are noted before the outcome is decided, so a save that is cancelled or throws
      // is counted as well.
      for (const auto& a : artifacts) exported.push_back(a.kind());
      if (exportGate) co_return co_await *exportGate;
      throw std::runtime_error("no dialog");
    };
    p.accountRevision = [this] { return revision; };
    p.event = [this](std::string name, nlohmann::ordered_json props) {
      // The ordered JSON keeps its keys in insertion order, which lets the tests compare whole
      // event strings.
      events.push_back(name + " " + props.dump());
    };
    p.snack = [this](QString text, QString reason, QString severity) {
      // Joined as reason, severity and text, so one string comparison covers all three.
      snacks << reason + "|" + severity + "|" + text;
    };
    p.copyText = [this](QString text) {
      copied << text;
      return copyWorks;
    };
    p.openLink = [this](QUrl url) {
      links << url.toString();
      return true;
    };
    return p;
  }
  // vless and openvpn declare their files; the first answer carries them.
  models::ActiveService declared() {
    // Only the kinds are declared, with no contents, so the page knows that files exist but has to
    // load them; this is what brings up the files button.
    return serviceWithProtocols({PlainJson{{"id", "vless"}, {"name", "vless"}, {"artefact_kinds", {"client_url_txt"}}},
                      PlainJson{{"id", "openvpn"}, {"name", "openvpn"}, {"artefact_kinds", {"client_ovpn"}}}});
  }
  static QVariantMap card(const ProtocolConfigsPageModel& page, const QString& id) {
    for (const auto& c : page.cards())
      if (c.toMap()["id"] == id) return c.toMap();
    // An unknown id gives an empty map, whose flags read as false and whose lists read as empty.
    return {};
  }

  services::DataOrFailure<models::VpnProtocolCatalog> catalog;
  services::DataOrFailure<models::ActiveService> configuration;
  std::shared_ptr<async::Completer<>> configurationGate;
  std::shared_ptr<async::Completer<Result>> exportGate;
  // Stands for the signed-in account; changing it during a load plays an account switch.
  int revision = 4;
  bool copyWorks = true;
  QStringList requested, snacks, copied, links;
  std::vector<std::string> exported, events;
};

TEST_F(ProtocolConfigsPage, ALoadStoresEveryProtocolTheAnswerCarries) {
  // One answer carries the files of both protocols, though the test asks for vless alone.
  configuration = services::DataOrFailure<models::ActiveService>::success(serviceWithProtocols(
      {entry("vless", {{"client_url_txt", b64(kLink)}}),
       entry("openvpn", {{"client_ovpn", b64("client\ndev tun\nremote vpn.example.com 1194\n")}})}));
  ProtocolConfigsPageModel page(declared(), ports());
  EXPECT_TRUE(card(page, "vless")["filesButton"].toBool());
  EXPECT_TRUE(card(page, "vless")["files"].toList().isEmpty());
  // loadFiles_ returns a task that can be waited for, while loadFiles, used in the next test,
  // starts the load and returns at once.
  waitFor(page.loadFiles_("vless"));
  EXPECT_EQ(requested, QStringList{"vless"});
  EXPECT_FALSE(page.loadingAny());
  // A single request for vless has filled both cards: each button gives way to one file.
  for (const QString id : {"vless", "openvpn"}) {
    SCOPED_TRACE(id.toStdString());
    EXPECT_FALSE(card(page, id)["filesButton"].toBool());
    EXPECT_EQ(card(page, id)["files"].toList().size(), 1);
  }
  const QVariantMap link = card(page, "vless")["files"].toList()[0].toMap();
  EXPECT_EQ(link["label"], tr("protocol_file_link"));
  EXPECT_EQ(link["importText"], QString::fromStdString(kLink));
  EXPECT_EQ(events, std::vector<std::string>{
                        R"(config_files_requested {"service_id":"svc-1","protocol":"vless","ok":true})"});

  EXPECT_TRUE(page.copyConfig(link["importText"].toString()));
  EXPECT_EQ(copied, QStringList{QString::fromStdString(kLink)});
  page.openConfigLink(link["importText"].toString());
  EXPECT_EQ(links, QStringList{QString::fromStdString(kLink)});
  // From here on the copy port reports failure, which must reach both the return value and the
  // snack bar.
  copyWorks = false;
  EXPECT_FALSE(page.copyConfig("x"));
  // The openLink port returns true whenever it is called, so this failure comes from the page
  // turning the text down.
  page.openConfigLink("not a link");
  EXPECT_EQ(snacks, (QStringList{"operation_failed|error|" + tr("config_copy_failed"),
                                 "operation_failed|error|" + tr("config_open_failed")}));
}

TEST_F(ProtocolConfigsPage, AFailedLoadKeepsTheButtonAndAStaleOneChangesNothing) {
  configuration = services::DataOrFailure<models::ActiveService>::failure("Server unreachable");
  ProtocolConfigsPageModel page(declared(), ports());
  // The server's own message is shown as it is, and the button stays so that the user can try
  // again.
  waitFor(page.loadFiles_("openvpn"));
  EXPECT_TRUE(card(page, "openvpn")["filesButton"].toBool());
  EXPECT_EQ(snacks, QStringList{"operation_failed|error|Server unreachable"});

  configuration = services::DataOrFailure<models::ActiveService>::success(
      serviceWithProtocols({entry("vless", {{"client_url_txt", b64(kLink)}})}));
  // The gate holds the next load open, so the second request and the account change can happen
  // while it runs.
  configurationGate = async::Completer<>::create();
  page.loadFiles("vless");
  ASSERT_TRUE(page.loadingAny());
  // This returns without reaching the port; had it got there, it would be stuck on the closed
  // gate. In the list below "openvpn" comes from the failed load earlier, and "vless" is the one
  // now running.
  waitFor(page.loadFiles_("openvpn"));
  EXPECT_EQ(requested, (QStringList{"openvpn", "vless"})) << "one load at a time";
  // Must change before the gate opens: the load began under revision 4 and has to find 5 when its
  // answer arrives.
  revision = 5;
  configurationGate->complete();
  // The failed load sent the first event and the held one sends the second. An event goes out even
  // for a dropped answer, so it marks the moment when the load has been dealt with.
  ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 2; }, 10000));
  EXPECT_TRUE(page.loadingAny()) << "an answer from before the account change is dropped";
  EXPECT_TRUE(card(page, "vless")["filesButton"].toBool());
}

TEST_F(ProtocolConfigsPage, OneSaveAtATimeAndEachOutcomeItsSnackBar) {
  ProtocolConfigsPageModel page(
      serviceWithProtocols({entry("vless", {{"client_url_txt", b64(kLink)}})}), ports());
  // The key is taken from the card, since the page makes it; it starts with the protocol's id and
  // a slash.
  const QString key = card(page, "vless")["files"].toList()[0].toMap()["key"].toString();
  ASSERT_TRUE(key.startsWith("vless/")) << key.toStdString();
  // The open gate stands for a save dialog that the user has not closed yet.
  exportGate = async::Completer<Result>::create();
  page.exportFile(key);
  ASSERT_TRUE(page.exportingAny());
  EXPECT_TRUE(card(page, "vless")["files"].toList()[0].toMap()["exporting"].toBool());
  // The task ends at once because a save is already running; otherwise it would wait on the gate
  // as well.
  waitFor(page.exportFile_(key));
  EXPECT_EQ(exported.size(), 1u) << "the second press does nothing while the dialog is open";
  // Cancelling is an outcome of its own: it is reported with severity "info", not as an error, and
  // frees the page for the next save.
  exportGate->complete(Result{S::cancelled, 0});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.exportingAny(); }, 10000));
  EXPECT_EQ(snacks, QStringList{"artifact_export_cancelled|info|" + tr("artifact_export_cancelled")});
  EXPECT_EQ(events.back(),
            R"(config_exported {"service_id":"svc-1","protocol":"vless","kind":"client_url_txt","status":"cancelled"})");

  exportGate.reset();  // the exporter throws: unavailable
  // The key still works after the cancelled save. The exception from the port ends in a snack bar
  // and does not leave the page's task.
  waitFor(page.exportFile_(key));
  EXPECT_EQ(snacks.back(), "artifact_export_unavailable|error|" + tr("artifact_export_unavailable"));
}

TEST_F(ProtocolConfigsPage, TheCatalogueAddsCardsForProtocolsOnlyAReinstallBrings) {
  // Only openvpn passes: the service already has vless, and hysteria2 is available but not
  // orderable.
  const PlainJson offered = PlainJson::parse(R"({"protocols":[
      {"id":"vless","available":true,"orderable":true},
      {"id":"openvpn","available":true,"orderable":true},
      {"id":"hysteria2","available":true,"orderable":false}]})");
  catalog = services::DataOrFailure<models::VpnProtocolCatalog>::success(
      models::VpnProtocolCatalog::fromJson(offered));
  ProtocolConfigsPageModel page(serviceWithProtocols({entry("vless", {{"client_url_txt", b64(kLink)}})}),
                                ports());
  // Until the catalogue has been loaded there is nothing to offer.
  EXPECT_TRUE(page.reinstallCards().isEmpty());
  waitFor(page.loadCatalog_());
  const QVariantList cards = page.reinstallCards();
  ASSERT_EQ(cards.size(), 1);
  EXPECT_EQ(cards[0].toMap()["id"], "openvpn");

  // A second page gets a failed catalogue and simply offers no reinstall cards.
  catalog = services::DataOrFailure<models::VpnProtocolCatalog>::failure("down");
  ProtocolConfigsPageModel failed(serviceWithProtocols({entry("vless", {{"client_url_txt", b64(kLink)}})}),
                                  ports());
  waitFor(failed.loadCatalog_());
  EXPECT_TRUE(failed.reinstallCards().isEmpty());
}

}  // namespace
}  // namespace tolvan::app
