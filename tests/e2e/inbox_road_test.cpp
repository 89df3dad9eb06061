// The inbox in the real program under Xvfb, in the bed of app_bed.h, reached
// from home's bell: the badge counts ten unread items as "9+", nine as "9"
// and none not at all; the filter chips count a "renewal" notification
// under services and a "promo" one only under all; two quick taps on a hide
// button send one request and the snack bar's undo restores; the hidden view
// comes a page at a time and a restore there reloads page 0; mark-all shows
// its two failures, each reported once as a seen notice, sends one request
// for two presses and marks the delivered reminder read; of two quick taps
// on two entries only the first opens; the support reply, the change of IP and the assistant's
// proposal open their sheets, and the proposal's token reaches the backend as one path segment.
// Clicks come from outside the program; what a step waits for is read from the program's trace and
// the backend's request log; each state is kept as a screenshot.
//
// The announcements, driven by their controls' names: the due popup at home
// with its personal-plan button, the inbox pulled down to load again, an
// announcement's sheet whose call to action is no https link, one whose
// offer's buttons replace its own, and a server notification whose
// announcement lookup outlasts its bound.

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSize>
#include <climits>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

// 40 characters holding "../" and "?": one path segment only when encoded.
const std::string kInboxRoadToken = "tok../en?x0123456789abcdefghijklmnopqrst";

