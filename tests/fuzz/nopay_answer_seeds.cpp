// Answers in the shapes the trial API, its errors and the DNS-over-HTTPS
// resolvers give, and door certificates (one without the version element).

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The first byte picks the status: 0 is 200, 4 is 400, 5 is 401, 8 is 409,
// 9 is 426, 10 is 429, 11 is 500, 13 is 503.
std::string answer(char status, const std::string& body, const std::string& retryAfter = {}) {
  // The line feed is written even with no retryAfter, because the fuzz target cuts its input at
  // the first line feed and an input without one has an empty body. The count-and-character
  // constructor keeps a zero status as a real byte, where a C string would end at it. For example,
  // answer(13, "") is the two bytes 13 and 10: 13 % 20 picks entry 13 of kStatuses, 503, with no
  // header and an empty body.
  return std::string(1, status) + retryAfter + "\n" + body;
}

// Puts data into the envelope as raw text, neither escaped nor checked, so a caller must pass one
// complete JSON value. The fuzz target's readResults hands that one value to all of its readers,
// so a seed shaped for one reader also tries how the others refuse or read it.
std::string success(const std::string& data) {
  return answer(0, R"({"status":"success","data":)" + data + "}");
}

// Expects plain pairs of hex digits with no prefix or separators. The string pieces at the calls
// are joined before this runs, so their line breaks add nothing.
std::string fromHex(const std::string& hex) {
  std::string out;
  // The bound is i + 1 < size, not i < size - 1, which would wrap round on an empty string. An odd
  // last digit is dropped: "3081" gives the bytes 0x30 and 0x81, "308" only 0x30. std::stoi throws
  // if a pair does not start with a hex digit, but a pair such as "3g" quietly gives 3.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // The result may hold NUL and line feed bytes, so it must travel as a std::string with its
  // length, never as a C string.
  return out;
}

// A whole JSON object, since the seeds below splice it in as the value of "status". Its times
// agree with each other: connected_at to expires_at is 30 minutes, the 1800 of allowed_s, and
// server_now lies about 537.6 s after connected_at, which gives used_s 538 and leaves remaining_s
// 1262. Change one and the others must follow.
const char* const kStatus =
    R"({"trial_id":5001,"state":"active","active":true,"flow":"a","arm":"arm-1","mode":"single",)"
    R"("session_no":1,"server_now":"2026-12-17T08:50:00.123Z","started_at":"2026-12-17T08:40:00.000Z",)"
    R"("connected_at":"2026-12-17T08:41:02.500Z","expires_at":"2026-12-17T09:11:02.500Z",)"
    R"("remaining_s":1262,"allowed_s":1800,"used_s":538,"cap_s":1800,"paused":false,"pause_used_s":0,)"
    R"("exit":{"cid":"s-fra","label":"fra-1","country":"de","country_name":"Germany","city_name":"Frankfurt"},)"
    R"("switches_left":2,"lease_synced":true,"ipv6":{"available":true,"enabled":false},"kept":false})";

// Carries the carryover that kStatus lacks, so the target's checkStatus can reach the round trip
// and the entry and exit lookups on it. The ids vary in JSON type on purpose of coverage: group_id
// is 17, then "22", and city_id is "msk", then 9.0. The second location also leaves out package_id
// and both names.
const char* const kEnded =
    R"({"trial_id":5001,"state":"ended","active":false,"end_reason":"traffic_cap","ended_unseen":true,)"
    R"("carryover":{"mode":"pair","quantity":2,"locations":[{"role":"entry","group_id":17,"city_id":"msk",)"
    R"("package_id":3,"country":"ru","country_name":"Russia","city_name":"Moscow"},{"role":"exit",)"
    R"("group_id":"22","city_id":9.0,"country":"de"}],"exit_only":{"group_id":22,"city_id":"fra"},)"
    R"("direct":{"country":"ru","on":true}},"pair_switch":{"country":"de","entry_country":"ru",)"
    R"("entry_country_name":"Russia","home":true},"has_active_service":false})";

}  // namespace

