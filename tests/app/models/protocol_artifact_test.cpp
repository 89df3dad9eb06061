// Protocol artifacts and bundles, and the service protocol entries that carry them.

#include <gtest/gtest.h>

#include "app/models/protocol_artifact.h"
#include "app/models/service_protocol.h"
#include "common/text/text_codec.h"

namespace tolvan::models {
namespace {

Json artifact(const std::string& kind, const std::string& bytes, const std::string& mediaType,
              const std::string& fileName) {
  return Json{{"kind", kind},
              {"content_base64", text::encodeBase64(bytes)},
              {"media_type", mediaType},
              {"file_name", fileName},
              {"sha256", text::sha256Hex(bytes)}};
}

Json conf(const std::string& kind = "peer1_conf", const std::string& name = "peer1.conf") {
  return artifact(kind, "[Interface]\n", "text/plain", name);
}

std::string png(std::uint32_t width, std::uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  }
  return bytes + std::string(13, '\0');
}

ProtocolArtifactBundle bundleOf(Json artifacts, const char* version = "1") {
  return *ProtocolArtifactBundle::fromProtocolJson(
      Json{{"client_artifact_bundle",
            {{"schema_version", version}, {"artifacts", std::move(artifacts)}}}});
}

TEST(ProtocolArtifact, FindingTheBundleOfAnEntry) {
  // A version alone makes an empty bundle; the flat artefacts are then no bundle.
  auto versionOnly = ProtocolArtifactBundle::fromProtocolJson(
      Json{{"artifact_contract_version", "1"}, {"artefacts", {{"peer1_conf", "eA=="}}}});
  ASSERT_TRUE(versionOnly);
  EXPECT_EQ(versionOnly->schemaVersion(), "1");
  EXPECT_TRUE(versionOnly->artifacts().empty());
  EXPECT_FALSE(versionOnly->isValid());

  auto agreeing = ProtocolArtifactBundle::fromProtocolJson(
      Json{{"artifact_contract_version", "v1"},
           {"client_artifact_bundle", {{"schema_version", "1"}, {"artifacts", {conf()}}}}});
  EXPECT_EQ(agreeing->schemaVersion(), "v1");
  EXPECT_TRUE(agreeing->isValid());
  auto mismatch = ProtocolArtifactBundle::fromProtocolJson(
      Json{{"artifact_contract_version", "1"},
           {"client_artifact_bundle", {{"schema_version", "2"}, {"artifacts", {conf()}}}}});
  EXPECT_EQ(mismatch->schemaVersion(), "__version_mismatch__");
  EXPECT_TRUE(mismatch->artifacts().empty());

  auto unversioned = ProtocolArtifactBundle::fromProtocolJson(Json{{"client_artifacts", {conf()}}});
  EXPECT_EQ(unversioned->schemaVersion(), "");
  EXPECT_FALSE(unversioned->isValid());

  auto withText = bundleOf({conf(), conf("peer2_conf", "peer2.conf"), "oops"});
  EXPECT_EQ(withText.artifacts()[2].kind(), "__invalid_2");
  EXPECT_FALSE(withText.isValid());

  // A map of kinds to objects under the legacy key is a bundle; kinds come from the keys.
  auto keyed = ProtocolArtifactBundle::fromProtocolJson(
      Json{{"artefacts", {{"peer1_conf", Json{{"content_base64", "eA=="}}}, {"x", "y"}}}});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->artifacts()[0].kind(), "peer1_conf");
  EXPECT_EQ(keyed->artifacts()[1].kind(), "__invalid_1");
  EXPECT_FALSE(
      ProtocolArtifactBundle::fromProtocolJson(Json{{"artefacts", {{"peer1_conf", "eA=="}}}}));
}