Json inboxRoadNotice(int id, const std::string& title, const std::string& category, int hour,
                     const std::string& payload = "", bool hidden = false) {
  Json n{{"id", id},
         {"service_id", nullptr},
         {"key", "road_" + std::to_string(id)},
         {"title", title},
         {"body", "About " + title + "."},
         {"payload", payload},
         {"category", category},
         {"created_at",
          "2026-12-10T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":00:00Z"}};
  if (hidden) {
    n["hidden"] = true;
    n["read_at"] = "2026-12-10T23:00:00Z";
  }
  return n;
}

// Requests of the backend's log by method and path (the query left out).
template <class Log>
size_t requestsIn(const Log& log, const std::string& method, const std::string& path) {
  size_t n = 0;
  for (const auto& entry : log) n += entry["method"] == method && entry["path"] == path;
  return n;
}

class InboxRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "ib7"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    // Nine unread notifications, newest first: the three that open sheets,
    // the renewal, the promo and four plain ones; two hidden read ones.
    Json list = Json::array();
    list.push_back(
        inboxRoadNotice(44, "Support replied", "support", 20, "support_ticket:S1234567"));
    list.push_back(inboxRoadNotice(45, "A new address", "service", 19, "change_ip:101"));
    list.push_back(inboxRoadNotice(46, "Confirm the assistant", "agent", 18,
                                   "agent_confirm:" + kInboxRoadToken));
    list.push_back(inboxRoadNotice(42, "Renewal due", "renewal", 17));
    list.push_back(inboxRoadNotice(43, "Spring promo", "promo", 16));
    for (int id = 47; id <= 50; ++id)
      list.push_back(inboxRoadNotice(id, "Note " + std::to_string(id), "info", id - 40));
    list.push_back(inboxRoadNotice(60, "Old news", "info", 3, "", true));
    list.push_back(inboxRoadNotice(61, "Older news", "info", 2, "", true));
    backend->call("POST", "/_testbed/inbox",
                  {{"notifications", list},
                   {"announcements", Json::array()},
                   {"omit_unread", false},
                   {"hidden_page_size", 1}});
    // The tenth unread item: a tip the reminders delivered a week ago.
    const Json log{{"owner", kOwner},
                   {"items", Json::array({Json{{"id", 41001},
                                               {"category", "onboarding"},
                                               {"title", "A tip for the week"},
                                               {"body", "Pick the nearest location."},
                                               {"payload", "home"},
                                               {"fires_at", "2026-12-01T09:00:00Z"},
                                               {"read_at", nullptr},
                                               {"hidden", false}}})}};
    QFile prefs(program.home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(QByteArray::fromStdString(
        Json{{std::string("qt.reminder_log_v1.owner.") + kOwner, log.dump()}}.dump()));
  }
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    return env;
  }
  // The program's trace after the last mark(): what the step after it
  // waits for, never a line an earlier step left.
  void mark() {
    output += running.readAll();
    mark_ = output.size();
  }
  bool seen(const QByteArray& needle, int limitMs = 60000) {
    return program.waitFor(running, output, mark_, needle, limitMs);
  }
  void expectOutput(const QByteArray& needle) {
    ASSERT_TRUE(seen(needle)) << needle.toStdString() << "\n" << output.mid(mark_).toStdString();
  }
  // Waits for the page's trace of what it shows: the filter, the hidden
  // view and the rows given.
  void expectView(const std::string& filter, bool hidden, const std::string& rows) {
    const QByteArray line = QByteArray::fromStdString("[Inbox] view filter=" + filter +
                                                      " hidden=" + (hidden ? "yes" : "no") +
                                                      " rows=" + rows + " counts=");
    EXPECT_TRUE(seen(line)) << line.toStdString() << "\n" << output.mid(mark_).toStdString();
  }
  void startAtHome() {
    QProcessEnvironment env = display();
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    mark();
    ASSERT_NO_FATAL_FAILURE(expectOutput("[Services] completed"));
  }
  void click(QPoint at) {
    mark();
    ASSERT_TRUE(x.click(at.x(), at.y()));
  }
  // The filter chip of `filter`, by its name in the window.
  void clickChip(const char* filter) {
    const auto chip = ui.waitSettled(QStringLiteral("inbox-chip-") + filter);
    ASSERT_TRUE(chip) << filter;
    click(chip->rect.center());
  }
  // Below the lowest filter chip, however many lines they take: where the list begins.
  int chipsBottom() const {
    int bottom = -1;
    for (const UiItem& item : ui.items())
      if (item.name.startsWith(QLatin1String("inbox-chip-")) &&
          !item.name.startsWith(QLatin1String("inbox-chip-count-")))
        bottom = std::max(bottom, item.rect.bottom());
    return bottom < 0 ? -1 : bottom + 4;
  }

  size_t requests(const std::string& method, const std::string& path) const {
    return requestsIn(backend->log(), method, path);
  }
  size_t hiddenPageRequests(int page) const {
    size_t n = 0;
    const std::string query = "page=" + std::to_string(page);
    for (const auto& entry : backend->log())
      n += entry["path"] == "/inbox/hidden" &&
           entry.value("target", "").find(query) != std::string::npos;
    return n;
  }

  static bool red(QColor c) { return RoadScreen::distance(c, QColor(0xff, 0x52, 0x52)) < 90; }
  // The settings gear: the rightmost light spot of the bar.
  static QPoint gearOf(const QImage& image) {
    const auto light = [&](int px, int py) { return image.pixelColor(px, py).lightness() > 150; };
    int right = -1;
    for (int px = image.width() - 1; px > 250 && right < 0; --px)
      for (int py = 0; py < 90 && right < 0; ++py)
        if (light(px, py) && !red(image.pixelColor(px, py))) right = px;
    if (right < 0) return {};
    long sx = 0, sy = 0, n = 0;
    for (int px = right - 30; px <= right; ++px)
      for (int py = 0; py < 90; ++py)
        if (light(px, py) && !red(image.pixelColor(px, py))) sx += px, sy += py, ++n;
    return n ? QPoint(int(sx / n), int(sy / n)) : QPoint();
  }
  // The bell, left of the gear.
  static QPoint bellOf(const QImage& image) {
    const QPoint gear = gearOf(image);
    return gear.isNull() ? QPoint() : QPoint(gear.x() - 48, gear.y());
  }
  // The columns and rows the bell's badge spans: 0 without a badge. A single
  // digit's badge is a disc, as tall as it is wide; "9+" is a pill, wider.
  static QSize badgeSize(const QImage& image) {
    const QPoint bell = bellOf(image);
    if (bell.isNull()) return {-1, -1};
    int left = INT_MAX, right = -1, rows = 0;
    for (int py = std::max(0, bell.y() - 26); py < bell.y(); ++py) {
      const auto runs = RoadScreen::rowRuns(image, py, bell.x() - 4, bell.x() + 30, red, 1);
      if (runs.empty()) continue;
      ++rows;
      left = std::min(left, runs.front().from);
      right = std::max(right, runs.back().to);
    }
    return rows ? QSize(right - left, rows) : QSize(0, 0);
  }
  static int badgeWidth(const QImage& image) { return badgeSize(image).width(); }
  // The inbox's rows below the filter chips: the top and bottom of each card.
  static std::vector<ScreenRun> cardsOf(const QImage& image, int fromY) {
    return RoadScreen::columnRuns(
        image, 22, fromY, image.height(),
        [](QColor c) { return RoadScreen::distance(c, QColor(0x16, 0x21, 0x3b)) < 12; }, 50);
  }
  // The top edge of the filter chips: found from the selected chip's fill,
  // whose rounded start column 24 crosses symmetrically about its middle.
  static int chipTopOf(const QImage& image) {
    const auto runs = RoadScreen::columnRuns(
        image, 24, 100, 400,
        [](QColor c) { return RoadScreen::distance(c, QColor(0x42, 0x65, 0xe8)) < 16; }, 24);
    return runs.empty() ? -1 : runs.front().centre() - 20;
  }
  // The hide or restore button of the card starting at `top`: the rightmost
  // light glyph of its title row, left of the red unread dot and the border.
  static QPoint rowButtonOf(const QImage& image, int top) {
    const auto groups = RoadScreen::glyphGroups(
        image, top + 16, top + 44, 250, 362,
        [](QColor c) { return c.lightness() > 140 && !red(c); }, 6);
    if (groups.empty()) return {};
    return QPoint(groups.back().centre(), top + 12 + 18);
  }
  // The snack bar's frame: the centre row of its colour in column 20, left
  // of its text.
  static int snackRowOf(const QImage& image) {
    const auto runs = RoadScreen::columnRuns(
        image, 20, image.height() / 2, image.height(),
        [](QColor c) { return RoadScreen::distance(c, QColor(0x2a, 0x32, 0x46)) < 12; }, 30);
    return runs.empty() ? -1 : runs.back().centre();
  }
  // The undo of the snack bar on row `y`: the light group before its close button.
  static QPoint undoOf(const QImage& image, int y) {
    const auto groups = RoadScreen::glyphGroups(
        image, y - 8, y + 8, 30, 380, [](QColor c) { return c.lightness() > 140; }, 14);
    if (groups.size() < 3) return {};
    return QPoint(groups[groups.size() - 2].centre(), y);
  }
  // The first filled run of the primary colour in column `x` below `fromY`.
  static int primaryRunOf(const QImage& image, int x, int fromY) {
    const auto runs = RoadScreen::columnRuns(
        image, x, fromY, image.height(),
        [](QColor c) { return RoadScreen::distance(c, QColor(0x31, 0x5f, 0xeb)) < 60; }, 20);
    return runs.empty() ? -1 : runs.front().centre();
  }
  // Presses (x, y) twice within 80 ms, as a hurried hand does.
  bool doubleTap(QPoint at) {
    return x.run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click",
                             "--repeat", "2", "--delay", "80", "1"});
  }
  // The stored reminder log of the account.
  Json reminderLog() const {
    QFile file(program.home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    const Json stored = Json::parse(file.readAll().toStdString(), nullptr, false);
    const std::string key = std::string("qt.reminder_log_v1.owner.") + kOwner;
    if (!stored.is_object() || !stored.contains(key) || !stored[key].is_string()) return nullptr;
    return Json::parse(stored[key].get<std::string>(), nullptr, false);
  }
  void stop() {
    running.terminate();
    EXPECT_TRUE(running.waitForFinished(20000));
  }

  static constexpr const char* kAllRows =
      "push:44,push:45,push:46,push:42,push:43,push:50,push:49,push:48,push:47,local:41001";
  static constexpr const char* kWithout42 =
      "push:44,push:45,push:46,push:43,push:50,push:49,push:48,push:47,local:41001";
  // 60 restored from the hidden view, 42 still hidden.
  static constexpr const char* kWith60 =
      "push:44,push:45,push:46,push:43,push:50,push:49,push:48,push:47,push:60,local:41001";
  XServer x;
  UiMap ui;
  RoadScreen screen{x, TOLVAN_ARTEFACT_DIR "/inbox"};
  QProcess running;
  QByteArray output;
  qsizetype mark_ = 0;
};

