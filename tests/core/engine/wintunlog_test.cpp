/*
 * Checks the tee that passes log text on to a writer and, while a capture runs, also records it
 * for a summary. The tests feed a Tee in front of a Sink, or the process-wide one from Install(),
 * then compare the summary Capture returns with what went through. Forwarded text stays as
 * written, while the summary is trimmed, limited and joined with "; ".
 */
#include "core/wintunlog/tee.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tun/tun.h"

namespace orvix::wintunlog {
namespace {

// True when `text` is exactly these lines, each after a "YYYY/MM/DD HH:MM:SS "
// stamp, and each ended by a line feed when `newlines`.
bool stampedLines(const std::string& text, const std::vector<std::string>& lines, bool newlines) {
  static const std::string shape = "dddd/dd/dd dd:dd:dd ";
  size_t at = 0;
  for (const std::string& line : lines) {
    // at never passes the end, as each match before it was complete, so the subtraction cannot
    // wrap.
    if (text.size() - at < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      const char c = text[at + i];
      if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    at += shape.size();
    const std::string expected = newlines ? line + "\n" : line;
    if (text.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
  }
  return at == text.size();
}

class Sink : public log::Writer {
 public:
  log::WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return {bytes.size(), Error()};
  }
  std::string taken() {
    std::lock_guard lock(mu);
    // Empties the text too, so each call gives only what came since the last one.
    return std::exchange(text, {});
  }
  std::mutex mu;
  std::string text;
};

TEST(TeeTest, KeepsTheLastSixLinesOfACapture) {
  auto sink = std::make_shared<Sink>();
  Tee tee(sink);
  tee.Write("before the capture\n");
  auto [summary, error] = tee.Capture([&] {
    for (int i = 0; i < 10; ++i) {
      tee.Write("line " + std::to_string(i) + "\n");
    }
    // White space alone is forwarded but makes no summary line, so the last six of the ten are
    // still 4 to 9.
    tee.Write(" \t\r\n");
    return Error::New("failed");
  });
  EXPECT_EQ(summary, "line 4; line 5; line 6; line 7; line 8; line 9");
  EXPECT_EQ(error.message(), "failed");
  const std::string forwarded = sink->taken();
  EXPECT_EQ(forwarded.substr(0, 19), "before the capture\n");
  EXPECT_NE(forwarded.find("line 9\n \t\r\n"), std::string::npos) << "forwarded untrimmed";

  auto [empty, none] = tee.Capture([] { return Error(); });
  EXPECT_EQ(empty, "");
  EXPECT_FALSE(none);
  tee.Write("after\n");
  auto [later, ignored] = tee.Capture([] { return Error(); });
  EXPECT_EQ(later, "") << "lines outside a capture never appear";
}

TEST(TeeTest, Summaries) {
  // The carriage return and the line feed each become a space, hence two between the words.
  EXPECT_EQ(summarize({"word\r\nsecond"}), "word  second");
  EXPECT_EQ(summarize({"a\xff"
                       "b"}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(summarize({}), "");

  std::string long300(300, 'x');
  // Only the last 160 bytes of a long summary are kept.
  EXPECT_EQ(summarize({long300}), std::string(160, 'x'));
  // The 160th byte from the end is the second byte of "é": it is dropped.
  std::string cut = std::string(139, 'x') + "\xC3\xA9" + std::string(159, 'y');
  // The last 160 bytes begin at index 140, while é takes 139 and 140.
  ASSERT_EQ(cut.size(), 300u);
  EXPECT_EQ(summarize({cut}), std::string(159, 'y'));
}

TEST(TeeTest, TimestampedWritesAreRecordedBare) {
  auto sink = std::make_shared<Sink>();
  Tee tee(sink);
  auto [summary, error] = tee.Capture([&] {
    // The timestamp argument shows up in neither text.
    tee.WriteWithTimestamp("driver says no", 12345);
    return Error();
  });
  EXPECT_EQ(summary, "driver says no");
  EXPECT_EQ(sink->taken(), "driver says no");
}

TEST(TeeTest, InstalledInFrontOfTheProcessLogger) {
  Tee& tee = Install();
  EXPECT_EQ(&tee, &Install());
  EXPECT_EQ(log::Logger::Process().Output().get(), static_cast<log::Writer*>(&tee));
  // The two messages come back joined by "; " with a single stamp at the front, so the check below
  // takes them as one line.
  auto [summary, error] = tee.Capture([] {
    log::Print("ORVIX feature grant expired");
    tolvan::tun::log(tolvan::tun::LogLevel::Error, "TUNSETIFF: Device or resource busy");
    return Error();
  });
  // The logger's line has its date and time; the driver's message comes bare.
  EXPECT_TRUE(stampedLines(summary, {"ORVIX feature grant expired; "
                                      "TUNSETIFF: Device or resource busy"},
                           false))
      << summary;
}

TEST(LoggerTest, OneLinePerMessage) {
  auto sink = std::make_shared<Sink>();
  log::Logger logger(sink);
  logger.Print("first");
  // A line feed already there is not doubled.
  logger.Print("second\n");
  EXPECT_TRUE(stampedLines(sink->taken(), {"first", "second"}, true)) << sink->taken();
}

}  // namespace
}  // namespace orvix::wintunlog