TEST(ProtocolArtifact, Verification) {
  struct Case {
    Json json;
    bool verifies;
    const char* why;
  };
  Json upperChecksum = conf();
  upperChecksum["sha256"] = " SHA256:" + json::toUpper(upperChecksum["sha256"].get<std::string>());
  Json wrongChecksum = conf();
  wrongChecksum["sha256"] = std::string(64, 'a');
  Json dataOnly = conf();
  dataOnly["data_base64"] = dataOnly["content_base64"];
  dataOnly.erase("content_base64");
  const Case cases[] = {
      {conf(), true, "plain conf"},
      {upperChecksum, true, "checksum in upper case with prefix"},
      {wrongChecksum, false, "checksum mismatch"},
      {dataOnly, false, "content without an implied encoding"},
      {conf("peer1_conf", "peer1.txt"), false, "conf kind with a .txt name"},
      {conf("peer1_conf", "../peer1.conf"), false, "unsafe name"},
      {artifact("client_png", png(4000, 4000), "image/png", "client.png"), true, "4000 x 4000"},
      {artifact("client_png", png(4096, 3907), "image/png", "client.png"), false,
       "too many pixels"},
      {artifact("client_png", png(0, 10), "image/png", "client.png"), false, "zero width"},
      {artifact("client_png", "not a png at all, but long enough.", "image/png", "client.png"),
       false, "bad header"},
      {artifact("note", std::string("a\0b", 3), "text/plain", "note.txt"), false, "NUL in text"},
      {artifact("note", "\xff\xfe", "application/json", "note.json"), false,
       "invalid UTF-8 in text"},
      {artifact("note", std::string("a\0\xff", 3), "application/octet-stream", "note.bin"), true,
       "same bytes, not text"},
      {artifact("note", "x", "text plain", "note.txt"), false, "bad media type"},
  };
  for (const Case& c : cases) {
    const ProtocolArtifact a = ProtocolArtifact::fromJson(c.json, "1");
    EXPECT_EQ(a.verifiedBytes().has_value(), c.verifies) << c.why;
  }
  EXPECT_FALSE(ProtocolArtifact::fromJson(conf(), "2").verifiedBytes()) << "unsupported schema";

  auto legacy = ProtocolArtifact::fromLegacy(" Peer3_Conf ", text::encodeBase64("[Interface]"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->kind(), "peer3_conf");
  EXPECT_EQ(legacy->fileName(), "tolvan-peer3_conf.conf");
  EXPECT_EQ(legacy->schemaVersion(), "legacy-flat-v0");
  EXPECT_TRUE(legacy->verifiedBytes());
  EXPECT_EQ(ProtocolArtifact::fromLegacy("server_ovpn", "eA==")->fileName(), "tolvan-client.ovpn");
  EXPECT_FALSE(ProtocolArtifact::fromLegacy("x", "not base64!"));
  EXPECT_EQ(ProtocolArtifact::fromJson(conf(), "1").toJson().dump(),
            R"({"kind":"peer1_conf","schema_version":"1","encoding":"base64","content_base64":")" +
                text::encodeBase64("[Interface]\n") +
                R"(","media_type":"text/plain","file_name":"peer1.conf","sha256":")" +
                text::sha256Hex("[Interface]\n") + "\"}");
}

TEST(ProtocolArtifact, SafeFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"CON.txt", "_CON.txt"},
      {"..hidden  .conf", "hidden_.conf"},
      {"name. ", "name"},
      {". . .", "tolvan-vpn-config"},
      {"a/b\\c:d*e.conf", "a_b_c_d_e.conf"},
      {"caf\xc3\xa9.conf", "caf_.conf"},
      {"lpt1", "_lpt1"},
      {std::string(200, 'x') + ".conf", std::string(115, 'x') + ".conf"},
      // The cut keeps the first character even when the extension alone is too long.
      {"xx." + std::string(130, 'y'), "x." + std::string(130, 'y')},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ProtocolArtifact::sanitizedFileName(input), expected) << input;
  }
}