TEST_F(InboxRoad, TheBellOpensTheInboxWhoseFiltersHidingPagesAndMarkAllReachTheBackend) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  // Nine notifications and the delivered reminder: "9+" (the reminder alone
  // may show "1" first).
  const QImage home = screen.shotWhen("bell_9_plus", [](const QImage& i) {
    const QSize badge = badgeSize(i);
    return badge.width() > badge.height() + 2;
  });
  const int tenWide = badgeWidth(home);
  const QPoint bell = bellOf(home);
  ASSERT_FALSE(bell.isNull());
  click(bell);
  ASSERT_NO_FATAL_FAILURE(expectOutput(QByteArray("[Inbox] view filter=all hidden=no rows=") +
                                       kAllRows +
                                       " counts=all:10 news:0 services:1 payment:0 tips:1"));
  ASSERT_TRUE(ui.waitSettled("inbox-chip-tips")) << "the last chip";
  const QImage inbox = screen.shotWhen("inbox_list", [&](const QImage& i) {
    return chipTopOf(i) > 0 && chipsBottom() > 0 && cardsOf(i, chipsBottom()).size() >= 4;
  });
  const int chipTop = chipTopOf(inbox);
  ASSERT_GT(chipTop, 0) << "no selected chip";
  const int listTop = chipsBottom();
  // Every chip lies whole inside the window, none cut off at the right.
  for (const char* filter : {"all", "news", "services", "payment", "tips"}) {
    const auto chip = ui.find(QStringLiteral("inbox-chip-") + filter);
    ASSERT_TRUE(chip) << filter;
    EXPECT_GE(chip->rect.left(), 0) << filter;
    EXPECT_LE(chip->rect.right(), inbox.width()) << filter << " runs off the window";
  }

  // The renewal counts under services; the promo only under all.
  clickChip("services");
  expectView("services", false, "push:42");
  screen.shotWhenStill("inbox_filter_services");
  clickChip("news");
  expectView("news", false, "");
  screen.shotWhenStill("inbox_empty_news");
  clickChip("all");
  expectView("all", false, kAllRows);

  // Two quick taps on the renewal's hide button, its request held meanwhile:
  // one request; the undo restores.
  const QImage listed = screen.shotWhenStill("inbox_before_hide");
  const auto cards = cardsOf(listed, listTop);
  ASSERT_GE(cards.size(), 4u);
  const QPoint hide = rowButtonOf(listed, cards[3].from);
  ASSERT_FALSE(hide.isNull()) << "no hide button on the fourth row";
  backend->fault({{"route", "POST /inbox/{kind}/{id}/{action}"},
                  {"mode", "stall"},
                  {"delay_ms", 1500},
                  {"times", 1}});
  mark();
  ASSERT_TRUE(doubleTap(hide));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[Inbox] snack inbox_hidden"));
  expectView("all", false, kWithout42);
  const QImage snack = screen.shotWhen("inbox_hidden_snack", [](const QImage& i) {
    return snackRowOf(i) > 0 && !undoOf(i, snackRowOf(i)).isNull();
  });
  EXPECT_EQ(requests("POST", "/inbox/push/42/hide"), 1u);
  const QPoint undo = undoOf(snack, snackRowOf(snack));
  ASSERT_FALSE(undo.isNull()) << "no undo on the snack bar";
  click(undo);
  expectView("all", false, kAllRows);
  EXPECT_EQ(requests("POST", "/inbox/push/42/restore"), 1u);

  // Hidden once more, then home: nine unread give "9".
  const QImage again = screen.shotWhenStill("inbox_restored");
  const auto cardsAgain = cardsOf(again, listTop);
  ASSERT_GE(cardsAgain.size(), 4u);
  click(rowButtonOf(again, cardsAgain[3].from));
  expectView("all", false, kWithout42);
  EXPECT_EQ(requests("POST", "/inbox/push/42/hide"), 2u);
  click({36, 36});  // back
  const QImage nine = screen.shotWhen("bell_9", [&](const QImage& i) {
    const int w = badgeWidth(i);
    return w > 0 && w < tenWide;
  });
  EXPECT_LT(badgeWidth(nine), tenWide) << "the badge reads 9, narrower than 9+";

  // The hidden view a page at a time; a restore there reloads page 0. It
  // has no mark-all button, so its toggle and chips sit higher.
  click(bell);
  expectView("all", false, kWithout42);
  screen.shotWhenStill("inbox_again");
  click({50, chipTop - 30});  // the hidden-list toggle
  expectView("all", true, "push:42");
  EXPECT_EQ(hiddenPageRequests(0), 1u);
  const QImage hiddenView = screen.shotWhenStill("inbox_hidden_view");
  const int hiddenChipTop = chipTopOf(hiddenView);
  ASSERT_GT(hiddenChipTop, 0);
  const int hiddenListTop = chipsBottom();
  ASSERT_GT(hiddenListTop, hiddenChipTop);
  click({50, hiddenListTop + 10 + 20});  // "inbox_load_more"
  expectView("all", true, "push:42,push:60");
  EXPECT_EQ(hiddenPageRequests(1), 1u);
  const QImage more = screen.shotWhenStill("inbox_hidden_more");
  const auto hiddenCards = cardsOf(more, hiddenListTop + 50);
  ASSERT_GE(hiddenCards.size(), 2u);
  const QPoint restore = rowButtonOf(more, hiddenCards[1].from);
  ASSERT_FALSE(restore.isNull());
  click(restore);
  ASSERT_TRUE(test::waitUntil([&] { return hiddenPageRequests(0) == 2; }))
      << "a restore with more pages loads page 0 again";
  EXPECT_EQ(requests("POST", "/inbox/push/60/restore"), 1u);
  screen.shotWhenStill("inbox_hidden_restored");
  click({50, hiddenChipTop - 30});  // back to the visible list
  expectView("all", false, kWith60);

  // Mark-all: the request fails, then the refresh after it; each has its snack bar.
  const QImage visible = screen.shotWhenStill("inbox_visible_again");
  const int markAll = primaryRunOf(visible, 40, 62);
  ASSERT_GT(markAll, 0) << "no mark-all button";
  ASSERT_LT(markAll, chipTop);
  backend->fault({{"route", "POST /inbox/read-all"}, {"mode", "status"}, {"status", 500}});
  click({200, markAll});
  ASSERT_NO_FATAL_FAILURE(expectOutput("[Inbox] snack notification_mark_all_failed"));
  screen.shotWhen("mark_all_failed", [](const QImage& i) { return snackRowOf(i) > 0; });
  ASSERT_NO_FATAL_FAILURE(expectOutput("[Notice] seen reason=notification_mark_all_failed"));
  // The error dismisses itself; the next one then stands alone.
  screen.shotWhen("mark_all_failed_gone", [](const QImage& i) { return snackRowOf(i) < 0; });
  backend->fault({{"route", "GET /notifications"}, {"mode", "status"}, {"status", 500}});
  click({200, markAll});
  ASSERT_NO_FATAL_FAILURE(expectOutput("[Inbox] snack notification_mark_all_refresh_failed"));
  screen.shotWhen("mark_all_refresh_failed", [](const QImage& i) { return snackRowOf(i) > 0; });
  ASSERT_NO_FATAL_FAILURE(
      expectOutput("[Notice] seen reason=notification_mark_all_refresh_failed"));
  // Two presses while the request is held: one request, and the delivered reminder is read.
  const size_t before = requests("POST", "/inbox/read-all");
  backend->fault(
      {{"route", "POST /inbox/read-all"}, {"mode", "stall"}, {"delay_ms", 1500}, {"times", 1}});
  mark();
  ASSERT_TRUE(doubleTap({200, markAll}));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[Inbox] mark-all success"));
  EXPECT_EQ(requests("POST", "/inbox/read-all"), before + 1);
  ASSERT_NO_FATAL_FAILURE(expectOutput(QByteArray("[Inbox] view filter=all hidden=no rows=") +
                                       kWith60 +
                                       " counts=all:0 news:0 services:0 payment:0 tips:0"));
  // The delivered reminder is read; any the scheduler has planned for later
  // (it replans a few seconds after the start) stay unread.
  ASSERT_TRUE(test::waitUntil([&] {
    const Json log = reminderLog();
    if (!log.is_object() || !log["items"].is_array()) return false;
    for (const auto& item : log["items"])
      if (item["id"] == 41001) return item["read_at"].is_string();
    return false;
  })) << reminderLog().dump();
  for (const auto& item : reminderLog()["items"]) {
    if (item["id"] == 41001) continue;
    EXPECT_TRUE(item["read_at"].is_null()) << item.dump();
    EXPECT_GT(QDateTime::fromString(QString::fromStdString(item["fires_at"].get<std::string>()),
                                    Qt::ISODateWithMs),
              QDateTime::currentDateTimeUtc())
        << item.dump();
  }
  click({36, 36});  // back
  const QImage none = screen.shotWhen(
      "bell_0", [](const QImage& i) { return !bellOf(i).isNull() && badgeWidth(i) == 0; });
  EXPECT_EQ(badgeWidth(none), 0) << "nothing unread, no badge";

  // Each error snack bar reported itself once, seen in the window, as an
  // error of the page.
  for (const char* reason :
       {"notification_mark_all_failed", "notification_mark_all_refresh_failed"}) {
    const QByteArray seenLine = QByteArray("[Notice] seen reason=") + reason +
                                " screen=AnnouncementsPage presentation=snackbar ok=false";
    EXPECT_EQ(output.count(seenLine), 1) << seenLine.toStdString();
  }
  stop();
}

