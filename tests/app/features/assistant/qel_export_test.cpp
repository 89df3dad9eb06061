// The assistant's history export against the testbed backend's export
// pages: what the document keeps, its cursor and size limits.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTimer>

#include "app/features/assistant/qel_controller.h"
#include "platform/async/wait.h"
#include "tests/app/features/assistant/qel_backend_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using models::Json;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

Json lines(int count) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i)
    list.push_back({{"id", "h" + std::to_string(i)}, {"role", "user"},
                    {"text", "line " + std::to_string(i)}, {"actions", Json::array()}});
  return list;
}

// Every test starts signed in, with a loaded controller that already offers the export. A test
// then swaps the backend's pages through pages() and reads the outcome through failure() or
// exportHistory().
class QelExport : public QelBackendTest {
 protected:
  void SetUp() override {
    QelBackendTest::SetUp();
    // The history has to be on the account before load() runs, because the offer asserted below
    // depends on what was loaded. A failed assertion here also keeps the test body from running.
    backend_->patchAccount({{"assistant", {{"history", lines(3)}}}});
    ApiBaseOverride::signIn(backend_->session());
    waitFor(controller.load());
    ASSERT_TRUE(controller.historyExportAvailable());
  }

  // The keys are cursors and the values the pages served for them; the empty key holds the first
  // page. The three-line history goes into the same patch, so the account still has a conversation
  // to export.
  void pages(Json byCursor) {
    backend_->patchAccount(
        {{"assistant", {{"history", lines(3)}, {"export_pages", std::move(byCursor)}}}});
  }
  // An empty string means the export succeeded, so one comparison covers both outcomes.
  std::string failure() {
    try {
      waitFor(controller.exportHistory());
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  // The heavy cases do honest work (2001 requests; 20 MB of JSON through an
  // unoptimised build) that outlasts the 30 s any other wait is given on a
  // loaded machine.
  [[nodiscard]] static auto longWaits() {
    // The old deadline is captured by value and put back when the guard leaves scope, also after a
    // failed assertion. A caller that dropped the guard would get the usual deadline back at once,
    // hence nodiscard.
    const std::optional<std::chrono::milliseconds> usual = async::waitDeadline();
    async::setWaitDeadline(std::chrono::minutes(3));
    return qScopeGuard([usual] { async::setWaitDeadline(usual); });
  }
  // A null cursor ends the chain. So does an empty one, which the tests below also use.
  static Json page(Json messages, Json next = nullptr) {
    return {{"messages", std::move(messages)}, {"next_cursor", std::move(next)}};
  }

  QelController controller;
};

TEST_F(QelExport, TheDocumentKeepsOnlyConversationLines) {
  // Of the first page's four entries only m1 survives: m0 has the wrong role, mx has a number for
  // text, and the last is no object. Within m1 the unlisted "secret" field and the "junk" action
  // go too. m2 lacks created_at and actions, which the document fills in as null and an empty
  // array.
  pages({{"",
          page(Json::array({{{"id", "m1"},
                             {"role", "user"},
                             {"text", "hi"},
                             {"created_at", "2026-12-01T10:00:00Z"},
                             {"actions", {{{"action_id", "a"}, {"kind", "order_create"},
                                           {"title", "T"}, {"status", "completed"},
                                           {"secret", "x"}},
                                          "junk"}}},
                            {{"id", "m0"}, {"role", "system"}, {"text", "boot"}},
                            {{"id", "mx"}, {"role", "assistant"}, {"text", 5}},
                            "junk"}),
               "p2")},
         {"p2", page(Json::array({{{"id", "m2"}, {"role", "assistant"}, {"text", "hello"}}}), "")}});
  const std::string text = waitFor(controller.exportHistory());
  const Json expected{
      {"schema", 1},
      {"messages",
       {{{"id", "m1"},
         {"role", "user"},
         {"text", "hi"},
         {"created_at", "2026-12-01T10:00:00Z"},
         {"actions",
          {{{"action_id", "a"}, {"kind", "order_create"}, {"title", "T"}, {"status", "completed"}}}}},
        {{"id", "m2"}, {"role", "assistant"}, {"text", "hello"}, {"created_at", nullptr},
         {"actions", Json::array()}}}}};
  // Comparing text and not parsed values also pins the two-space indent and the key order.
  // Alphabetical keys would put "messages" before "schema".
  EXPECT_EQ(text, expected.dump(2));
  EXPECT_EQ(text.substr(0, 16), "{\n  \"schema\": 1,");
  EXPECT_NE(backend_->lastTo("GET", "/assistant/history/export"), nullptr);
}

TEST_F(QelExport, CursorsAreFollowedAtMost2000Times) {
  // Builds the first page plus `distinct` further ones, c1 onwards, where `last` is the cursor on
  // the final page. chain(3, "c2") runs c1, c2, c3 and then c2 again, a loop that never ends by
  // itself; without `last` the final cursor is empty and the chain stops.
  auto chain = [](int distinct, std::optional<std::string> last) {
    Json byCursor = Json::object();
    byCursor[""] = page(Json::array(), "c1");
    for (int i = 1; i <= distinct; ++i) {
      const std::string next =
          i < distinct ? "c" + std::to_string(i + 1) : last.value_or("");
      byCursor["c" + std::to_string(i)] = page(Json::array(), next);
    }
    return byCursor;
  };
  const auto restore = longWaits();  // 2001 pages are as many requests
  pages(chain(2000, std::nullopt));  // 2001 pages in all
  EXPECT_EQ(failure(), "");
  // One cursor more than the limit. The whole export fails; no shortened document is returned.
  pages(chain(2001, std::nullopt));
  EXPECT_EQ(failure(), "qel_unavailable");
  pages(chain(3, "c2"));  // back to an earlier page
  EXPECT_EQ(failure(), "qel_unavailable");
  // A page whose messages are not a list fails the export, unlike a single odd entry, which is
  // just left out.
  pages({{"", {{"messages", "none"}}}});
  EXPECT_EQ(failure(), "qel_unavailable");
}

TEST_F(QelExport, TheDocumentMayTakeTenMebibytes) {
  const auto restore = longWaits();
  // Three pages, each under the client's answer limit.
  auto line = [](int i, const std::string& text) {
    return Json{{"id", "m" + std::to_string(i)}, {"role", "user"}, {"text", text}};
  };
  // The same document with empty texts, including the null created_at and empty actions the export
  // adds. Its size is the fixed overhead, and each letter put into a text adds exactly one byte,
  // since a, b and c need no escaping.
  Json empty{{"schema", 1}, {"messages", Json::array()}};
  for (int i = 1; i <= 3; ++i) {
    Json m = line(i, "");
    m["created_at"] = nullptr;
    m["actions"] = Json::array();
    empty["messages"].push_back(m);
  }
  const size_t room = QelController::kExportMaxBytes - empty.dump(2).size();
  for (const size_t extra : {size_t(0), size_t(1)}) {
    // The division rounds down, so the last page takes the remainder. With a room of 11 the texts
    // are 3, 3 and 5 long; the extra byte makes the last one 6.
    const size_t third = room / 3;
    pages({{"", page(Json::array({line(1, std::string(third, 'a'))}), "p2")},
           {"p2", page(Json::array({line(2, std::string(third, 'b'))}), "p3")},
           {"p3", page(Json::array({line(3, std::string(room - 2 * third + extra, 'c'))}))}});
    // A document of exactly kExportMaxBytes passes and one byte more is refused, so the limit is
    // inclusive.
    EXPECT_EQ(failure(), extra ? "qel_unavailable" : "") << extra;
  }
}

TEST_F(QelExport, NeedsTheOfferAnIdleControllerAndTheSameAccount) {
  backend_->fault({{"route", "GET /assistant/history/export"}, {"mode", "stall"}, {"delay_ms", 2000}});
  const Json other = backend_->session();
  // The session changes at 200 ms, while the export still waits for the answer stalled for 2000
  // ms. The export must notice the change instead of returning a document fetched for the earlier
  // session.
  QTimer::singleShot(200, [other] { ApiBaseOverride::signIn(other); });
  EXPECT_EQ(failure(), "qel_sign_in");

  controller.reset();
  EXPECT_EQ(failure(), "qel_unavailable");
}

}  // namespace
}  // namespace tolvan::app