TEST(ProtocolArtifact, BundleLimitsAndSelection) {
  EXPECT_FALSE(
      bundleOf({conf("peer1_conf", "Peer1.conf"), conf("peer2_conf", "peer1.conf")}).isValid())
      << "same safe name";
  EXPECT_FALSE(bundleOf({conf(), conf()}).isValid()) << "same kind";
  Json many = Json::array();
  for (int i = 1; i <= 33; ++i) {
    many.push_back(conf("peer" + std::to_string(i) + "_conf", "p" + std::to_string(i) + ".conf"));
  }
  EXPECT_FALSE(bundleOf(many).isValid());
  many.erase(many.size() - 1);
  EXPECT_TRUE(bundleOf(many).isValid());
  const std::string big(7 * 1024 * 1024, 'a');
  Json heavy = Json::array();
  for (int i = 0; i < 3; ++i) {
    heavy.push_back(artifact("blob" + std::to_string(i), big, "application/octet-stream",
                             "b" + std::to_string(i) + ".bin"));
  }
  EXPECT_FALSE(bundleOf(heavy).isValid()) << "21 MiB together";
  heavy.erase(2);
  EXPECT_TRUE(bundleOf(heavy).isValid());

  const auto ordered =
      bundleOf({conf(), artifact("peer_png", png(10, 10), "image/png", "peer.png")});
  EXPECT_EQ(ordered.firstByKinds({"PEER_PNG", "peer1_conf"})->kind(), "peer1_conf");
  EXPECT_EQ(ordered.verifiedArtifacts().size(), 2u);
  EXPECT_FALSE(bundleOf({conf(), "bad"}).firstByKinds({"peer1_conf"}));
  EXPECT_TRUE(bundleOf({conf(), "bad"}).verifiedArtifacts().empty());
}

TEST(ServiceProtocol, EffectiveValues) {
  const auto softether = ServiceProtocol::fromJson(Json{{"name", "SoftEther"}});
  EXPECT_EQ(softether.identifier(), "SoftEther");
  EXPECT_EQ(softether.effectiveClientProtocol(), "openvpn");
  EXPECT_EQ(softether.effectiveServerImplementation(), "softether");

  const auto blankId = ServiceProtocol::fromJson(Json{{"id", "  "}, {"name", "wireguard"}});
  EXPECT_EQ(blankId.identifier(), "wireguard");
  EXPECT_EQ(blankId.effectiveClientProtocol(), "wireguard");
  EXPECT_EQ(blankId.effectiveServerImplementation(), std::nullopt);

  EXPECT_EQ(ServiceProtocol::fromJson(Json{{"name", "x"}, {"client_protocol", " OpenVPN "}})
                .effectiveClientProtocol(),
            "openvpn");
  // Built directly, defaults come from the identifier.
  ServiceProtocol direct;
  direct.name = "strong-swan";
  EXPECT_EQ(direct.effectiveClientProtocol(), "ikev2-ipsec");
  EXPECT_EQ(direct.effectiveServerImplementation(), "strongswan");
}