TEST_F(InboxRoad, OpenedEntriesShowTheirSheetsAndOnlyTheFirstOfTwoQuickTapsOpens) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  const QImage home =
      screen.shotWhen("open_home", [](const QImage& i) { return badgeWidth(i) > 0; });
  click(bellOf(home));
  expectView("all", false, kAllRows);
  ASSERT_TRUE(ui.waitSettled("inbox-chip-tips")) << "the last chip";
  const QImage inbox = screen.shotWhen("open_inbox", [&](const QImage& i) {
    return chipTopOf(i) > 0 && chipsBottom() > 0 && cardsOf(i, chipsBottom()).size() >= 4;
  });
  const auto cards = cardsOf(inbox, chipsBottom());
  ASSERT_GE(cards.size(), 3u);

  // The support reply, then at once the change of IP: only the first opens.
  // Its read is held, so that the second tap lands while it opens.
  backend->fault({{"route", "POST /notifications/{id}/read"},
                  {"mode", "stall"},
                  {"delay_ms", 1500},
                  {"times", 1}});
  mark();
  ASSERT_TRUE(x.run("xdotool",
                    {"mousemove", "200", QString::number(cards[0].centre()), "click", "1", "sleep",
                     "0.1", "mousemove", "200", QString::number(cards[1].centre()), "click", "1"}));
  ASSERT_NO_FATAL_FAILURE(expectOutput("[NOTICE] sheet shown title=Support replied"));
  screen.shotWhenStill("sheet_support_reply");
  EXPECT_EQ(requests("POST", "/notifications/44/read"), 1u);
  EXPECT_EQ(requests("POST", "/notifications/45/read"), 0u) << "the second tap opened nothing";
  EXPECT_EQ(output.mid(mark_).count("[Inbox] open "), 1) << output.mid(mark_).toStdString();
  click({200, 40});  // outside the sheet: it closes
  screen.shotWhenStill("sheet_support_closed");

  click({200, cards[1].centre()});
  ASSERT_NO_FATAL_FAILURE(expectOutput("[NOTICE] sheet shown title=A new address"));
  screen.shotWhenStill("sheet_change_ip");
  EXPECT_EQ(requests("POST", "/notifications/45/read"), 1u);
  click({200, 40});
  screen.shotWhenStill("sheet_change_ip_closed");

  // The assistant's proposal: confirmed by its token, which arrives whole.
  click({200, cards[2].centre()});
  ASSERT_NO_FATAL_FAILURE(expectOutput("[NOTICE] sheet shown title=Confirm the assistant"));
  // The sheet fades in: its button is read once the map holds its end state.
  const auto button = ui.waitSettled("notice-action-agent-confirm");
  ASSERT_TRUE(button) << "the sheet has no confirm button";
  const QImage sheet = screen.shotWhenStill("sheet_agent_confirm");
  const int confirm = primaryRunOf(sheet, button->rect.left() + 24, button->rect.top() - 1);
  EXPECT_NEAR(confirm, button->rect.center().y(), 4) << "the confirm button is not drawn filled";
  click(button->rect.center());
  ASSERT_NO_FATAL_FAILURE(expectOutput("[NOTICE] sheet shown title=Proposal confirmed"));
  screen.shotWhenStill("sheet_agent_confirmed");
  const Json confirmed = backend->call("GET", "/_testbed/inbox")["confirmed"];
  EXPECT_EQ(confirmed, Json::array({Json{{"token", kInboxRoadToken}}})) << confirmed.dump();

  // Three entries read: back home the bell counts seven, a single digit in
  // place of "9+", without a restart.
  click({200, 40});
  screen.shotWhenStill("sheet_agent_closed");
  click({36, 36});  // back
  const QImage read = screen.shotWhen("bell_after_reads", [](const QImage& i) {
    const QSize badge = badgeSize(i);
    return badge.width() > 0 && badge.width() <= badge.height() + 2;
  });
  const QSize badge = badgeSize(read);
  EXPECT_GT(badge.width(), 0) << "the badge went away";
  EXPECT_LE(badge.width(), badge.height() + 2) << "the badge still reads 9+";
  stop();
}

class InboxAnnouncementRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "ia7"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    const auto announcement = [](int id, const std::string& slug, const std::string& title,
                                 int hour, const std::string& label, const std::string& url) {
      return Json{{"id", id},
                  {"slug", slug},
                  {"kind", "promo"},
                  {"title", title},
                  {"body", "About " + title + "."},
                  {"published_at", "2026-12-10T" + std::to_string(hour) + ":00:00Z"},
                  {"cta_label", label},
                  {"cta_url", url},
                  {"popup", false}};
    };
    Json due = announcement(71, "personal-week", "Personal plan week", 21, "Read more",
                            "https://tolvan.example/week?alt=%20TriAL%20");
    due["popup"] = true;
    backend->call(
        "POST", "/_testbed/inbox",
        {{"notifications",
          Json::array({inboxRoadNotice(80, "Fresh news", "news", 12, "announcement:ghost-news")})},
         {"announcements",
          Json::array({due,
                       announcement(72, "spring-sale", "Spring sale", 20, "See plans (2.99 EUR)",
                                    "http://plans.example/spring"),
                       announcement(73, "first-hour-trial-web", "An hour on us", 19, "Try it",
                                    "https://tolvan.example/try")})},
         {"omit_unread", false},
         {"hidden_page_size", 20}});
  }
  size_t requests(const std::string& method, const std::string& path) const {
    return requestsIn(backend->log(), method, path);
  }
  // The program's trace from now on: what the next step waits for.
  void mark() {
    output += running.readAll();
    mark_ = output.size();
  }
  bool traced(const QByteArray& needle, int limitMs = 60000) {
    const bool found = QTest::qWaitFor(
        [&] {
          output += running.readAll();
          return output.indexOf(needle, mark_) >= 0 || running.state() != QProcess::Running;
        },
        limitMs);
    return found && output.indexOf(needle, mark_) >= 0;
  }
  std::string since() const { return output.mid(mark_).toStdString(); }
  // A shot once `item`'s part of the screen holds still: the home page
  // behind a dialog keeps moving.
  QImage shotStillIn(const std::string& name, const std::optional<UiItem>& item) {
    EXPECT_TRUE(item.has_value()) << shown();
    const QRect rect = item ? item->rect : QRect();
    QImage last;
    return screen.shotWhen(name, [&](const QImage& image) {
      const QImage part = image.copy(rect);
      const bool still = part == last;
      last = part;
      return still;
    });
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/inbox_announcements";
  RoadScreen screen{x, kShots};
  qsizetype mark_ = 0;
};

