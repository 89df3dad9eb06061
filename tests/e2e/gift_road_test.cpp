// The gift road in the real program under Xvfb, in the bed of app_bed.h:
// the home page's gift button opens the gifts hub, which lists a gift the
// account bought and the testbed paid, an unpaid one whose delete and a
// monthly one whose cancel each ask in their own dialog and keep the gift
// on their keep buttons; the hub's buy button opens the form
// (its preview beside it only from a 900 px window), whose pay button hands
// the checkout's https address to the browser, and once the testbed pays,
// the next poll shows the ready page: its QR sheet, the code copied to the
// clipboard and its e-mail delivery at a chosen time. A second launch with
// the first gift's link opens its card, which the buyer claims for
// themselves in a location, and "to my VPNs" goes home. Each state is kept
// as a screenshot once the screen settles.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class GiftRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "gf4"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    ASSERT_NO_FATAL_FAILURE(installOpener());
  }
  // The display, and an `xdg-open` that writes down the address it is given
  // instead of starting a browser.
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    env.insert("PATH", tools.path() + ":" + qEnvironmentVariable("PATH"));
    // East of UTC, so that a delivery time's zone shows in what is sent.
    env.insert("TZ", kZone);
    // The map probe in front of the real app library: dialogs are clicked by name.
    EXPECT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    return env;
  }
  void installOpener() {
    QFile opener(tools.filePath("xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened().toUtf8() + "\"\n");
    opener.close();
    openToTheWindow(opener);
  }
  QString opened() const { return tools.filePath("opened.txt"); }
  QString openedText() const {
    QFile file(opened());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  // The centre of the topmost (or bottommost) band of the gift pages'
  // primary blue in the column `x`: a filled button.
  static QPoint primaryButton(const QImage& image, int x, bool lowest) {
    return band(image, x, lowest, [](const QColor& c) {
      return std::abs(c.red() - 0x42) < 12 && std::abs(c.green() - 0x65) < 12 &&
             std::abs(c.blue() - 0xE8) < 12;
    });
  }
  // The confirmation dialog's bright blue button (a gradient), left of its label.
  static QPoint dialogButton(const QImage& image) {
    return band(image, image.width() / 2 - 120, false,
                [](const QColor& c) { return c.blue() > 200 && c.red() < 120; });
  }
  static QPoint band(const QImage& image, int x, bool lowest,
                     const std::function<bool(const QColor&)>& colour) {
    const auto blue = [&](int y) { return colour(image.pixelColor(x, y)); };
    QPoint found;
    for (int y = 0; y < image.height();) {
      if (!blue(y)) {
        ++y;
        continue;
      }
      const int top = y;
      while (y < image.height() && blue(y)) ++y;
      if (y - top >= 30) {
        found = QPoint(x, (top + y) / 2);
        if (!lowest) return found;
      }
    }
    return found;
  }
  void expectOutput(QProcess& running, QByteArray& output, const QByteArray& needle,
                    int limitMs = 60000) const {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs)) << needle.toStdString() << "\n"
                                                                   << output.toStdString();
  }
  void resize(int width) {
    ASSERT_TRUE(x.resizeWindow(kTitle, width, window.height()));
    window.setWidth(width);
  }
  // A step's screen, once the probe's map has held still through two looks
  // with `item` shown: no slide, scroll, dialog or step change under way,
  // every named item in its place (the pixels' left edge alone sees a page
  // slide in, not a dialog closing or a step's controls arriving). Then two
  // shots in a row the same, for the frame to be drawn; the card's mascot
  // floats, so that comparison leaves out its column.
  QImage shotWhenSettled(const std::string& name, const QString& item) const {
    EXPECT_TRUE(ui.waitSettled(item).has_value()) << name;
    return screen.shotWhenStill(name, RoadScreen::columnsBefore(60), 300);
  }
  static bool near(const QColor& c, QRgb want, int tolerance = 10) {
    return std::abs(c.red() - qRed(want)) <= tolerance &&
           std::abs(c.green() - qGreen(want)) <= tolerance &&
           std::abs(c.blue() - qBlue(want)) <= tolerance;
  }
  // The centre of the first (top to bottom) filled circle of that colour
  // and diameter: its top row wide enough, then its top at that row's
  // middle (its icon breaks the rows further down).
  static QPoint circle(const QImage& image, QRgb colour, int diameter) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width();) {
        if (!near(image.pixelColor(x, y), colour)) {
          ++x;
          continue;
        }
        const int left = x;
        while (x < image.width() && near(image.pixelColor(x, y), colour)) ++x;
        if (x - left < diameter * 2 / 3) continue;
        const int cx = (left + x) / 2;
        int top = y;
        while (top > 0 && near(image.pixelColor(cx, top - 1), colour)) --top;
        return QPoint(cx, top + diameter / 2);
      }
    return {};
  }
  // A point near the left end of the first filled button at least `width`
  // px wide in the gift pages' primary blue (left of its label), or none.
  static QPoint wideButton(const QImage& image, int width) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width();) {
        if (!near(image.pixelColor(x, y), kPrimary)) {
          ++x;
          continue;
        }
        const int left = x;
        while (x < image.width() && near(image.pixelColor(x, y), kPrimary)) ++x;
        if (x - left < width) continue;
        // A focused field's outline is as blue, but thin.
        const QPoint found = primaryButton(image, left + 4, false);
        if (!found.isNull() && found.y() > y) return found;
      }
    return {};
  }
  // The centre of the pixels of one text colour (a link-like label), when
  // there are at least `least` of them.
  static QPoint textOf(const QImage& image, QRgb colour, int least = 40) {
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (near(image.pixelColor(x, y), colour, 12)) sx += x, sy += y, ++n;
    return n >= least ? QPoint(int(sx / n), int(sy / n)) : QPoint();
  }
  // Pixels of a card's colours (bright and saturated, unlike the page, its
  // texts and fields) in the columns [from, to).
  static int cardPixels(const QImage& image, int from, int to) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = from; x < std::min(to, image.width()); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.value() > 90 && c.hsvSaturation() > 90) ++n;
      }
    return n;
  }
  // What zbarimg reads off a screenshot, empty when no code is in it.
  static QString qrText(const QString& path) {
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", path});
    zbar.waitForFinished(20000);
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
  }
  static int lightness(const QImage& image, int x, int y) {
    return image.pixelColor(x, y).lightness();
  }
  // The home bar's rightmost button (settings): the centre of the light
  // pixels near the right end of the bar.
  static QPoint settingsButton(const QImage& image) {
    int right = -1;
    for (int x = image.width() - 1; x > 250 && right < 0; --x)
      for (int y = 0; y < 90 && right < 0; ++y)
        if (lightness(image, x, y) > 150) right = x;
    if (right < 0) return {};
    long sx = 0, sy = 0, n = 0;
    for (int x = right - 30; x <= right; ++x)
      for (int y = 0; y < 90; ++y)
        if (lightness(image, x, y) > 150) sx += x, sy += y, ++n;
    return n ? QPoint(int(sx / n), int(sy / n)) : QPoint();
  }
  // The names the window shows, for a failure's message.
  std::string shown() const {
    std::string names;
    for (const UiItem& item : ui.items()) names += item.name.toStdString() + " ";
    return names;
  }
  // The named item scrolled into the hub's window (the wheel turned up or
  // down), clicked.
  void clickOnHub(const QString& name, bool up = false) {
    WheelBand band;
    band.up = up;
    const auto item = wheelTo(ui, x, name, "gifts-page", band);
    ASSERT_TRUE(item.has_value()) << name.toStdString() << "; shown: " << shown();
    ASSERT_TRUE(x.click(item->rect.center().x(), item->rect.center().y()));
  }
  // The named item of a page further down, wheeled into the window.
  void wheelOnto(const QString& name, const QString& page) {
    ASSERT_TRUE(wheelTo(ui, x, name, page).has_value())
        << name.toStdString() << "; shown: " << shown();
  }
  // A gift the account bought, paid by the testbed's control under `code`:
  // the code as the backend keeps it.
  std::string boughtAndPaidGift(const std::string& code) {
    const Json session = backend->session();
    const std::string bearer = "Bearer " + session["access_token"].get<std::string>();
    const auto created = backend->request("POST", "/gifts",
                                          {{"billing", "once"},
                                           {"term_months", 3},
                                           {"payment_method", "paypal"},
                                           {"recipient_name", "Anna"},
                                           {"sender_name", "Ben"},
                                           {"message", "Enjoy!"},
                                           {"lang", "en"},
                                           {"design", "party"}},
                                          {{"Authorization", bearer}});
    EXPECT_EQ(created.status, 200) << created.body.dump();
    const Json id = created.body["data"]["gift_id"];
    backend->call("POST", "/_testbed/gifts/pay", {{"id", id}, {"code", code}});
    const auto paid = backend->request("GET", "/gifts/" + std::to_string(id.get<std::int64_t>()),
                                       nullptr, {{"Authorization", bearer}});
    return paid.body["data"]["code"].get<std::string>();
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/gift";
  static constexpr const char* kZone = "Etc/GMT-3";
  static constexpr const char* kTitle = "^Tolvan ?VPN$";
  static constexpr QRgb kPrimary = qRgb(0x42, 0x65, 0xE8);
  static constexpr QRgb kDoneTick = qRgb(0x7F, 0xD1, 0xA3);
  // Wide enough for the form's two columns.
  XServer x{QSize(960, 720)};
  QSize window{400, 720};
  // Shots of the program's window at the screen's corner, as large as it is set.
  RoadScreen screen{[this] { return x.grab().copy(QRect(QPoint(0, 0), window)); }, kShots, 30000};
  QTemporaryDir tools;
  UiMap ui;
};

