#pragma once

// The node's settings and fault switches: a key=value file named by
// ORVIX_NODE_CONFIG, then ORVIX_NODE_<KEY> variables, which win.
//
//   refuse=<code>            answer Hello with SessionError <code>
//   silent=1                 never answer Hello
//   exit_code=<75|126|...>   exit at once with that status
//   withhold_credit=1        never grant the client more credit (v2: no edge
//                            beyond the first ones)
//   cross_credit=1           the pump hands its first session credit over after
//                            its next one, as the reader's may overtake it
//   stall_after_bytes=<n>    after n flow bytes sent, stop reading and writing the carrier
//                            (v2: one carrier per process)
//   stall_at_start=1         right after the handshake, stop reading and writing the
//                            carrier: it stays up and carries nothing (v1)
//   (SIGUSR1 to a v1 carrier's own process, without a hub, stalls it the same way;
//   SIGUSR2 stops only its reading of the client until the next SIGUSR2, answers
//   still going out; its "udp open" and "udp close" log lines name that process)
//   drop_after_bytes=<n>     after n flow bytes sent, cut the carrier (once per process)
//   drop_after_bytes_in=<n>  v2: after n flow bytes received on a carrier, cut it (once)
//   goaway=<code>,<ms>       send GoAway right after the handshake
//   reset_after_bytes=<n>    reset a TCP flow once n of its bytes were sent
//   reset_code=<code>        the code of that reset (default 1)
//   idle_ping_ms, udp_idle_ms, connection_window, stream_window: the selection
//   orvix2_other_session=1   answer a v2 join with another session's settings
//   orvix2_silent_session=1  never answer the v2 cSession
//   orvix2_bye=1             retire the second v2 carrier with fBye once it is ready
//   orvix2_double_open_ok=1  answer each v2 open with two cOpenOK
//   orvix2_lose_session_ms=<n>  v2: n ms after the first session is authorized, cut
//                            its carriers and forget it (once per process)
//   orvix2_no_credit=1       v2: never offer "credit"
//   orvix2_flood=<mode>      v2, once per process: once the file orvix2_flood_trigger names
//                            exists (at once without one), the session's carrier
//                            orvix2_flood_carrier (default 2) turns hostile:
//                              ooo     chunks of 16 KiB far ahead (every 16th sequence
//                                      number up to a million) on the streams open then
//                              window  one-byte chunks just past a hole on those streams
//                              probe   fProbe frames without pause
//                              deaf    stops reading the client, its writes going on
//   orvix2_flood_stream=<id> v2: only that stream for ooo and window (0: the control stream;
//                            "flows": every open stream but the control stream)
//   orvix2_flood_chunks=<n>  v2: chunks per stream for ooo (60000) and window (1000000)
//   v1_flood=window          v1, every carrier: once the file v1_flood_trigger names exists
//                            (at once without one) and while it does, each flow the client
//                            opens is answered, in place of its OpenOK, with twice its
//                            window of data sent without waiting for credit
//   chunk_drop_every=<n>     v2: lose every n-th flow chunk each way (first sendings
//                            and arrivals; re-sent chunks pass)
//   chunk_dup_every=<n>      v2: send every n-th flow chunk twice
//   chunk_reorder_every=<n>  v2: hold every n-th flow chunk back behind the next one
//   dgram_drop_every=<n>, dgram_dup_every=<n>, dgram_reorder_every=<n>: the same for
//                            datagrams (lost ones are not sent again)
//   exit_hints=<id>@<addr>,...  offer exit hints; a flow hinted to exit <id> leaves
//                            from source address <addr>, so its peer sees the exit
//   carrier_sources=<addr>@<src>,...  flows of a carrier that reached the node at
//                            <addr> (sshd's SSH_CONNECTION) leave from source <src>,
//                            so that one node serves two exits that a peer tells apart
//   log=<path>               one timestamped line per event

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tolvan::node {

struct Config {
  std::optional<uint16_t> refuse;
  bool silent = false;
  std::optional<int> exitCode;
  bool withholdCredit = false;
  bool crossCredit = false;
  uint64_t stallAfterBytes = 0;
  bool stallAtStart = false;
  uint64_t dropAfterBytes = 0;
  uint64_t dropAfterBytesIn = 0;
  std::optional<uint16_t> goAwayCode;
  uint32_t goAwayDelayMs = 0;
  uint64_t resetAfterBytes = 0;
  uint16_t resetCode = 1;
  uint32_t idlePingMs = 30000;
  uint32_t udpIdleMs = 60000;
  uint32_t connectionWindow = 0;  // 0: as proposed
  uint32_t streamWindow = 0;
  bool orvix2OtherSession = false;
  bool orvix2SilentSession = false;
  bool orvix2Bye = false;
  bool orvix2DoubleOpenOK = false;
  uint32_t orvix2LoseSessionMs = 0;
  bool orvix2NoCredit = false;
  std::string orvix2Flood, orvix2FloodTrigger;
  uint32_t orvix2FloodCarrier = 2;
  int64_t orvix2FloodStream = -1;  // -1: every open stream, -2: every flow stream
  uint64_t orvix2FloodChunks = 0;  // 0: the mode's own
  std::string v1Flood, v1FloodTrigger;
  uint32_t chunkDropEvery = 0, chunkDupEvery = 0, chunkReorderEvery = 0;
  uint32_t dgramDropEvery = 0, dgramDupEvery = 0, dgramReorderEvery = 0;
  // Where the DNS-service endpoint is forwarded ("host:port", numeric), for
  // example a dnsmasq in the node's namespace.
  std::string dnsService;
  // Exit id to the source address its flows leave from; empty: no exit
  // hints offered.
  std::map<std::string, std::string> exitSources;
  // Node address to the source address its carriers' flows leave from, and
  // the address this process's carrier reached.
  std::map<std::string, std::string> carrierSources;
  std::string carrierAddress;
  std::string log;
};

Config loadConfig();
void logLine(const Config& config, const std::string& line);

}  // namespace tolvan::node
