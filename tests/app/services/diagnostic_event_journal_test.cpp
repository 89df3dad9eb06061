// The on-disk event queues: peeking and acknowledging by byte offset, the
// repair of an append cut off inside its line, the size cap, and crashes of
// a writer killed with SIGKILL mid-write.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <nlohmann/json.hpp>
#include <set>

#include <signal.h>

#include "app/services/diagnostic_event_journal.h"
#include "app/services/telemetry_caps.h"

namespace tolvan::services {
namespace {

using Json = nlohmann::ordered_json;

class Journal : public ::testing::Test {
 protected:
  QString path(const char* file) const { return dir.filePath(QString::fromLatin1(file)); }
  void write(const char* file, const QByteArray& bytes) const {
    QFile f(path(file));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  QByteArray read(const char* file) const {
    QFile f(path(file));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static std::string record(const std::string& name, int pad = 0) {
    return Json{
        {"event_id", "id"}, {"name", name}, {"ts", 1}, {"props", {{"p", std::string(pad, 'x')}}}}
        .dump();
  }

  QTemporaryDir dir;
  DiagnosticEventJournal journal = DiagnosticEventJournal::openAt(dir.path());
};

TEST_F(Journal, PeekAcknowledgeAndCompactWalkTheQueueByByteOffsets) {
  EXPECT_TRUE(journal.peek("q").empty());
  write("q.jsonl", "x\n\nyz\n");
  auto first = journal.peek("q", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].line, "x");
  EXPECT_EQ(first[0].endOffset, 2);
  journal.acknowledge("q", 2);
  EXPECT_EQ(read("q.cursor"), "2");
  auto second = journal.peek("q");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].line, "yz");
  EXPECT_EQ(second[0].endOffset, 6);
  EXPECT_EQ(journal.pendingBytes("q"), 4);