TEST(ServiceProtocol, ArtefactsFromTheBundleOrTheFlatMap) {
  const std::string flatConf = text::encodeBase64("[Interface]\nflat");
  const auto flat = ServiceProtocol::fromJson(Json{
      {"name", "wireguard"},
      {"artefacts",
       {{"peer1_conf", flatConf}, {"peer_conf", "  "}, {"count", 3}, {"client_conf", "eA=="}}}});
  EXPECT_EQ(flat.artefacts.count("count"), 0u);
  EXPECT_EQ(flat.firstArtefactByKeys({"peer1_conf", "peer_conf"}), flatConf);
  EXPECT_EQ(flat.firstArtefactByKeys({"peer_conf", "client_conf"}), "eA==");
  EXPECT_EQ(flat.exportableArtifacts().size(), 2u);
  EXPECT_TRUE(flat.hasAnyArtefact());

  const Json bundle{{"schema_version", "1"}, {"artifacts", {conf()}}};
  const auto both = ServiceProtocol::fromJson(Json{{"name", "wireguard"},
                                                   {"artefacts", {{"client_conf", flatConf}}},
                                                   {"client_artifact_bundle", bundle}});
  EXPECT_EQ(
      both.effectiveArtefacts(),
      (std::map<std::string, std::string>{{"peer1_conf", text::encodeBase64("[Interface]\n")}}));
  EXPECT_EQ(both.exportableArtifacts().size(), 1u);
  EXPECT_FALSE(both.firstArtefactByKeys({"client_conf"}));
  EXPECT_EQ(both.firstExportableArtifactByKinds({"PEER1_CONF"})->fileName(), "peer1.conf");
  EXPECT_EQ(both.artifactContractVersion, "1");
  EXPECT_EQ(ServiceProtocol::fromJson(both.toJson()), both);

  Json broken = bundle;
  broken["artifacts"].push_back("bad");
  const auto invalid = ServiceProtocol::fromJson(Json{{"name", "wireguard"},
                                                      {"artefacts", {{"client_conf", flatConf}}},
                                                      {"client_artifact_bundle", broken}});
  EXPECT_TRUE(invalid.effectiveArtefacts().empty());
  EXPECT_TRUE(invalid.exportableArtifacts().empty());
  EXPECT_FALSE(invalid.hasAnyArtefact());
  EXPECT_EQ(ServiceProtocol::fromJson(invalid.toJson()), invalid);
}

// Kinds and media types come from the server; a long one must be read, not
// overflow the stack (as a recursive pattern match did).
TEST(ProtocolArtifact, LongKindsAndMediaTypes) {
  const std::string digits(300'000, '1');
  // Read as a peer file (its name is then too long to save, so it does not verify).
  const auto legacy =
      ProtocolArtifact::fromLegacy("peer" + digits + "_conf", text::encodeBase64("[Interface]"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->mediaType(), "text/plain");
  EXPECT_FALSE(legacy->verifiedBytes());
  EXPECT_FALSE(
      ProtocolArtifact::fromJson(
          artifact("return_txt", "x", "text/" + std::string(300'000, 'a') + "/", "a.txt"), "1")
          .hasValidMediaType());
  EXPECT_TRUE(ProtocolArtifact::fromJson(
                  artifact("return_txt", "x", "application/x-openvpn-profile", "a.txt"), "1")
                  .hasValidMediaType());
  for (const char* type : {"text", "/plain", "text/", "-text/plain", "text/pl ain"}) {
    EXPECT_FALSE(ProtocolArtifact::fromJson(artifact("return_txt", "x", type, "a.txt"), "1")
                     .hasValidMediaType())
        << type;
  }
  for (const auto& [kind, peer] : std::vector<std::pair<std::string, bool>>{{"peer_conf", true},
                                                                            {"peer7_conf", true},
                                                                            {"peer7_png", false},
                                                                            {"peerx_conf", false},
                                                                            {"peer_conf_", false},
                                                                            {"per_conf", false}}) {
    EXPECT_EQ(isPeerKind(kind, "_conf", false), peer) << kind;
  }
  EXPECT_FALSE(isPeerKind("peer_conf", "_conf", true));

  // 1 MiB of one character, where a pattern match backtracked or recursed.
  const size_t mib = size_t{1} << 20;
  EXPECT_TRUE(isPeerKind("peer" + std::string(mib, '0') + "_conf", "_conf", true));
  EXPECT_FALSE(isPeerKind("peer" + std::string(mib, '_'), "_conf", false));
  const auto mediaType = [](const std::string& type) {
    return ProtocolArtifact::fromJson(artifact("return_txt", "x", type, "a.txt"), "1")
        .hasValidMediaType();
  };
  EXPECT_TRUE(mediaType(std::string(mib, 'a') + "/a" + std::string(mib, '+')));
  for (const char c : {'/', 'a', '+', ' '}) EXPECT_FALSE(mediaType(std::string(mib, c))) << c;
}

}  // namespace
}  // namespace tolvan::models
