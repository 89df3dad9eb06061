// Which artifacts a protocol offers for export, saving them through a
// scripted save dialog on the real messenger and codec, and the import text
// and link a configuration page offers.

#include <gtest/gtest.h>

#include <deque>

#include "app/services/protocol_artifact_exporter.h"
#include "app/services/vpn_protocol/config_import_text.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::services {
namespace {

using namespace vpn::fixtures;
using channels::EncodableMap;
using channels::EncodableValue;
using models::ProtocolArtifact;
using S = ArtifactExportStatus;
using T = vpn::VPNProtocolType;

ProtocolArtifact file(const std::string& kind, const std::string& bytes, const std::string& name,
                      const std::string& mediaType = "text/plain") {
  return ProtocolArtifact::fromJson(Json{{"kind", kind},
                                         {"content_base64", b64(bytes)},
                                         {"media_type", mediaType},
                                         {"file_name", name},
                                         {"sha256", models::text::sha256Hex(bytes)}},
                                    "1");
}

std::vector<std::string> kindsOf(const std::vector<ProtocolArtifact>& artifacts) {
  std::vector<std::string> out;
  for (const auto& a : artifacts) out.push_back(a.kind());
  return out;
}

std::vector<std::string> exportable(const Json& entry, T type) {
  return kindsOf(vpn::VPNProtocolFactory::exportableArtifactsForProtocol(
      models::ServiceProtocol::fromJson(entry), type));
}

const std::string kProfile = "client\ndev tun\nremote vpn.example.com 1194\n";

TEST(ArtifactExport, ExportableKindsByProtocol) {
  const Json wireguard{{"name", "wireguard"},
                       {"artefacts",
                        {{"peer1_conf", b64("[Interface]")},
                         {"peer12_conf", b64("[Interface]")},
                         {"peerx_conf", b64("x")},
                         {"return_txt", b64("x")}}}};
  EXPECT_EQ(exportable(wireguard, T::wireguard),
            (std::vector<std::string>{"peer12_conf", "peer1_conf"}));
  EXPECT_EQ(exportable(wireguard, T::tolvanOrvix), std::vector<std::string>{});
  EXPECT_EQ(exportable(wireguard, T::socks5), std::vector<std::string>{"return_txt"});

  const Json openvpn{
      {"name", "openvpn"},
      {"artefacts",
       {{"client_ovpn", b64(kProfile)}, {"ca_crt", b64(kTestCaPem)}, {"config_json", b64("{}")}}}};
  EXPECT_EQ(exportable(openvpn, T::openvpn), (std::vector<std::string>{"ca_crt", "client_ovpn"}));
  // Its only profile fails the check: nothing, not even the CA.
  Json unsafe = openvpn;
  unsafe["artefacts"]["client_ovpn"] = b64(kProfile + "up /bin/sh\n");
  EXPECT_EQ(exportable(unsafe, T::openvpn), std::vector<std::string>{});
  Json softether = openvpn;
  softether["server_implementation"] = "softether";
  EXPECT_EQ(exportable(softether, T::openvpn), std::vector<std::string>{});
  EXPECT_EQ(exportable(softether, T::softether),
            (std::vector<std::string>{"ca_crt", "client_ovpn"}));

  const Json ikev2{{"name", "ikev2"},
                   {"artefacts",
                    {{"credentials_json",
                      b64(R"({"user":"u","password":"p","server":"vpn.example.com","psk":"k"})")},
                     {"mobileconfig", b64("<plist/>")}}}};
  EXPECT_EQ(exportable(ikev2, T::ikev2Ipsec),
            (std::vector<std::string>{"credentials_json", "mobileconfig"}));
  Json badIkev2 = ikev2;
  badIkev2["artefacts"]["credentials_json"] = b64("{}");
  EXPECT_EQ(exportable(badIkev2, T::ikev2Ipsec), std::vector<std::string>{});

  // Without a bundle, a valid configuration alone makes Lightway exportable.
  const Json lightway{
      {"name", "lightway"},
      {"artefacts",
       {{"client_yaml", b64("server: vpn.example.com:443\nmode: udp\nuser: u\npassword: p")}}}};
  EXPECT_EQ(exportable(lightway, T::lightway), std::vector<std::string>{"client_yaml"});
  Json badLightway = lightway;
  badLightway["artefacts"]["client_yaml"] = b64("server: x");
  EXPECT_EQ(exportable(badLightway, T::lightway), std::vector<std::string>{});
  EXPECT_EQ(exportable(Json{{"name", "x"}}, T::trustTunnel), std::vector<std::string>{});
}

// Answers the save channel as the window's program would, one scripted reply per call.
class ScriptedSaveDialog {
 public:
  explicit ScriptedSaveDialog(bool serve = true) {
    if (!serve) return;
    channel_.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          const auto& args = *call.arguments.getIf<EncodableMap>();
          names.push_back(*args.at(EncodableValue("fileName")).getIf<std::string>());
          const auto& bytes = *args.at(EncodableValue("bytes")).getIf<channels::ByteList>();
          contents.emplace_back(bytes.begin(), bytes.end());
          const std::string reply = replies.empty() ? "completed" : replies.front();
          if (!replies.empty()) replies.pop_front();
          if (reply == "error") {
            result->error("SAVE_FAILED", "scripted");
          } else {
            result->success(reply);
          }
        });
  }
  ~ScriptedSaveDialog() { channel_.setMethodCallHandler({}); }

  ArtifactExportResult run(std::vector<ProtocolArtifact> artifacts) {
    return async::waitFor(ProtocolArtifactExporter::exportArtifacts(messenger_, artifacts));
  }

  std::deque<std::string> replies;
  std::vector<std::string> names;
  std::vector<std::string> contents;

 private:
  channels::EventLoopMessenger messenger_;
  channels::MethodChannel channel_{messenger_, ProtocolArtifactExporter::kChannel};
};

