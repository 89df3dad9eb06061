// The trial's strict readers, its error type and its wire records: tables of
// values per reader and rule, and request bodies against golden JSON texts.

#include <gtest/gtest.h>

#include "app/features/nopay/models/nopay_api_records.h"
#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/models/nopay_json.h"
#include "app/features/nopay/models/nopay_routes.h"

namespace tolvan::nopay {
namespace {

Json parse(const char* text) {
  return Json::parse(text);
}

TEST(NopayJson, IntegerReaderTable) {
  struct Row {
    const char* value;
    std::optional<std::int64_t> want;
  } rows[] = {
      {"3", 3},
      {"3.9", 3},
      {"-3.9", -3},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e19", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"18446744073709551615", std::nullopt},
      {"-9.2233720368547758e18", INT64_MIN},
  };
  for (const Row& r : rows) {
    const Json map = parse((std::string("{\"k\":") + r.value + "}").c_str());
    EXPECT_EQ(jInt(map, "k"), r.want) << r.value;
  }
  EXPECT_EQ(jInts(parse(R"({"k":[1,2.7,"3",1e300,-4]})"), "k"),
            (std::vector<std::int64_t>{1, 2, -4}));
  EXPECT_TRUE(jInts(parse(R"({"k":{"a":1}})"), "k").empty());
}

TEST(NopayJson, RequiredReadersThrowWithTheKey) {
  const Json map = parse(R"({"s":"","n":"1","o":[]})");
  try {
    jReqString(map, "s");
    FAIL();
  } catch (const NopayFormatException& e) {
    EXPECT_EQ(e.message(), "s: non-empty string expected");
    EXPECT_EQ(e.toString(), "NopayFormatException: s: non-empty string expected");
  }
  EXPECT_THROW(jReqInt(map, "n"), NopayFormatException);
  try {
    nopayObject(map["o"], QStringLiteral("status"));
    FAIL();
  } catch (const NopayFormatException& e) {
    EXPECT_EQ(e.message(), "status: object expected");
  }
}

TEST(NopayJson, ListsTimesAndTexts) {
  const Json map = parse(R"({"l":[{"a":1},5,"x",{"b":2}],"o":{"a":1},"t":[1,"x",null,"y"]})");
  ASSERT_EQ(jObjects(map, "l").size(), 2u);
  EXPECT_EQ(jObjects(map, "l")[1]["b"], 2);
  EXPECT_TRUE(jObjects(map, "o").empty());
  EXPECT_EQ(jStrings(map, "t"), QStringList({"x", "y"}));
  EXPECT_EQ(jBool(parse(R"({"b":1})"), "b"), std::nullopt);

  const auto t = jTime(parse(R"({"t":"2026-01-02T03:04:05+02:00"})"), "t");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, QDateTime(QDate(2026, 1, 2), QTime(1, 4, 5), Qt::UTC));
  EXPECT_FALSE(jTime(parse(R"({"t":"yesterday"})"), "t"));
  // A zone that moves the time out of four-digit years could not be written back.
  EXPECT_FALSE(jTime(parse(R"({"t":"9999-12-31T23:59:59-14:00"})"), "t"));
  EXPECT_FALSE(jTime(parse(R"({"t":"0001-01-01T00:00:00+14:00"})"), "t"));
  EXPECT_TRUE(jTime(parse(R"({"t":"9999-12-31T23:59:59+14:00"})"), "t"));
  EXPECT_EQ(nopayTimeString(QDateTime(QDate(2026, 1, 2), QTime(0, 0, 0, 5), Qt::UTC)),
            "2026-01-02T00:00:00.005Z");
}

TEST(NopayJson, ClipsOnCharacterBoundaries) {
  const QString twoByte = QStringLiteral("ääää");
  EXPECT_EQ(nopayClipBytes(twoByte, 5), "ää");
  EXPECT_EQ(nopayClipBytes(twoByte, 100), twoByte);
  const QString emoji = QStringLiteral("ab") + QString::fromUtf8("\xF0\x9F\x98\x80");  // 6 bytes
  EXPECT_EQ(nopayClipBytes(emoji, 5), "ab");
  // Three code units fit, but the third is half of the emoji: it goes whole.
  EXPECT_EQ(nopayClipChars(emoji, 3), "ab");
  EXPECT_EQ(nopayClipChars(emoji, 4), emoji);
}

TEST(NopayErrors, CodesFromTheWireAndFromStatus) {
  EXPECT_EQ(errorCodeFromWire(QStringLiteral("timeout")), NopayErrorCode::unknown);
  EXPECT_EQ(errorCodeFromWire(QStringLiteral("busy")), NopayErrorCode::busy);
  EXPECT_EQ(errorCodeFromWire(std::nullopt), NopayErrorCode::unknown);
  struct Row {
    const char* body;
    NopayHeaders headers;
    int status;
    NopayErrorCode code;
    std::optional<std::int64_t> retryAfter;
  } rows[] = {
      {R"("<html>")", {}, 503, NopayErrorCode::serverError, std::nullopt},
      {R"({"error_code":"switch_limit"})", {}, 429, NopayErrorCode::switchLimit, std::nullopt},
      {R"({})", {{"retry-after", "12"}}, 429, NopayErrorCode::rateLimited, 12},
      {R"({})",
       {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}},
       429,
       NopayErrorCode::rateLimited,
       std::nullopt},
      {R"({"data":{"retry_after_seconds":7}})",
       {{"retry-after", "30"}},
       429,
       NopayErrorCode::rateLimited,
       7},
      {R"({"error_code":"nonsense"})", {}, 401, NopayErrorCode::unauthorized, std::nullopt},
      {R"({"error_code":"network"})", {}, 426, NopayErrorCode::contractMismatch, std::nullopt},
      {R"({"error_code":"busy","retry_after_seconds":-3})", {}, 409, NopayErrorCode::busy, -3},
      {R"(null)", {}, 404, NopayErrorCode::unknown, std::nullopt},
  };
  for (const Row& r : rows) {
    const NopayError e = NopayError::fromResponse(parse(r.body), r.headers, r.status);
    EXPECT_EQ(e.code, r.code) << r.body;
    EXPECT_EQ(e.retryAfterSeconds, r.retryAfter) << r.body;
    EXPECT_EQ(e.httpStatus, r.status);
  }
  const auto detail = NopayError::fromResponse(
      parse(R"({"error_code":"used","data":{"detail":"d"},"account_hint":"a@b"})"), {}, 403);
  EXPECT_EQ(detail.detail, "d");
  EXPECT_EQ(detail.accountHint, "a@b");
  EXPECT_EQ(detail.toString(), "NopayError(used 403 d)");
}