// Has external linkage, unlike the helpers above. The OpenVPN seeds define a function with the
// same signature, so the two cannot be linked into one program.
std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // A std::string copy is needed because a raw literal plus a const char* would add two pointers
  // and not compile. The seed with kEnded wraps it for the same reason.
  const std::string status = kStatus;
  // Besides well-formed answers, the list holds edge values. One seed has numbers outside the
  // signed 64-bit range, such as 18446744073709551615 and -1e19, and mixes 1e300, 120.7 and "60"
  // in warn_at_s. The doors vary in host case, in an explicit port 443 and in a base with port
  // 8443 and a query. The wrong_state seed is an error inside a 200 answer; its error_code takes
  // it past the early return in readError. Plain door names and the certificates are bodies that
  // are not JSON.
  const std::string seeds[] = {
      success(
          R"({"contract":"nopay-1","eligible":false,"reason":"need_key","server_now":"2026-12-17T08:50:00.123Z"})"),
      success(
          R"({"contract":"nopay-1.2","eligible":true,"flow":"a","arm":"arm-1","audience":"guest",)"
          R"("minutes":30,"offer_id":"offer-1","offer_ttl_s":86400,"doors_scope":"all",)"
          R"("price_hint":{"currency":"EUR","amount":"4.99"},"return_window":{"open":true,"bonus_available":true},)"
          R"("server_now":"2026-12-17T08:50:00+03:00"})"),
      success(
          R"({"contract":"nopay-1","trial_id":5001,"trial_secret":"Abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE",)"
          R"("flow":"a","arm":"arm-1","minutes":30,"start_expires_at":"2026-12-17T09:00:00.000Z",)"
          R"("country":{"code":"ru","name":"Russia","basis":"ip"},"doors_scope":"nopay",)"
          R"("doors":[{"id":1,"host":"gate7.tolvanvpn.net","ip":"10.77.0.2","port":443,)"
          R"("base":"https://gate7.tolvanvpn.net/__api/api","spki_sha256":" q1wJcT3E7dc9DqN2hC0YzXkqNVo5u8AQ2Rn1cm5IFkQ= "},)"
          R"({"id":2,"host":"Door2.tolvanvpn.com","base":"https://DOOR2.tolvanvpn.com:443/__api/api/","spki_sha256":"AAAA"},)"
          R"({"id":3,"host":"x.tolvanvpn.net","base":"https://x.tolvanvpn.net:8443/__api/api?x=1"}],)"
          R"("pair_available":true,"prepare":false,"pick":{"total_ms":45000,"probe_ms":3000},)"
          R"("singles":[{"cid":"s-fra","label":"fra-1","host":"198.51.100.31","port":22,"country":"de",)"
          R"("country_name":"Germany","city_name":"Frankfurt","region":"eu-central","rtt_hint_ms":41,)"
          R"("ru_open":true,"probe_url":"https://198.51.100.31/p"}],)"
          R"("entries":[{"cid":"e-msk","host":"203.0.113.5","exits":[{"xid":"x2","rank":2,"ping_ms":80},)"
          R"({"xid":"x1","rank":1,"country":"nl","ru_open":false}]}],"pair_reason_hint":"api_only_via_door",)"
          R"("status":)" +
          status + "}"),
      success(
          R"({"request_id":"r-1","attempt_no":1,"mode":"single","prepared":false,)"
          R"("envelope":{"schema_version":1,"key_id":"k1","payload":"eyJ2IjoxfQ==","signature":"c2ln"},)"
          R"("lease_s":90,"route":{"exit":{"cid":"s-fra","label":"fra-1","country":"de",)"
          R"("country_name":"Germany","city_name":"Frankfurt","rank":1}},"ru_direct":true,)"
          R"("ipv6":{"available":true},"status":)" +
          status + "}"),
      success(R"({"status":)" + status + R"(,"deadline_ms":1797502262500,"warn_at_s":[120,60]})"),
      success(R"({"status":)" + status + R"(,"deadline_ms":1797502262500})"),
      success(
          R"({"request_id":"r-2","attempt_no":2,"mode":"pair","envelope":{"payload":"e30=","signature":"cw=="},)"
          R"("route":{"entry":{"cid":"e-msk","country":"ru"},"exit":{"rank":1}},"reconnect_required":false,)"
          R"("changed":{"from":"de","to":"nl"},"status":)" +
          status + "}"),
      success(R"({"status":)" + std::string(kEnded) + "}"),
      success(
          R"({"acknowledged_event_ids":["e1","e2"],"dropped_event_ids":["e3"],"accepted":2,"dropped":1})"),
      success(
          R"({"trial_id":1e300,"trial_secret":"s","deadline_ms":-1e19,"warn_at_s":[1e300,120.7,"60"],)"
          R"("status":{"trial_id":18446744073709551615,"remaining_s":-9.3e18,"carryover":{"quantity":1e19,)"
          R"("locations":[{"group_id":1e300,"city_id":-1e19}]}}})"),
      answer(5, R"({"status":"error","message":"trial unknown","error_code":"unauthorized"})"),
      answer(10, R"({"status":"error","message":"slow down","error_code":"rate_limited"})", "90"),
      answer(10, R"({"status":"error","message":"slow down"})", " 9223372036854775807 "),
      answer(
          8,
          R"({"status":"error","error_code":"busy","data":{"detail":"switch","retry_after_seconds":30}})"),
      answer(8, R"({"status":"error","error_code":"timeout","retry_after_seconds":-5})"),
      answer(9, R"({"status":"error","message":"update","error_code":"contract_mismatch"})"),
      answer(4, R"({"status":"error","message":"attempt_id required","error_code":"bad_request"})"),
      answer(0, R"({"status":"error","error_code":"wrong_state"})"),
      answer(13, ""),
      answer(11, "<html><body>Internal Server Error</body></html>"),
      answer(
          0,
          R"({"Status":0,"TC":false,"RD":true,"RA":true,"Answer":[{"name":"_doors.tolvanvpn.net.","type":16,)"
          R"("TTL":300,"data":"\"gate9.tolvanvpn.net,Door3.tolvanvpn.com\" \"api.tolvanvpn.com a.b.tolvanvpn.net mirror.example.org\""},)"
          R"({"name":"_doors.tolvanvpn.net.","type":5,"data":"cname.tolvanvpn.net."}]})"),
      answer(0, R"({"Status":3,"TC":false,"RD":true,"RA":true})"),
      answer(0, "\"gate.tolvanvpn.net\",\"porta.tolvanvpn.com\"  door-1.tolvanvpn.net"),
      answer(0, fromHex("308201373081dd021461dca36ef82bac787cc1bf9a21cc31405da69130300a06082a8648ce"
                        "3d040302301e311c301a06"
                        "035504030c13706f7274612e746f6c76616e76706e2e6e6574301e170d3236313231373038"
                        "353030355a170d33363132"
                        "31343038353030355a301e311c301a06035504030c13706f7274612e746f6c76616e76706e"
                        "2e6e65743059301306072a"
                        "8648ce3d020106082a8648ce3d03010703420004c1d60fe3eed7af9fbd8cee079d144dd157"
                        "4fff3e2a2f899473bb3367"
                        "a1e7043fac664f914e36eb4ee0a933e055009123aff34abe45654bc7e644c43d6335f5c830"
                        "0a06082a8648ce3d040302"
                        "0349003046022100aa8aa7775bc8ef33c850aa9d80b6835569642cac8e3b190ec757b3a01a"
                        "17916302210094b098d8bb"
                        "27068ede88acb4ed219d42cea6ed4b4456a97b88a646d29f9bca25")),
      answer(
          0,
          fromHex(
              "3082017430820126a00302010202147eb1452fe073881d3964c0e7d5aebc55225d2eec300506032b6570"
              "301d311b3019"
              "06035504030c12676174652e746f6c76616e76706e2e6e6574301e170d3236313231373038353030355a"
              "170d33363132"
              "31343038353030355a301d311b301906035504030c12676174652e746f6c76616e76706e2e6e6574302a"
              "300506032b65"
              "7003210010cd331d3969f84966cf6ab902c72539990b6021f0817e9472d6bbd3cdbbb3a7a3783076301d"
              "0603551d0e04"
              "160414ec3965a9388d49e3033927c838a80c5bbdcb2d48301f0603551d23041830168014ec3965a9388d"
              "49e3033927c8"
              "38a80c5bbdcb2d48300f0603551d130101ff040530030101ff30230603551d11041c301a821267617465"
              "2e746f6c7661"
              "6e76706e2e6e657487040a4d0002300506032b65700341000677faaf3416c65eb960f90afb68af62cb2e"
              "3137ed78e684"
              "3d6959a97e66950f6fb394928008b1cc4af5fa063265819bebc6414e54f5848a49bf92f85786d502")),
  };
  std::vector<std::vector<uint8_t>> out;
  // Copies by iterator, so NUL bytes inside a certificate do not cut it short. Where char is
  // signed, the byte 0x82 is held as -126 and turns back into 130 as a uint8_t. The copies also
  // outlive the local seeds array.
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