  journal.compactIfDrained("q");  // not drained yet
  EXPECT_TRUE(QFile::exists(path("q.jsonl")));
  journal.acknowledge("q", 6);
  EXPECT_TRUE(journal.peek("q").empty());
  journal.compactIfDrained("q");
  EXPECT_FALSE(QFile::exists(path("q.jsonl")));
  EXPECT_FALSE(QFile::exists(path("q.cursor")));
}

TEST_F(Journal, UnreadableOrStaleCursorsReadFromTheStart) {
  write("q.jsonl", "{\"a\":1}\n{\"b\":2}\n");
  for (const char* cursor : {"", "abc", "-3", "999"}) {
    write("q.cursor", cursor);
    const auto events = journal.peek("q");
    ASSERT_EQ(events.size(), 2u) << cursor;
    EXPECT_EQ(events[0].line, "{\"a\":1}");
  }
  write("q.cursor", "999");
  EXPECT_EQ(journal.pendingBytes("q"), 16);  // a cursor past the end counts the whole file
}

TEST_F(Journal, QueueNamesAreCheckedByEveryOperation) {
  journal.append("account_42", "{}");
  for (const std::string bad : {"a b", "a/b", "a.b", "", "../x"}) {
    EXPECT_THROW(journal.append(bad, "{}"), std::invalid_argument) << bad;
    EXPECT_THROW(journal.peek(bad), std::invalid_argument) << bad;
    EXPECT_THROW(journal.acknowledge(bad, 0), std::invalid_argument) << bad;
    EXPECT_THROW(journal.pendingBytes(bad), std::invalid_argument) << bad;
    try {
      journal.compactIfDrained(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid diagnostic queue");
    }
  }
}

TEST_F(Journal, InvalidJsonIsRefusedBeforeAnythingIsWritten) {
  EXPECT_ANY_THROW(journal.append("q", "{\"a\":"));
  EXPECT_ANY_THROW(journal.append("q", "not json"));
  EXPECT_FALSE(QFile::exists(path("q.jsonl")));
}

TEST_F(Journal, AnAppendCutOffInsideItsLineIsRepairedByTheNext) {
  DiagnosticEventJournal::now = [] { return std::int64_t(1234); };
  struct Case {
    const char* name;
    QByteArray before;
    std::vector<std::string> lines;  // what peek then returns, a recovery record as "RECOVERED n"
  };
  const std::vector<Case> cases = {
      {"complete tail", "{\"a\":1}", {"{\"a\":1}", "{\"new\":1}"}},
      {"torn tail", "{\"x\":0}\n{\"a\":", {"{\"x\":0}", "RECOVERED 5", "{\"new\":1}"}},
      {"torn only line", "{\"a", {"RECOVERED 3", "{\"new\":1}"}},
      {"torn UTF-8",
       QByteArray("{\"x\":0}\n{\"a\":\"\xc3"),
       {"{\"x\":0}", "RECOVERED 7", "{\"new\":1}"}},
  };
  for (const Case& c : cases) {
    write("q.jsonl", c.before);
    QFile::remove(path("q.cursor"));
    journal.append("q", "{\"new\":1}");
    const auto events = journal.peek("q");
    ASSERT_EQ(events.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      const std::string& want = c.lines[i];
      if (want.rfind("RECOVERED ", 0) == 0) {
        const Json r = Json::parse(events[i].line);
        EXPECT_EQ(r["name"], "diagnostic_storage_failed") << c.name;
        EXPECT_EQ(r["ts"], 1234) << c.name;
        EXPECT_EQ(r["props"]["reason"], "interrupted_append_recovered") << c.name;
        EXPECT_EQ(r["props"]["discarded_bytes"], std::stoi(want.substr(10))) << c.name;
        EXPECT_EQ(r["props"]["occurrence_count"], 1) << c.name;
        EXPECT_EQ(r["props"]["ok"], false) << c.name;
      } else {
        EXPECT_EQ(events[i].line, want) << c.name;
      }
    }
  }
  DiagnosticEventJournal::now = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

TEST_F(Journal, ARepairWithoutALineFeedInItsWindowPutsTheRecordOnALineOfItsOwn) {
  // A torn line longer than the 1 MiB the repair looks back: the cut lands
  // inside it, and the record must not be glued to what stays before.
  QByteArray torn = "{\"x\":0}\n{\"big\":\"";
  torn += QByteArray(DiagnosticEventJournal::kRepairWindow + 100, 'a');
  write("q.jsonl", torn);
  journal.append("q", "{\"new\":1}");
  const auto events = journal.peek("q");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].line, "{\"x\":0}");
  EXPECT_FALSE(Json::accept(events[1].line));  // the kept start of the torn line, alone
  const Json r = Json::parse(events[2].line);
  EXPECT_EQ(r["props"]["reason"], "interrupted_append_recovered");
  EXPECT_EQ(r["props"]["discarded_bytes"], DiagnosticEventJournal::kRepairWindow);
  EXPECT_EQ(events[3].line, "{\"new\":1}");
}

TEST_F(Journal, TrimDropsTheOldestDroppableLinesDownTo32MiB) {
  // 40 MiB of limited events with a key event among the oldest and two
  // unreadable lines: the key event stays, unreadable lines go first in order.
  const std::string limited = record("ui_interaction", 4000);
  QByteArray content;
  content += "already delivered\n";
  const qint64 cursor = content.size();
  content += QByteArray::fromStdString(record("ui_interaction", 10)) + "\n";
  content += QByteArray::fromStdString(record("app_open")) + "\n";
  content += "\xff\xfe not UTF-8\n";
  content += "{not json\n";
  const qint64 lines = 40 * 1024 * 1024 / qint64(limited.size() + 1);
  for (qint64 i = 0; i < lines; ++i) content += QByteArray::fromStdString(limited) + "\n";
  write("q.jsonl", content);
  write("q.cursor", QByteArray::number(cursor));

  const TrimResult trimmed = journal.trimOldest("q", &TelemetryCaps::isKeyEvent);
  EXPECT_GT(trimmed.count, 0);
  EXPECT_EQ(read("q.cursor"), "0");
  const qint64 left = QFile(path("q.jsonl")).size();
  EXPECT_LE(left, DiagnosticEventJournal::kTrimTarget);
  EXPECT_GT(left, DiagnosticEventJournal::kTrimTarget - qint64(limited.size()) - 2);
  EXPECT_EQ(left, qint64(content.size()) - cursor - trimmed.bytes);
  const auto head = journal.peek("q", 2);
  ASSERT_EQ(head.size(), 2u);
  EXPECT_EQ(Json::parse(head[0].line)["name"], "app_open");
  EXPECT_FALSE(QFile::exists(path("q.jsonl.trim")));

  // Every line kept: nothing is discarded, whatever the size.
  EXPECT_EQ(journal.trimOldest("q", [](const std::string&) { return true; }).count, 0);
}

TEST_F(Journal, TrimLeavesAQueueAtOrBelow32MiBAlone) {
  write("q.jsonl", QByteArray::fromStdString(record("ui_interaction")) + "\n");
  const TrimResult none = journal.trimOldest("q", &TelemetryCaps::isKeyEvent);
  EXPECT_EQ(none.count, 0);
  EXPECT_FALSE(QFile::exists(path("q.cursor")));
}

// A writer killed with SIGKILL at random moments, then run again: every
// line it reported as appended is there once, and every line is readable or
// a recovery record stands in place of the torn one.
TEST_F(Journal, AWriterKilledMidWriteLosesNothingItReported) {
  std::set<std::string> reported;
  int recovered = 0;
  for (int round = 0; round < 6; ++round) {
    QProcess writer;
    writer.start(QStringLiteral(JOURNAL_WRITER), {QStringLiteral("journal"), dir.path()});
    ASSERT_TRUE(writer.waitForStarted(10000));
    // Let it write a random number of lines, then kill it wherever it is.
    const int lines = 1 + QRandomGenerator::global()->bounded(6);
    QByteArray out;
    while (out.count('\n') < lines && writer.state() == QProcess::Running) {
      writer.waitForReadyRead(20000);
      out += writer.readAllStandardOutput();
    }
    QThread::usleep(QRandomGenerator::global()->bounded(4000));
    ::kill(pid_t(writer.processId()), SIGKILL);
    writer.waitForFinished(10000);
    out += writer.readAllStandardOutput();
    for (const QByteArray& id : out.split('\n'))
      if (!id.isEmpty()) reported.insert(id.toStdString());
  }
  journal.append("crash", "{\"event_id\":\"last\"}");  // repairs a torn tail, if any

  std::map<std::string, int> seen;
  for (const JournalEvent& e : journal.peek("crash", 1 << 20)) {
    ASSERT_TRUE(e.valid);
    const Json r = Json::parse(e.line);
    if (r.value("name", "") == "diagnostic_storage_failed") {
      ++recovered;
      continue;
    }
    ++seen[r["event_id"].get<std::string>()];
  }
  for (const std::string& id : reported) EXPECT_EQ(seen[id], 1) << id;
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_LE(recovered, 6);
}

}  // namespace
}  // namespace tolvan::services
