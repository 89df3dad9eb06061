/*
 * Supplies starting inputs for fuzzing the service record reader: a few JSON texts, handed over as
 * raw bytes, the form in which a fuzz entry point takes its data.
 */
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // Each text has to stay well-formed JSON, since the fuzz target returns at once on input that
  // does not parse. The same field comes in different types: id is the number 1042 in the first
  // record and the string "free:1" in the second, share_id is "42" and then 7.0. The third record
  // puts a bare string among artifact objects, and the last has no fields. Line breaks inside a
  // raw literal are part of the seed.
  const std::string seeds[] = {
      R"({"id": 1042, "service_tier": "shared", "vpn_tier": "shared", "split_tunneling": true,
          "shared_app_presets": [{"id": "p1", "name": "B", "packages": ["/usr/bin/x"],
            "destination": "1043", "labels": {"/usr/bin/x": "X"}}],
          "location": "Frankfurt-2", "server_region": "eu", "flag": "DE",
          "country_names": [{"lang": "en", "name": "Germany"}], "label": " Home ",
          "ipv4_enabled": false, "dns_servers": ["10.203.0.1"],
          "protocols": [{"id": "tolvan-orvix", "name": "Orvix", "artefact_kinds": ["config_json"],
                         "artefacts": {"config_json": "e30="}}],
          "share_id": "42", "relay_protocols": [{"name": "SoftEther"}],
          "free_domestic_policy": {"version": "1", "country_code": "RU", "direct_domains": ["ya.ru"]},
          "provisioning": {"started_at": "2025-01-01T10:00:00Z", "elapsed_seconds": 100,
                           "received_at": "2025-01-01T10:01:40+02:00", "eta_known": false},
          "share_load": {"guests": 3, "hourly": [1, 2], "orvix_key_limit": 5},
          "connection_health": {"needs_fix": true, "reason": "tunnel_dead", "failures": "0x10",
                                "last_fix": {"fix_id": "f", "at": "2025-01-01 10:00:00"}},
          "split_exit": {"state": "down", "entry": "1043"},
          "operation": {"kind": "restart", "since": "2025-01-01T09:00:00.123456Z"}})",
      R"({"id": "free:1", "location": "FREE", "service_tier": "free", "share_id": 7.0})",
      R"({"id": "b", "protocols": [{"name": "wireguard", "artifact_contract_version": "v1",
          "client_artifact_bundle": {"schema_version": "1", "artifacts": [
            {"kind": "peer1_conf", "content_base64": "W0ludGVyZmFjZV0K", "media_type": "text/plain",
             "file_name": "peer1.conf",
             "sha256": "9b8bd6a4e0e4d4c0f7e95f2de6f5c1b7f3f0a7c4d1e2b3a4c5d6e7f8091a2b3c"},
            "bad"]}},
          {"name": "v2ray", "artifacts": {"files": {"config_json": {"data_base64": "e30="}}}}]})",
      R"({})",
  };
  std::vector<std::vector<uint8_t>> out;
  // The range covers size() bytes, so no terminating zero gets in: the {} seed becomes exactly two
  // bytes, 0x7b and 0x7d.
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