TEST_F(InboxAnnouncementRoad, PopupSheetsAndTheirButtonsDoWhatTheAnnouncementAsks) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // The due popup, with the personal plan beside its own link: pressing it
  // reports the click, marks the announcement read and opens the plans.
  const auto alt = ui.waitSettled("announcement-alt-personal");
  ASSERT_TRUE(alt) << shown();
  ASSERT_TRUE(ui.find("announcementPopupMain")) << shown();
  shotStillIn("announcement_popup", ui.find("announcementPopupCard"));
  ASSERT_NO_FATAL_FAILURE(click(alt));
  ASSERT_TRUE(test::waitUntil([&] {
    return requests("POST", "/announcements/71/clicked") == 1 &&
           requests("POST", "/announcements/71/read") == 1;
  })) << backend->log().dump();
  ASSERT_TRUE(ui.waitGone("announcementPopup")) << shown();
  EXPECT_EQ(requests("POST", "/announcements/71/dismissed"), 0u);
  ASSERT_TRUE(ui.waitSettled("subscriptionPage")) << "the plans did not open";
  screen.shotWhenStill("announcement_alt_plans");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("subscription-back")));
  // The order's route may have opened the location picker beneath it.
  for (int page = 0; page < 3 && ui.waitSettled("navigatorRoute") && !ui.find("announcementBell");
       ++page)
    ASSERT_NO_FATAL_FAILURE(click(ui.find("pageBack")));

  // The bell opens the inbox; pulling the list down loads it again.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("announcementBell")));
  const auto spring = ui.waitSettled("inbox-row-announcement:72");
  ASSERT_TRUE(spring) << shown();
  ASSERT_TRUE(test::waitUntil([&] { return requests("GET", "/notifications") >= 2; }));
  const size_t loaded = requests("GET", "/notifications");
  const QPoint from = spring->rect.center();
  QStringList drag{"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown",
                   "1"};
  for (int step = 1; step <= 12; ++step)
    drag << "mousemove" << QString::number(from.x()) << QString::number(from.y() + 20 * step)
         << "sleep"
         << "0.02";
  drag << "mouseup"
       << "1";
  ASSERT_TRUE(x.run("xdotool", drag));
  ASSERT_TRUE(test::waitUntil([&] { return requests("GET", "/notifications") > loaded; }))
      << "pulled down, the inbox did not load again";
  ASSERT_TRUE(ui.waitSettled("inbox-row-announcement:72"));
  screen.shotWhenStill("inbox_pulled");

  // A call to action that is no https link reports its click and only
  // closes the sheet.
  mark();
  ASSERT_NO_FATAL_FAILURE(click(ui.find("inbox-row-announcement:72")));
  const auto cta = ui.waitSettled("announcement-cta");
  ASSERT_TRUE(cta) << shown();
  ASSERT_TRUE(traced("[NOTICE] sheet shown title=Spring sale")) << since();
  screen.shotWhenStill("announcement_sheet");
  ASSERT_NO_FATAL_FAILURE(click(cta));
  ASSERT_TRUE(test::waitUntil([&] { return requests("POST", "/announcements/72/clicked") == 1; }));
  ASSERT_TRUE(ui.waitGone("noticeSheet")) << shown();
  EXPECT_TRUE(ui.waitSettled("inbox-row-announcement:72")) << "the inbox stays";
  EXPECT_EQ(requests("POST", "/announcements/72/read"), 1u);

  // An announcement with a notice offer shows the offer's buttons instead
  // of its own call to action.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("inbox-row-announcement:73")));
  ASSERT_TRUE(ui.waitSettled("notice-action-trial")) << shown();
  EXPECT_FALSE(ui.find("announcement-cta")) << shown();
  screen.shotWhenStill("announcement_sheet_offer");
  ASSERT_NO_FATAL_FAILURE(click(ui.find("noticeSheetClose")));
  ASSERT_TRUE(ui.waitGone("noticeSheet")) << shown();

  // A server notification about an announcement the feed lacks: the lookup's
  // refresh is held far past its 4 s bound, so the network snack bar shows,
  // then the notification's own text.
  ASSERT_TRUE(ui.waitSettled("inbox-row-push:80"));
  backend->fault(
      {{"route", "GET /announcements"}, {"mode", "stall"}, {"delay_ms", 30000}, {"times", 1}});
  mark();
  QElapsedTimer lookup;
  lookup.start();
  ASSERT_NO_FATAL_FAILURE(click(ui.find("inbox-row-push:80")));
  ASSERT_TRUE(traced("[Inbox] snack business_error_network")) << since();
  ASSERT_TRUE(traced("[NOTICE] sheet shown title=Fresh news")) << since();
  EXPECT_LT(lookup.elapsed(), 25000) << "the lookup waited for the stalled refresh";
  ASSERT_TRUE(ui.waitSettled("noticeSheetClose"));
  screen.shotWhenStill("announcement_lookup_failed");
  ASSERT_NO_FATAL_FAILURE(click(ui.find("noticeSheetClose")));
  ASSERT_TRUE(ui.waitGone("noticeSheet")) << shown();
}

}  // namespace
}  // namespace tolvan::test