TEST(ArtifactExport, SavesOneDialogAtATime) {
  const auto a = file("client_url_txt", "vless://a", "a.txt");
  const auto b = file("return_txt", "x", "b.txt");
  const auto c = file("config_json", "{}", "c.json", "application/json");
  {
    ScriptedSaveDialog dialog;
    EXPECT_EQ(dialog.run({a, b, c}), (ArtifactExportResult{S::completed, 3}));
    EXPECT_EQ(dialog.names, (std::vector<std::string>{"a.txt", "b.txt", "c.json"}));
    EXPECT_EQ(dialog.contents[0], "vless://a");
  }
  const std::pair<std::deque<std::string>, ArtifactExportResult> scripts[] = {
      {{"completed", "cancelled"}, {S::cancelled, 1}},
      {{"completed", "maybe"}, {S::unavailable, 1}},
      {{"error"}, {S::unavailable, 0}},
  };
  for (const auto& [replies, expected] : scripts) {
    ScriptedSaveDialog dialog;
    dialog.replies = replies;
    EXPECT_EQ(dialog.run({a, b, c}), expected) << toString(expected.status);
    EXPECT_EQ(dialog.names.size(), replies.size());  // no dialog after the one that ended it
  }
  ScriptedSaveDialog missing(false);
  EXPECT_EQ(missing.run({a}), (ArtifactExportResult{S::unavailable, 0}));
  EXPECT_EQ(toString(S::unavailable), "ArtifactExportStatus.unavailable");
}

TEST(ArtifactExport, ChecksTheWholeSetFirst) {
  const auto a = file("client_url_txt", "vless://a", "a.txt");
  const std::vector<std::vector<ProtocolArtifact>> invalid = {
      {},
      {a, file("return_txt", "x", "A.TXT")},  // the same name but for case
      {a, file("return_txt", "x", "a?.txt"), file("client_key_txt", "y", "a_.txt")},
      {a, ProtocolArtifact::invalid(1, "1")},
  };
  for (const auto& set : invalid) {
    ScriptedSaveDialog dialog;
    EXPECT_EQ(dialog.run(set), (ArtifactExportResult{S::invalid, 0}));
    EXPECT_TRUE(dialog.names.empty());
  }
}

TEST(ArtifactExport, ImportTextAndLinks) {
  const std::string link = "ss://" + b64("aes-256-gcm:pw") + "@vpn.example.com:8388#n";
  EXPECT_EQ(vpn::configImportText(file("client_url_txt", link + "\r\n", "a.txt")), link);
  EXPECT_EQ(vpn::configImportText(file("config_json", "{}", "c.json", "application/json")),
            std::nullopt);
  EXPECT_EQ(vpn::configImportText(file("return_txt", " \n", "a.txt")), std::nullopt);
  EXPECT_EQ(vpn::configImportText(file("return_txt", std::string(65'537, 'a'), "a.txt")),
            std::nullopt);
  EXPECT_EQ(vpn::configImportText(file("return_txt", "\xC3(", "a.txt")), std::nullopt);

  const std::pair<std::string, bool> links[] = {
      {link, true},
      {"VLESS://id@vpn.example.com:443", true},
      {"hy2://pw@vpn.example.com:443", true},
      {"hysteria2://pw@vpn.example.com:443", true},
      {"socks://vpn.example.com:1080", false},
      {"ss://a b@vpn.example.com:1", false},
      {link + "\n", false},
      {"vmess:" + b64("{}"), false},  // no "://"
      {"vless://id@vpn.example.com:443?x=\x7F", false},
      {"vless://id@vpn.example.com:443#\xC2\xA0", false},
      {"vless://" + std::string(65'530, 'a'), false},
  };
  for (const auto& [text, valid] : links) {
    EXPECT_EQ(vpn::configImportUri(text).has_value(), valid) << text;
  }
}

}  // namespace
}  // namespace tolvan::services
