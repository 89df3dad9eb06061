/*
 * Checks the text the journal gives back and the JSON that quality::Reply builds from a source.
 * The journal gets march7 as its clock, so each line's stamp is known in advance. FakeSource plays
 * the source, with plain members that a test changes between calls to see which parts of the reply
 * are left out, clamped or cut.
 */
#include "core/journal/journal.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/quality/quality_reply.h"

namespace orvix {
namespace {

// 7 March 2026, 18:05:09 local time.
std::chrono::system_clock::time_point march7() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 are March 2026.
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 18;
  t.tm_min = 5;
  t.tm_sec = 9;
  // Lets mktime work out whether summer time applies, so that the hour stays 18.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(Journal, FormatsKeepsTheLastLinesAndClears) {
  Journal journal(400, march7);
  EXPECT_EQ(journal.Text(), "");
  journal.Record("engine started");
  EXPECT_EQ(journal.Text(), "03-07 18:05:09 engine started");
  // 400 more lines make 401 records, one above the limit, so "engine started" falls out. The 400
  // lines left have 399 line feeds between them and none at the end.
  for (int i = 2; i <= 401; ++i) {
    journal.Record("line " + std::to_string(i));
  }
  std::string text = journal.Text();
  EXPECT_TRUE(text.starts_with("03-07 18:05:09 line 2\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("03-07 18:05:09 line 401"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 399);
  journal.Clear();
  EXPECT_EQ(journal.Text(), "");
}

TEST(Journal, InvalidUtf8RunsBecomeOneReplacement) {
  Journal journal(3, march7);
  // The literals are split because b is a hex digit and would join the escape before it.
  journal.Record(
      "a\xFF\xFE"
      "b \xC3\xA9 \xE2\x82");
  EXPECT_EQ(journal.Text(),
            "03-07 18:05:09 a\xEF\xBF\xBD"
            "b \xC3\xA9 \xEF\xBF\xBD");
}

struct FakeSource : quality::Source {
  int carriers = 2;
  std::string stages, lastError, metrics;
  std::int64_t drops = 1;
  int Carriers() const override { return carriers; }
  std::string ConnectStages() const override { return stages; }
  std::string LastError() const override { return lastError; }
  std::int64_t LinkDrops() const override { return drops; }
  std::string Metrics() const override { return metrics; }
};

TEST(QualityReply, MembersLimitsAndClamps) {
  EXPECT_EQ(quality::Reply(nullptr), R"({"live":false})");
  FakeSource source;
  EXPECT_EQ(quality::Reply(&source), R"({"live":true,"link_drops":1,"carriers":2})");

  source.metrics = R"({"rx":1})";
  source.stages = "[]";
  source.lastError = "ORVIX_NATIVE_PACKET_WRITE";
  // Out of range on purpose: -3 drops are reported as 0 and 5000 carriers as 1024.
  source.drops = -3;
  source.carriers = 5000;
  EXPECT_EQ(quality::Reply(&source),
            R"({"live":true,"metrics":"{\"rx\":1}","stages":"[]","link_drops":0,"carriers":1024,)"
            R"("last_error":"ORVIX_NATIVE_PACKET_WRITE"})");
  source.carriers = -1;
  EXPECT_NE(quality::Reply(&source).find(R"("carriers":0)"), std::string::npos);

  source = FakeSource();
  EXPECT_EQ(quality::Reply(&source, "17-3"),
            R"({"live":true,"link_drops":1,"carriers":2,"tunnel_generation":"17-3"})");
  EXPECT_NE(quality::Generation(1), quality::Generation(2));
}

TEST(QualityReply, SizeBoundsOfMetricsStagesAndError) {
  FakeSource source;
  source.metrics = std::string(quality::MaxMetricsChars, 'm');
  source.stages = std::string(quality::MaxStagesChars + 1, 's');
  EXPECT_NE(quality::Reply(&source).find("\"metrics\""), std::string::npos);
  EXPECT_EQ(quality::Reply(&source).find("\"stages\""), std::string::npos);
  // One character past the limit drops the member whole, where last_error is cut instead.
  source.metrics.push_back('m');
  EXPECT_EQ(quality::Reply(&source).find("\"metrics\""), std::string::npos);

  // The 160-byte cut splits "é": its first byte is written as \ufffd.
  source.lastError = std::string(159, 'e') + "\xC3\xA9tail";
  std::string reply = quality::Reply(&source);
  EXPECT_NE(reply.find(R"("last_error":")" + std::string(159, 'e') + R"(\ufffd"})"),
            std::string::npos)
      << reply.substr(reply.size() - 30);
}

}  // namespace
}  // namespace orvix
