#include "testbed/node/node_config.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace tolvan::node {

namespace {

uint64_t number(const std::string& v) {
  return std::strtoull(v.c_str(), nullptr, 10);
}

// "<key>@<address>,...".
std::map<std::string, std::string> addressMap(const std::string& v) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= v.size()) {
    const auto comma = std::min(v.find(',', start), v.size());
    const std::string item = v.substr(start, comma - start);
    if (const auto at = item.find('@'); at != std::string::npos && at > 0)
      out[item.substr(0, at)] = item.substr(at + 1);
    start = comma + 1;
  }
  return out;
}

void apply(Config& c, const std::string& key, const std::string& v) {
  if (key == "dns_service")
    c.dnsService = v;
  else if (key == "refuse")
    c.refuse = static_cast<uint16_t>(number(v));
  else if (key == "silent")
    c.silent = v == "1" || v == "true";
  else if (key == "exit_code")
    c.exitCode = static_cast<int>(number(v));
  else if (key == "withhold_credit")
    c.withholdCredit = v == "1" || v == "true";
  else if (key == "cross_credit")
    c.crossCredit = v == "1" || v == "true";
  else if (key == "stall_after_bytes")
    c.stallAfterBytes = number(v);
  else if (key == "stall_at_start")
    c.stallAtStart = v == "1" || v == "true";
  else if (key == "drop_after_bytes")
    c.dropAfterBytes = number(v);
  else if (key == "drop_after_bytes_in")
    c.dropAfterBytesIn = number(v);
  else if (key == "goaway") {
    auto comma = v.find(',');
    c.goAwayCode = static_cast<uint16_t>(number(v.substr(0, comma)));
    if (comma != std::string::npos)
      c.goAwayDelayMs = static_cast<uint32_t>(number(v.substr(comma + 1)));
  } else if (key == "reset_after_bytes")
    c.resetAfterBytes = number(v);
  else if (key == "reset_code")
    c.resetCode = static_cast<uint16_t>(number(v));
  else if (key == "idle_ping_ms")
    c.idlePingMs = static_cast<uint32_t>(number(v));
  else if (key == "udp_idle_ms")
    c.udpIdleMs = static_cast<uint32_t>(number(v));
  else if (key == "connection_window")
    c.connectionWindow = static_cast<uint32_t>(number(v));
  else if (key == "stream_window")
    c.streamWindow = static_cast<uint32_t>(number(v));
  else if (key == "orvix2_other_session")
    c.orvix2OtherSession = v == "1";
  else if (key == "orvix2_silent_session")
    c.orvix2SilentSession = v == "1";
  else if (key == "orvix2_bye")
    c.orvix2Bye = v == "1";
  else if (key == "orvix2_double_open_ok")
    c.orvix2DoubleOpenOK = v == "1";
  else if (key == "orvix2_lose_session_ms")
    c.orvix2LoseSessionMs = static_cast<uint32_t>(number(v));
  else if (key == "orvix2_no_credit")
    c.orvix2NoCredit = v == "1";
  else if (key == "orvix2_flood")
    c.orvix2Flood = v;
  else if (key == "orvix2_flood_trigger")
    c.orvix2FloodTrigger = v;
  else if (key == "orvix2_flood_carrier")
    c.orvix2FloodCarrier = static_cast<uint32_t>(number(v));
  else if (key == "orvix2_flood_stream")
    c.orvix2FloodStream = v == "flows" ? -2 : static_cast<int64_t>(number(v));
  else if (key == "orvix2_flood_chunks")
    c.orvix2FloodChunks = number(v);
  else if (key == "v1_flood")
    c.v1Flood = v;
  else if (key == "v1_flood_trigger")
    c.v1FloodTrigger = v;
  else if (key == "chunk_drop_every")
    c.chunkDropEvery = static_cast<uint32_t>(number(v));
  else if (key == "chunk_dup_every")
    c.chunkDupEvery = static_cast<uint32_t>(number(v));
  else if (key == "chunk_reorder_every")
    c.chunkReorderEvery = static_cast<uint32_t>(number(v));
  else if (key == "dgram_drop_every")
    c.dgramDropEvery = static_cast<uint32_t>(number(v));
  else if (key == "dgram_dup_every")
    c.dgramDupEvery = static_cast<uint32_t>(number(v));
  else if (key == "dgram_reorder_every")
    c.dgramReorderEvery = static_cast<uint32_t>(number(v));
  else if (key == "exit_hints")
    c.exitSources = addressMap(v);
  else if (key == "carrier_sources")
    c.carrierSources = addressMap(v);
  else if (key == "log")
    c.log = v;
}

const char* kKeys[] = {"refuse",
                       "silent",
                       "exit_code",
                       "withhold_credit",
                       "cross_credit",
                       "stall_after_bytes",
                       "stall_at_start",
                       "drop_after_bytes",
                       "drop_after_bytes_in",
                       "goaway",
                       "reset_after_bytes",
                       "reset_code",
                       "idle_ping_ms",
                       "udp_idle_ms",
                       "connection_window",
                       "stream_window",
                       "orvix2_other_session",
                       "orvix2_silent_session",
                       "orvix2_bye",
                       "orvix2_double_open_ok",
                       "orvix2_lose_session_ms",
                       "orvix2_no_credit",
                       "orvix2_flood",
                       "orvix2_flood_trigger",
                       "orvix2_flood_carrier",
                       "orvix2_flood_stream",
                       "orvix2_flood_chunks",
                       "v1_flood",
                       "v1_flood_trigger",
                       "chunk_drop_every",
                       "chunk_dup_every",
                       "chunk_reorder_every",
                       "dgram_drop_every",
                       "dgram_dup_every",
                       "dgram_reorder_every",
                       "exit_hints",
                       "carrier_sources",
                       "log"};

}  // namespace

Config loadConfig() {
  Config c;
  // "<client> <client port> <server> <server port>", as sshd sets it.
  if (const char* connection = std::getenv("SSH_CONNECTION")) {
    std::istringstream fields(connection);
    std::string skip;
    fields >> skip >> skip >> c.carrierAddress;
  }
  if (const char* path = std::getenv("ORVIX_NODE_CONFIG")) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      apply(c, line.substr(0, eq), line.substr(eq + 1));
    }
  }
  for (const char* key : kKeys) {
    std::string name = "ORVIX_NODE_";
    for (const char* p = key; *p; ++p)
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (const char* v = std::getenv(name.c_str())) apply(c, key, v);
  }
  return c;
}

void logLine(const Config& config, const std::string& line) {
  if (config.log.empty()) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream out(config.log, std::ios::app);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  out << us / 1000000 << '.' << std::to_string(1000000 + us % 1000000).substr(1) << ' ' << line
      << '\n';
}

}  // namespace tolvan::node
