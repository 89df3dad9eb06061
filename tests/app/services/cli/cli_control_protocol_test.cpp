// The control pipe's line protocol: framing, request parsing, the parameter
// readers and the reply lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/cli_control_protocol.h"

namespace tolvan::services {
namespace {

using Lines = std::vector<std::string>;

// One assembler runs through the whole test, so each expectation depends on what the calls before
// it left in the buffer.
TEST(CliLineAssembler, CutsLinesAcrossChunksAndKeepsTheRest) {
  CliLineAssembler a;
  // A request split over three chunks comes out at the chunk with its LF.
  EXPECT_TRUE(a.add("{\"met").lines.empty());
  EXPECT_TRUE(a.add("hod\":").lines.empty());
  EXPECT_EQ(a.add("\"status\"}\n").lines, Lines{"{\"method\":\"status\"}"});
  // a LF b CR LF c: two lines, c kept; an empty chunk changes nothing.
  EXPECT_EQ(a.add("a\nb\r\nc").lines, (Lines{"a", "b"}));
  EXPECT_EQ(a.add("").lines, Lines{});
  // The first LF completes the "c" kept from two calls earlier. CR LF and the last LF then each
  // end an empty line, and empty lines are handed out, not skipped.
  EXPECT_EQ(a.add("\n\r\n\n").lines, (Lines{"c", "", ""}));
  // A CR inside a line stays; only one trailing CR goes.
  EXPECT_EQ(a.add("x\ry\r\r\n").lines, Lines{"x\ry\r"});
  // Malformed UTF-8 becomes U+FFFD.
  EXPECT_EQ(a.add("o\xFFk\n").lines, Lines{"o\xEF\xBF\xBDk"});
}

TEST(CliLineAssembler, DropsEachOverLongLineOnceAndReadsOnAfterIt) {
  // The limit counts the bytes before the LF, with a trailing CR included. A line of exactly this
  // length passes, but the same line ending in CR LF is one byte over and is dropped.
  const size_t max = CliLineAssembler::kMaxLineBytes;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
    int dropped;
  };
  const std::string full(max, 'x');
  // When a first chunk is already too long, the drop is counted at once; "abc" up to the next LF
  // still belongs to the dropped line, and the request after it is read. When the buffer is
  // exactly full, "yy" takes it over the limit and the drop is counted in the second chunk.
  const std::vector<Case> cases = {
      {"exactly the limit", {full + "\n"}, {full}, 0},
      {"the limit in two chunks", {full.substr(0, 10), full.substr(10) + "\n"}, {full}, 0},
      {"the limit plus CR", {full + "\r\n"}, {}, 1},
      {"one byte over", {full + "x\n"}, {}, 1},
      {"over while growing, then a request", {full + "x", "abc\n{\"id\":1}\n"}, {"{\"id\":1}"}, 1},
      {"over at the LF after buffering", {full, "yy\nok\n"}, {"ok"}, 1},
      {"two in one chunk", {full + "x\n" + full + "x\nlast\n"}, {"last"}, 2},
  };
  for (const Case& c : cases) {
    CliLineAssembler a;
    Lines lines;
    int dropped = 0;
    for (const std::string& chunk : c.chunks) {
      CliFrames frames = a.add(chunk);
      lines.insert(lines.end(), frames.lines.begin(), frames.lines.end());
      // Summed over the chunks, so a line counted once when it outgrew the limit and again at its
      // LF would give 2 and fail.
      dropped += frames.dropped;
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
    // Each case ends with an LF, so nothing may remain buffered and the assembler must be ready
    // for a new line.
    EXPECT_EQ(a.buffered(), 0u) << c.name;
    EXPECT_FALSE(a.discarding()) << c.name;
  }
  // Growing past the limit without an LF releases the buffer at once and
  // skips the rest; an empty chunk leaves that alone.
  CliLineAssembler a;
  EXPECT_EQ(a.add(full + "x").dropped, 1);
  EXPECT_TRUE(a.discarding());
  EXPECT_EQ(a.buffered(), 0u);
  EXPECT_EQ(a.add("").dropped, 0);
  EXPECT_TRUE(a.discarding());
  // Three more limits' worth of the same line is neither counted again nor stored, so memory use
  // does not grow with the length of a line being skipped.
  EXPECT_EQ(a.add(std::string(3 * max, 'y')).dropped, 0);
  EXPECT_EQ(a.buffered(), 0u);
}

TEST(CliRequest, ParsesObjectsOnlyAndEchoesIdsAsText) {
  struct Case {
    const char* line;
    bool request;
    const char* id;
    const char* method;
    size_t params;
  };
  // Broken JSON and valid JSON that is not an object both give no request, while an empty object
  // is one. A byte order mark and outer whitespace are accepted. A missing or null id becomes an
  // empty text, the number -12 becomes "-12", and params that are not an object are replaced by an
  // empty one.
  const std::vector<Case> cases = {
      {"   ", false, "", "", 0},
      {"", false, "", "", 0},
      {"[1,2]", false, "", "", 0},
      {"\"text\"", false, "", "", 0},
      {"{\"id\":", false, "", "", 0},
      {"{}", true, "", "", 0},
      {"\xEF\xBB\xBF {\"id\":7,\"method\":\"status\"}\t", true, "7", "status", 0},
      {"{\"id\":\"a\",\"method\":null,\"params\":[1]}", true, "a", "", 0},
      {"{\"id\":null,\"method\":\"x\",\"params\":{\"k\":1,\"j\":2}}", true, "", "x", 2},
      {"{\"id\":-12}", true, "-12", "", 0},
  };
  for (const Case& c : cases) {
    const auto request = CliRequest::tryParse(c.line);
    // Fatal, so a wrong outcome stops the test here before an empty request could be read below.
    ASSERT_EQ(request.has_value(), c.request) << c.line;
    if (!request) continue;
    EXPECT_EQ(request->id, c.id) << c.line;
    EXPECT_EQ(request->method, c.method) << c.line;
    EXPECT_EQ(request->params.size(), c.params) << c.line;
    EXPECT_TRUE(request->params.is_object()) << c.line;
  }
  // Nesting too deep to copy safely is no request.
  const std::string deep = "{\"params\":{\"a\":" + std::string(100'000, '[') + "}}";
  EXPECT_FALSE(CliRequest::tryParse(deep).has_value());
  const std::string fine =
      "{\"params\":{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}}";
  EXPECT_TRUE(CliRequest::tryParse(fine).has_value());
}

TEST(CliRequest, ReadersTakeWhatTheirTypeAllows) {
  const auto request = CliRequest::tryParse(R"({"params":{
    "s":"  padded\u00a0", "blank":"   ", "n":5, "b":true, "nul":null,
    "f":3.9, "nf":-3.9, "t":"12", "hex":" 0x1F ", "neg":"-0x10", "word":"twelve",
    "huge":1e300, "bigtext":"99999999999999999999", "bighex":"0x1ffffffffffffffff",
    "max":9223372036854775807, "over":9223372036854775808, "min":"-9223372036854775808",
    "tb":"true", "list":["  a ", null, "", 5, " "], "notlist":"a"}})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->optionalString("s"), "padded");
  EXPECT_EQ(request->optionalString("blank"), std::nullopt);
  EXPECT_EQ(request->optionalString("nul"), std::nullopt);
  EXPECT_EQ(request->optionalString("missing"), std::nullopt);
  // Numbers and booleans are given as their JSON text, while blank, null and missing values all
  // read as absent.
  EXPECT_EQ(request->optionalString("n"), "5");
  EXPECT_EQ(request->optionalString("b"), "true");