TEST_F(GiftRoad, FromTheHomeGiftButtonThroughBuyingAndHandingOverToRedeemingALink) {
  // The code the link below names, as the backend keeps it.
  const std::string code = boughtAndPaidGift("abcd-efgh-ijkl-mnop");
  ASSERT_EQ(code, "ABCDEFGHIJKLMNOP");
  // An unpaid gift, and a monthly one the testbed paid.
  const std::int64_t unpaid = backend->orderGift();
  const std::int64_t monthly = backend->orderGift("subscription", "stripe_card");
  ASSERT_GT(unpaid, 0);
  ASSERT_GT(monthly, 0);
  backend->call("POST", "/_testbed/gifts/pay", {{"id", monthly}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  // The window opens in the screen's middle; the clicks below count from its corner.
  ASSERT_TRUE(x.moveWindow(kTitle, 0, 0));
  const QImage home =
      screen.shotWhen("home", [](const QImage& i) { return !settingsButton(i).isNull(); });
  // The bar: gift, referral, bell and settings, 48 px apart.
  const QPoint gear = settingsButton(home);
  ASSERT_FALSE(gear.isNull());
  ASSERT_TRUE(x.click(gear.x() - 3 * 48, gear.y()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[GIFT] gifts page shown"));
  EXPECT_TRUE(waitUntil([&] { return logged("/gifts") >= 1; }))
      << "the hub lists the account's gifts";
  // The catalog's read may come after the list's.
  EXPECT_TRUE(waitUntil([&] { return logged("/gifts/catalog") >= 1; }))
      << "the hub reads the catalog";
  EXPECT_TRUE(ui.waitGone("gifts-loading")) << shown();
  const QImage hub = shotWhenSettled("gifts_hub", "gift-hub-buy");
  EXPECT_NE(hub, home);

  // Deleting the unpaid gift asks first; its keep button leaves it listed.
  const size_t deletes = logged("/gifts/" + std::to_string(unpaid));
  ASSERT_NO_FATAL_FAILURE(clickOnHub(QString("gift-row-delete-%1").arg(unpaid)));
  ASSERT_TRUE(ui.waitSettled("gift-delete-keep").has_value()) << shown();
  EXPECT_TRUE(ui.find("gift-delete-confirm")) << shown();
  screen.shot("gift_delete_dialog");
  const auto keep = ui.find("gift-delete-keep");
  ASSERT_TRUE(x.click(keep->rect.center().x(), keep->rect.center().y()));
  ASSERT_TRUE(ui.waitGone("gift-delete-keep")) << shown();
  EXPECT_TRUE(ui.find(QString("gift-row-%1").arg(unpaid))) << "kept: " << shown();
  // The monthly gift's cancel asks in its own dialog, whose keep cancels nothing.
  ASSERT_NO_FATAL_FAILURE(clickOnHub(QString("gift-row-recurring-cancel-%1").arg(monthly)));
  ASSERT_TRUE(ui.waitSettled("gift-recurring-cancel-keep").has_value()) << shown();
  EXPECT_TRUE(ui.find("gift-recurring-cancel-dialog")) << shown();
  screen.shot("gift_recurring_cancel_dialog");
  const auto keepPaying = ui.find("gift-recurring-cancel-keep");
  ASSERT_TRUE(x.click(keepPaying->rect.center().x(), keepPaying->rect.center().y()));
  ASSERT_TRUE(ui.waitGone("gift-recurring-cancel-dialog")) << shown();
  EXPECT_EQ(logged("/gifts/" + std::to_string(unpaid)), deletes) << "nothing was deleted";
  EXPECT_EQ(logged("/gifts/" + std::to_string(monthly) + "/recurring/cancel"), 0u);
  shotWhenSettled("gifts_hub_kept", QString("gift-row-recurring-cancel-%1").arg(monthly));

  // Buy: the form, with its preview beside it only from 900 px.
  ASSERT_NO_FATAL_FAILURE(clickOnHub("gift-hub-buy", true));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[GIFT] purchase page shown"));
  shotWhenSettled("purchase_form", "gift-recipient-name");
  // The columns right of a 560 px form centred in 899 px: empty in one
  // column, the preview's in two.
  constexpr int kRight = 745, kEnd = 890;
  ASSERT_NO_FATAL_FAILURE(resize(900));
  const QImage wide = screen.shotWhen(
      "purchase_form_900", [](const QImage& i) { return cardPixels(i, kRight, kEnd) > 5000; });
  EXPECT_GT(cardPixels(wide, kRight, kEnd), 5000) << "the preview beside the form at 900 px";
  ASSERT_NO_FATAL_FAILURE(resize(899));
  // The page has drawn its new width when the far right is its background.
  const QImage narrow = screen.shotWhen("purchase_form_899", [](const QImage& i) {
    return i.pixelColor(880, 700) == i.pixelColor(20, 700) && cardPixels(i, kRight, kEnd) == 0;
  });
  EXPECT_EQ(cardPixels(narrow, kRight, kEnd), 0) << "no preview beside the form at 899 px";
  ASSERT_NO_FATAL_FAILURE(resize(400));
  // Back in one column: the sections start 16 px from the edge again.
  screen.shotWhen("purchase_form_again",
                  [](const QImage& i) { return i.pixelColor(20, 180) != i.pixelColor(5, 180); });

  // Pay, from the form's end, through the browser.
  ASSERT_NO_FATAL_FAILURE(wheelOnto("gift-pay", "gift-purchase-page"));
  const QImage formEnd = shotWhenSettled("purchase_form_end", "gift-pay");
  const QPoint pay = primaryButton(formEnd, 60, true);
  ASSERT_FALSE(pay.isNull()) << "no pay button at the form's end";
  ASSERT_TRUE(x.click(pay.x(), pay.y()));
  EXPECT_TRUE(waitUntil([&] { return openedText().startsWith("https://"); }))
      << "the checkout address reaches the browser: " << openedText().toStdString();
  shotWhenSettled("purchase_waiting", "gift-waiting");
  // The testbed pays the newest gift; the next poll shows the ready page.
  const Json session = backend->session();
  const std::string bearer = "Bearer " + session["access_token"].get<std::string>();
  const auto listed = backend->request("GET", "/gifts", nullptr, {{"Authorization", bearer}});
  std::int64_t newest = 0;
  for (const Json& gift : listed.body["data"]["gifts"])
    newest = std::max(newest, gift["id"].get<std::int64_t>());
  const Json paid = backend->call("POST", "/_testbed/gifts/pay", {{"id", newest}});
  const QString newCode = QString::fromStdString(paid.value("code", ""));
  ASSERT_EQ(newCode.size(), 16) << paid.dump();
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[GIFT] ready page shown"));
  shotWhenSettled("ready_page", "gift-ready-page");

  // The share grid at the page's end: the QR sheet holds the gift's link.
  // The page's end: the share grid, and the delivery button under it.
  ASSERT_NO_FATAL_FAILURE(wheelOnto("gift-delivery-schedule", "gift-ready-page"));
  const QImage readyEnd = shotWhenSettled("ready_page_end", "gift-share-qr");
  constexpr QRgb kQrTile = qRgb(0xAF, 0x8A, 0xDF), kCopyTile = kPrimary;
  const QPoint qrTile = circle(readyEnd, kQrTile, 48);
  ASSERT_FALSE(qrTile.isNull()) << "no QR tile in the share grid";
  ASSERT_TRUE(x.click(qrTile.x(), qrTile.y()));
  QString read;
  EXPECT_TRUE(waitUntil([&] {
    screen.shot("ready_qr");
    read = qrText(screen.path("ready_qr"));
    return !read.isEmpty();
  })) << "no QR code on the sheet";
  EXPECT_TRUE(read.startsWith("https://") && read.contains(newCode)) << read.toStdString();
  // A press beside the sheet closes it. (Escape goes where the keyboard
  // focus is, and the focus is not the test's to know.)
  ASSERT_TRUE(x.click(5, 5));
  ASSERT_TRUE(waitUntil([&] {
    screen.shot("ready_qr_closed");
    return qrText(screen.path("ready_qr_closed")).isEmpty();
  })) << "the QR sheet stays open";

  // Copying the code (the tile left of the QR one) puts it, in fours, on the clipboard.
  QPoint copyTile;
  for (int cx = qrTile.x() - 30; cx > 0 && copyTile.isNull(); --cx)
    if (near(readyEnd.pixelColor(cx, qrTile.y()), kCopyTile))
      copyTile = QPoint(cx - 20, qrTile.y());
  ASSERT_FALSE(copyTile.isNull()) << "no copy-code tile left of the QR tile";
  ASSERT_TRUE(x.click(copyTile.x(), copyTile.y()));
  const QString fours = newCode.mid(0, 4) + "-" + newCode.mid(4, 4) + "-" + newCode.mid(8, 4) +
                        "-" + newCode.mid(12, 4);
  EXPECT_TRUE(waitUntil([&] { return x.clipboard() == fours; }))
      << "the clipboard holds " << x.clipboard().toStdString();
  shotWhenSettled("ready_code_copied", "gift-share-copy_code");

  // E-mail delivery: an address, the day after today and a later hour on the wheels.
  const QPoint schedule = textOf(readyEnd, qRgb(0x8F, 0xA9, 0xFF));
  ASSERT_FALSE(schedule.isNull()) << "no delivery button";
  ASSERT_TRUE(x.click(schedule.x(), schedule.y()));
  constexpr QRgb kField = qRgb(0x0E, 0x1A, 0x30);
  // The address field opens focused, under the focus ring's tint.
  constexpr QRgb kFocusedField = qRgb(0x1D, 0x2C, 0x49);
  const auto addressFill = [&](const QColor& c) {
    return near(c, kField, 1) || near(c, kFocusedField, 2);
  };
  const auto fieldOf = [&](const QImage& i) { return band(i, 200, false, addressFill); };
  const QImage dialog = screen.shotWhen("delivery_dialog", [&](const QImage& i) {
    return !fieldOf(i).isNull() && !wideButton(i, 100).isNull();
  });
  EXPECT_GT(wideButton(dialog, 100).x(), 200) << "the send button leaves cancel its half";
  const QPoint field = fieldOf(dialog);
  ASSERT_FALSE(field.isNull()) << "no address field";
  ASSERT_TRUE(x.click(field.x(), field.y()));
  ASSERT_TRUE(x.type("anna@example.test"));
  // The chips under the field: "now" (chosen) and the date chip right of it.
  int fieldBottom = field.y();
  while (fieldBottom < dialog.height() && addressFill(dialog.pixelColor(200, fieldBottom)))
    ++fieldBottom;
  const int chipsRow = fieldBottom + 12 + 5;
  QPoint dateChip;
  for (int cx = 0, run = 0; cx < dialog.width() && dateChip.isNull(); ++cx) {
    run = near(dialog.pixelColor(cx, chipsRow), kField, 1) ? run + 1 : 0;
    if (run == 30) dateChip = QPoint(cx, fieldBottom + 12 + 18);
  }
  ASSERT_FALSE(dateChip.isNull()) << "no date chip under the field";
  ASSERT_TRUE(x.click(dateChip.x(), dateChip.y()));
  const QImage datePicker =
      screen.shotWhen("delivery_date", [](const QImage& i) { return !dialogButton(i).isNull(); });
  const QPoint dateOk = dialogButton(datePicker);
  ASSERT_TRUE(x.click(dateOk.x(), dateOk.y()));
  // The time picker: its OK button under the hour and minute wheels. The
  // chosen hour is the brightest text left of the middle; two rows up from
  // 09 is 11.
  screen.shotWhen("delivery_time", [&](const QImage& i) { return i != datePicker; });
  const QImage timePicker =
      screen.shotWhen("delivery_time", [](const QImage& i) { return !dialogButton(i).isNull(); });
  const QPoint timeOk = dialogButton(timePicker);
  ASSERT_FALSE(timeOk.isNull());
  const QRect hours(QPoint(40, std::max(0, timeOk.y() - 300)),
                    QPoint(timePicker.width() / 2 - 9, timeOk.y() - 31));
  long hx = 0, hy = 0, hn = 0;
  for (int y = hours.top(); y <= hours.bottom(); ++y)
    for (int cx = hours.left(); cx <= hours.right(); ++cx)
      if (lightness(timePicker, cx, y) > 230) hx += cx, hy += y, ++hn;
  ASSERT_GT(hn, 10) << "no hour on the wheel";
  ASSERT_TRUE(x.dragUp(int(hx / hn), int(hy / hn), 80));
  // The wheel at rest on another hour: one bright in the middle row again,
  // and the same in two shots. The page's still shots look only at its left
  // edge, and a wheel caught between two hours chooses the nearer.
  const auto restsOnAnHour = [&](const QImage& i) {
    long y = 0, n = 0;
    for (int row = hours.top(); row <= hours.bottom(); ++row)
      for (int cx = hours.left(); cx <= hours.right(); ++cx)
        if (lightness(i, cx, row) > 230) y += row, ++n;
    return n > 10 && std::abs(int(y / n) - int(hy / hn)) <= 2;
  };
  QImage wheel;
  screen.shotWhen("delivery_time_11", [&](const QImage& i) {
    const bool rests = restsOnAnHour(i) && i.copy(hours) == wheel &&
                       wheel != timePicker.copy(hours);
    wheel = i.copy(hours);
    return rests;
  });
  ASSERT_TRUE(x.click(timeOk.x(), timeOk.y()));
  // The delivery dialog again, with the time picker gone. (The dialogs
  // are no items: the map names their controls.)
  ASSERT_TRUE(ui.waitGone("gift-time-hours")) << shown();
  // A flick under load can carry the wheel a row more or less than the drag:
  // the hour sent must be the one the date chip shows, later than 09.
  std::optional<UiItem> chip;
  int hour = -1;
  ASSERT_TRUE(waitUntil(
      [&] {
        chip = ui.find("gift-delivery-dialog-date");
        const QString shownAt = chip ? chip->text.right(5) : QString();
        if (shownAt.size() != 5 || shownAt[2] != ':') return false;
        hour = shownAt.left(2).toInt();
        return true;
      }))
      << (chip ? chip->text.toStdString() : "no date chip");
  EXPECT_GT(hour, 9) << "the drag up left the wheel on " << chip->text.toStdString();
  const QImage chosen = shotWhenSettled("delivery_chosen", "gift-delivery-dialog-ok");
  const QPoint send = wideButton(chosen, 100);
  ASSERT_FALSE(send.isNull()) << "no send button";
  const std::string deliveryPath = "/gifts/" + std::to_string(newest) + "/delivery";
  ASSERT_TRUE(x.click(send.x(), send.y()));
  ASSERT_TRUE(waitUntil([&] { return !backend->lastTo("PUT", deliveryPath).is_null(); }))
      << "no delivery reached the backend";
  const Json delivery =
      Json::parse(backend->lastTo("PUT", deliveryPath)["body"].get<std::string>());
  EXPECT_EQ(delivery["email"], "anna@example.test") << delivery.dump();
  const QTimeZone zone(kZone);
  const QDate tomorrow = QDateTime::currentDateTime().toTimeZone(zone).date().addDays(1);
  const QString sendAt =
      QDateTime(tomorrow, QTime(hour, 0), zone).toUTC().toString("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'");
  EXPECT_EQ(delivery["send_at"], sendAt.toStdString()) << delivery.dump();
  EXPECT_TRUE(ui.waitGone("gift-delivery-dialog-ok")) << shown();
  shotWhenSettled("delivery_saved", "gift-delivery-line");

  // A second launch hands the first gift's link to the first window.
  QProcess second;
  ASSERT_TRUE(program.start(second, ns.host->name(), display(),
                            {QStringLiteral("tolvanvpn://gift/abcd-efgh-ijkl-mnop")}));
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[GIFT] redeem page shown"));
  EXPECT_TRUE(waitUntil([&] { return logged("/gifts/card/" + code) >= 1; }))
      << "the card behind the code is asked for";
  shotWhenSettled("redeem_card", "gift-redeem-page");
  // The card step is laid out as every page, its way back the back arrow.
  expectLaidOut(ui, kShots, "redeem_card_layout", LayoutCheck({}, {"gift-card"}));
  // Claim: the buyer's own gift asks first, then the location, activate, done.
  ASSERT_NO_FATAL_FAILURE(wheelOnto("gift-claim", "gift-redeem-page"));
  const QPoint claim = primaryButton(shotWhenSettled("redeem_card_end", "gift-claim"), 60, true);
  ASSERT_FALSE(claim.isNull()) << "no claim button under the card";
  ASSERT_TRUE(x.click(claim.x(), claim.y()));
  // Its own dialog, with its own cancel beside "for me": the cancel leaves
  // the card as it was, and the claim asks again.
  const size_t lists = logged("/packages/full-list");
  const auto cancel = ui.waitSettled("gift-own-cancel");
  ASSERT_TRUE(cancel.has_value()) << shown();
  EXPECT_TRUE(ui.find("gift-own-confirm")) << shown();
  EXPECT_TRUE(ui.find("gift-own-ok")) << shown();
  screen.shot("redeem_own_gift");
  ASSERT_TRUE(x.click(cancel->rect.center().x(), cancel->rect.center().y()));
  ASSERT_TRUE(ui.waitGone("gift-own-confirm")) << shown();
  shotWhenSettled("redeem_own_gift_cancelled", "gift-claim");
  EXPECT_EQ(logged("/packages/full-list"), lists) << "no location step after the cancel";
  ASSERT_TRUE(x.click(claim.x(), claim.y()));
  const auto forMe = ui.waitSettled("gift-own-ok");
  ASSERT_TRUE(forMe.has_value()) << shown();
  EXPECT_TRUE(ui.find("gift-own-confirm")) << shown();
  ASSERT_TRUE(x.click(forMe->rect.center().x(), forMe->rect.center().y()));
  ASSERT_TRUE(waitUntil([&] { return logged("/packages/full-list") > lists; }))
      << "the location step lists the locations";
  // The change-location page's picker: a tap on the last country row shown
  // chooses it over the preselected first one.
  ASSERT_TRUE(ui.waitSettled("location-list")) << shown();
  std::optional<UiItem> pickedRow;
  for (const UiItem& item : ui.items())
    if (item.name.startsWith("country-")) pickedRow = item;
  ASSERT_TRUE(pickedRow) << "the picker shows no country: " << shown();
  const std::string pickedCountry = pickedRow->name.mid(8).toStdString();
  const auto before = ui.find("selected-country");
  const QString preselected = before ? before->text : QString();
  ASSERT_TRUE(x.click(pickedRow->rect.center().x(), pickedRow->rect.center().y()));
  ASSERT_TRUE(waitUntil([&] {
    const auto selected = ui.find("selected-country");
    return selected && selected->text != preselected;
  })) << "the tap chose no other country: " << shown();
  expectLaidOut(ui, kShots, "redeem_location_layout");
  ASSERT_NO_FATAL_FAILURE(wheelOnto("gift-activate", "gift-redeem-page"));
  const QPoint activate =
      primaryButton(shotWhenSettled("redeem_location", "gift-activate"), 60, true);
  ASSERT_FALSE(activate.isNull()) << "no activate button under the locations";
  ASSERT_TRUE(x.click(activate.x(), activate.y()));
  EXPECT_TRUE(waitUntil([&] { return logged("/gifts/redeem") >= 1; }))
      << "the gift is redeemed on the backend";
  const Json redeemed =
      Json::parse(backend->lastTo("POST", "/gifts/redeem")["body"].get<std::string>());
  EXPECT_EQ(redeemed.value("group_id", Json()).dump(), Json(std::stoi(pickedCountry)).dump())
      << "the gift goes to the picked country: " << redeemed.dump();
  // The done step by its own sign, its large green tick, and by its way
  // home in a map at rest: the activation's step before it holds still too.
  screen.shotWhen("redeem_done", [](const QImage& i) { return !textOf(i, kDoneTick, 60).isNull(); });
  const QImage done = shotWhenSettled("redeem_done", "gift-redeem-to-vpns");
  // "To my VPNs": home again, its bar's settings button at the right end
  // (the pages between have only a title there).
  const QPoint toVpns = primaryButton(done, 60, false);
  ASSERT_FALSE(toVpns.isNull()) << "no way home from the done step";
  ASSERT_TRUE(x.click(toVpns.x(), toVpns.y()));
  const QImage again = screen.shotWhen("home_again", [&](const QImage& i) {
    const QPoint g = settingsButton(i);
    return !g.isNull() && std::abs(g.x() - gear.x()) <= 4;
  });
  EXPECT_LE(std::abs(settingsButton(again).x() - gear.x()), 4) << "home is not shown again";
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000)) << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