TEST(NopayErrors, DerivedValues) {
  EXPECT_EQ(NopayError(NopayErrorCode::busy).retryAfter(), std::chrono::seconds(60));
  EXPECT_EQ(NopayError(NopayErrorCode::rateLimited).retryAfter(), std::nullopt);
  EXPECT_EQ(NopayError(NopayErrorCode::busy, 409, -1).retryAfter(), std::chrono::seconds(60));
  EXPECT_FALSE(NopayError(NopayErrorCode::switchLimit, 429).isSwitchTooSoon());
  EXPECT_TRUE(NopayError(NopayErrorCode::unknown, 400, 5).isSwitchTooSoon());
  EXPECT_TRUE(NopayError(NopayErrorCode::badRequest, 429).isSwitchTooSoon());
  EXPECT_EQ(NopayError(NopayErrorCode::doorPinMismatch).action(), NopayErrorAction::rejectDoor);
  EXPECT_EQ(NopayError(NopayErrorCode::leaseLapsed).action(), NopayErrorAction::reconnectInBudget);
  NopayPickFailure f{QStringLiteral("budget"), NopayError(NopayErrorCode::timeout)};
  EXPECT_EQ(f.toString(), "NopayPickFailure(budget NopayError(timeout))");
}

TEST(NopayRoutes, CandidatesDoorsAndCarryover) {
  const auto entry = EntryCandidate::fromJson(parse(
      R"({"cid":"e","host":"h","exits":[{"xid":"c","rank":3},{"xid":"a","rank":1},{"xid":"b","rank":2}]})"));
  ASSERT_EQ(entry.exits.size(), 3u);
  EXPECT_EQ(entry.exits[0].xid, "a");
  EXPECT_EQ(entry.exits[2].xid, "c");
  EXPECT_FALSE(entry.exitByRank(4));
  EXPECT_EQ(entry.port, 22);
  EXPECT_THROW(Candidate::fromJson(parse(R"({"cid":"x"})")), NopayFormatException);
  // A port that would wrap to another one is refused, never dialled or sent back.
  for (const char* port : {"1", "65535", "0", "-1", "65536", "65558", "4294967318"}) {
    const std::string text = std::string(R"({"cid":"x","host":"h","port":)") + port + "}";
    const bool fits = std::string(port) == "1" || std::string(port) == "65535";
    if (fits) {
      EXPECT_EQ(Candidate::fromJson(parse(text.c_str())).port, std::stoll(port));
      EXPECT_EQ(EntryCandidate::fromJson(parse(text.c_str())).port, std::stoll(port));
    } else {
      EXPECT_THROW(Candidate::fromJson(parse(text.c_str())), NopayFormatException) << port;
      EXPECT_THROW(EntryCandidate::fromJson(parse(text.c_str())), NopayFormatException) << port;
    }
  }
  EXPECT_THROW(ExitOption::fromJson(parse(R"({"xid":"x","rank":"1"})")), NopayFormatException);

  const Door door = Door::fromJson(
      parse(R"({"host":"g.example","base":"https://g.example/__api/api","spki_sha256":"   "})"));
  EXPECT_EQ(door.port, 443);
  EXPECT_FALSE(door.spkiSha256);
  EXPECT_EQ(door.toString(), "Door(0 g.example)");
  EXPECT_EQ(
      door.toJson().dump(),
      R"({"id":0,"host":"g.example","ip":"","port":443,"base":"https://g.example/__api/api","spki_sha256":null})");
  EXPECT_THROW(Door::fromJson(parse(R"({"host":"h"})")), NopayFormatException);

  struct IdRow {
    const char* value;
    const char* want;
  } ids[] = {{"42", "42"}, {"42.9", "42"}, {"true", ""}, {"\"g7\"", "g7"}, {"1e300", ""}};
  for (const IdRow& r : ids) {
    const auto l =
        CarryoverLocation::fromJson(parse((std::string("{\"group_id\":") + r.value + "}").c_str()));
    EXPECT_EQ(l.groupId, r.want) << r.value;
  }
  const auto carry = Carryover::fromJson(
      parse(R"({"locations":[{"role":"entry","city_id":"1"},{"city_id":"2"}],"direct":5})"));
  ASSERT_TRUE(carry.entry());
  EXPECT_EQ(carry.entry()->cityId, "1");
  EXPECT_EQ(carry.exit()->role, "exit");
  EXPECT_EQ(carry.exit()->cityId, "2");
  EXPECT_FALSE(carry.direct);
  EXPECT_EQ(carry.toJson()["exit_only"], nullptr);
  EXPECT_EQ(NopayIpv6State::fromJson(Json::object()), (NopayIpv6State{false, true}));
  EXPECT_FALSE(NopayIpv6State::fromJson(Json()));
}

TEST(NopayRecords, StartRequestGolden) {
  NopayStartRequest r;
  r.attemptId = "att-1";
  r.installChannel = "direct-download-x";  // 17 bytes: cut to 16
  r.appVersion = "2.3.1";
  r.build = 417;
  r.osVersion = QString(15, QChar(0x00E4)) + "abc";  // 30 + 3 bytes
  r.networkType = "5g";
  r.lang = "de";
  r.analyticsDeviceId = "dev";
  r.apiVia = NopayVia::door;
  EXPECT_EQ(
      r.toJson().dump(),
      std::string(R"({"attempt_id":"att-1","offer_id":null,"platform":"windows","os_version":")") +
          QString(15, QChar(0x00E4)).toStdString() + "ab" +
          R"(","app_version":"2.3.1","build":417,"install_channel":"direct-download-","network_type":"unknown","lang":"de","analytics_device_id":"dev","api_via":"door","other_vpn":{},"price_shown":{},"quiz":null})");
  r.flow = NopayFlow::b;
  r.offerId = "o";
  r.machineId = QString(70, 'f');
  const Json j = r.toJson();
  EXPECT_EQ(j["flow"], "b");
  EXPECT_EQ(j["machine_id"].get<std::string>().size(), 64u);
  EXPECT_EQ(j["offer_id"], "o");
}

TEST(NopayRecords, ConnectSwitchConfirmGolden) {
  NopayConnectRequest c;
  c.requestId = "r1";
  c.cid = "s1";
  c.entryCid = "e1";
  c.exitRank = 2;
  c.keyId = "k";
  c.publicKey = "pk";
  c.n = 3;
  EXPECT_EQ(
      c.toJson().dump(),
      R"({"request_id":"r1","mode":"single","cid":"s1","key_id":"k","public_key":"pk","n":3,"prepare":false})");
  c.mode = NopayMode::pair;
  for (int i = 0; i < 12; ++i)
    c.probe.push_back({QString::number(i), true, 10 + i, 1, std::nullopt});
  c.localDirect = true;
  c.pairReason = "slow";
  c.corePortOverride = "auto";
  const Json pair = c.toJson();
  EXPECT_EQ(
      pair.dump().rfind(
          R"({"request_id":"r1","mode":"pair","entry_cid":"e1","exit_rank":2,"key_id":"k",)", 0),
      0u);
  EXPECT_FALSE(pair.contains("cid"));
  EXPECT_EQ(pair["probe"].size(), 8u);
  EXPECT_EQ(pair["probe"][0].dump(), R"({"cid":"0","ok":true,"ms":10,"tries":1,"err":null})");
  EXPECT_FALSE(pair.contains("X-Tolvan-Orvix-Port"));
  EXPECT_EQ(pair.back(), "slow");

  NopaySwitchRequest sw;
  sw.requestId = "r2";
  sw.kind = NopaySwitchKind::localDirect;
  sw.reason = NopaySwitchReason::checkFailed;
  sw.ipv6 = false;
  EXPECT_EQ(sw.toJson().dump(),
            R"({"request_id":"r2","kind":"local_direct","reason":"check_failed","ipv6":false})");
  EXPECT_EQ(
      (NopayConfirmRequest{"r3", std::nullopt, Json{{"video", {{"ok", true}}}}}).toJson().dump(),
      R"({"request_id":"r3","checks":{"video":{"ok":true}}})");
  EXPECT_EQ((NopayConfirmRequest{"r3", 812, Json::object()}).toJson().dump(),
            R"({"request_id":"r3","tunnel_ms":812,"checks":{}})");
  EXPECT_EQ(NopayExtendRequest{"r4"}.toJson().dump(), R"({"request_id":"r4","reason":"keep"})");
}

TEST(NopayRecords, ResultReaders) {
  const auto offer =
      NopayOffer::fromJson(parse(R"({"contract":"nopay-1.3","reason":"brand_new"})"));
  EXPECT_EQ(offer.offerTtlS, 86400);
  EXPECT_EQ(offer.reason, NopayOfferReason::disabled);
  EXPECT_TRUE(offer.contractSupported());
  for (const char* c : {"nopay-10", "nopay-2", "", "nopay-1x"})
    EXPECT_FALSE(contractSupported(QString::fromLatin1(c))) << c;
  EXPECT_TRUE(NopayOffer::fromJson(parse(R"({"eligible":false,"reason":"need_key"})")).needsKey());
  const Json offerJson = offer.toJson();
  EXPECT_EQ(offerJson.size(), 12u);  // "server_now" only when known
  EXPECT_EQ(NopayOffer::fromJson(offerJson).toJson(), offerJson);

  const auto confirm = NopayConfirm::fromJson(parse(R"({"status":{},"warn_at_s":[300.7,"x",30]})"));
  EXPECT_EQ(confirm.warnAtS, (std::vector<std::int64_t>{300, 30}));
  EXPECT_EQ(NopayConfirm::fromJson(parse(R"({"status":{},"warn_at_s":[]})")).warnAtS,
            (std::vector<std::int64_t>{120, 60}));
  EXPECT_THROW(NopayStopResult::fromJson(parse(R"({"status":5})")), NopayFormatException);

  const auto connect = NopayConnect::fromJson(
      parse(R"({"request_id":"r","envelope":{"payload":"p","signature":"s","key_id":"k"}})"));
  EXPECT_EQ(connect.leaseS, 90);
  EXPECT_EQ(connect.attemptNo, 1);
  EXPECT_EQ(connect.envelope.text(), R"({"payload":"p","signature":"s","key_id":"k"})");
  try {
    NopayConnect::fromJson(parse(R"({"request_id":"r","envelope":{"payload":"p"}})"));
    FAIL();
  } catch (const NopayFormatException& e) {
    EXPECT_EQ(e.message(), "envelope: payload and signature");
  }
  EXPECT_THROW(NopayConnect::fromJson(parse(R"({"envelope":{"payload":"p","signature":"s"}})")),
               NopayFormatException);
  EXPECT_TRUE(NopaySwitchResult::fromJson(
                  parse(R"({"request_id":"r","envelope":{"payload":"p","signature":"s"}})"))
                  .reconnectRequired);
  // One malformed candidate fails the whole start.
  EXPECT_THROW(
      NopayStart::fromJson(parse(
          R"({"trial_id":1,"trial_secret":"s","singles":[{"cid":"a","host":"h"},{"cid":"b"}]})")),
      NopayFormatException);
  const auto start = NopayStart::fromJson(parse(
      R"({"trial_id":1,"trial_secret":"s","doors_scope":"ALL","pair_reason_hint":"api_only_via_door","audience":7})"));
  EXPECT_EQ(start.doorsScope, NopayDoorsScope::nopay);
  EXPECT_TRUE(start.apiOnlyViaDoor());
}

}  // namespace
}  // namespace tolvan::nopay