  struct IntCase {
    const char* key;
    std::optional<std::int64_t> value;
  };
  // Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. Text may be decimal or hex
  // with a sign: "0x1F" is 31 and "-0x10" is -16. Values outside 64 bits read as absent and are
  // not clamped: "over" is one more than INT64_MAX.
  const std::vector<IntCase> ints = {
      {"n", 5},
      {"f", 3},
      {"nf", -3},
      {"t", 12},
      {"hex", 31},
      {"neg", -16},
      {"word", std::nullopt},
      {"b", std::nullopt},
      {"nul", std::nullopt},
      {"missing", std::nullopt},
      {"huge", std::nullopt},
      {"bigtext", std::nullopt},
      {"bighex", std::nullopt},
      {"max", INT64_MAX},
      {"over", std::nullopt},
      {"min", INT64_MIN},
      {"blank", std::nullopt},
  };
  for (const IntCase& c : ints) EXPECT_EQ(request->optionalInt(c.key), c.value) << c.key;

  EXPECT_EQ(request->optionalBool("b"), true);
  // Only a JSON boolean counts here; neither the text "true" nor the number 5 is converted.
  EXPECT_EQ(request->optionalBool("tb"), std::nullopt);
  EXPECT_EQ(request->optionalBool("n"), std::nullopt);
  // Entries are trimmed and turned into text, and null or blank ones are left out, so five entries
  // become two. A single string is not wrapped into a list.
  EXPECT_EQ(request->stringList("list"), (Lines{"a", "5"}));
  EXPECT_EQ(request->stringList("notlist"), Lines{});
  // Gives only the number of parameters, so their values do not appear in the text.
  EXPECT_EQ(request->toString(), "CliRequest(id: , method: , 20 param(s))");
}

TEST(CliResponse, WritesCompactLinesInTheirOrder) {
  // Keys keep the order they were given in, "b" before "a". Only the quote is escaped, while "é"
  // and "/" go out as they are. The closing LF is what CliLineAssembler cuts on.
  EXPECT_EQ(CliResponse::ok("7", CliJson{{"b", 1}, {"a", "é/\""}}),
            "{\"id\":\"7\",\"ok\":true,\"data\":{\"b\":1,\"a\":\"é/\\\"\"}}\n");
  // An empty id leaves the key out altogether, which fits a request that could not be parsed and
  // so has no id to echo.
  EXPECT_EQ(CliResponse::failure("", "bad_request", kCliNotJson),
            "{\"ok\":false,\"error\":{\"code\":\"bad_request\",\"message\":\"request is not "
            "JSON\"}}\n");
  // An event is built like an ok reply, with "event" added after the data.
  EXPECT_EQ(CliResponse::event("e", CliJson{{"state", "connected"}}),
            "{\"id\":\"e\",\"ok\":true,\"data\":{\"state\":\"connected\"},\"event\":\"status\"}\n");
  EXPECT_EQ(CliError("not_running", "nothing is connected").what(),
            std::string("CliError(not_running: nothing is connected)"));
}

TEST(CliRecords, WriteTheirKeysInOrderAndOnlyWhenSet) {
  CliStatus status{.state = "failed",
                   .service = "101",
                   .lastError = "timed out",
                   .signedIn = true,
                   .email = "a@b.c"};
  EXPECT_EQ(
      status.toJson().dump(),
      R"({"state":"failed","service":"101","last_error":"timed out","signed_in":true,"email":"a@b.c"})");
  // "state" and "signed_in" are written even when signed_in was not set; the other keys appear
  // only with a value.
  EXPECT_EQ(CliStatus{.state = "disconnected"}.toJson().dump(),
            R"({"state":"disconnected","signed_in":false})");
  CliDevice device{
      .id = 4, .current = true, .platform = "windows", .createdAt = "2026-01-02T03:04:05.000Z"};
  // Unlike the status, a device writes its unset keys too: as null, or as an empty string for
  // last_seen_at.
  EXPECT_EQ(
      device.toJson().dump(),
      R"({"id":4,"current":true,"login_method":null,"platform":"windows","app_version":null,)"
      R"("install":null,"device_name":null,"ip":null,"created_at":"2026-01-02T03:04:05.000Z",)"
      R"("last_seen_at":""})");
  EXPECT_EQ((CliService{.id = "1", .location = "de", .protocols = {"wireguard"}}.toJson().dump()),
            R"({"id":"1","location":"de","protocols":["wireguard"]})");
  // The empty location and protocol list are left out here, just as a false "current" was in the
  // line before.
  EXPECT_EQ((CliService{.id = "1", .current = true}.toJson().dump()),
            R"({"id":"1","current":true})");
  // "available" is written even when false, while the engine that was not set is left out.
  EXPECT_EQ((CliProtocolEntry{.name = "pptp", .title = "PPTP", .reason = "none"}.toJson().dump()),
            R"({"name":"pptp","title":"PPTP","available":false,"reason":"none"})");
  EXPECT_EQ((CliAccount{.signedIn = false, .store = "s"}.toJson().dump()),
            R"({"signed_in":false,"store":"s"})");
}

}  // namespace
}  // namespace tolvan::services
