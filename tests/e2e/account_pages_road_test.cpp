// The account's pages in the real program under Xvfb, in the bed of
// app_bed.h: a share link of a second launch opens the accept page in the
// first window and the invitation is accepted; a referral link of a second
// launch is kept and attached by the next home load; the free link opens the
// free page; the settings open the e-mail
// change, whose mailed code changes the address, and a change whose new
// tokens are refused asks to sign in again, where another account is
// refused; a provider account's re-sign-in in the stand-in browser refuses
// another account and goes on for its own; a login approval without number
// matching is approved by the code typed from the other device; the settings
// delete the account and home is signed out; the settings open the
// notification settings, whose permission button finds the desktop's
// notification server once it answers, whose changes reach the backend and
// whose test notice reaches that server; the company's strip and reply reach the
// inbox, its invitations are joined and declined on the accounts page, and
// a switch moves the check mark to the other saved account. Clicks and
// typing come from outside the program; each state is kept as a screenshot.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/ui_road.h"
#include "tests/e2e/x_server.h"
#include "tests/platform/sys/private_bus.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

const char* kShareToken = "Tok_en-0123456789abcdefghijklmnopq";

class AccountPagesRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "ap5"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    // The account confirmations' fixed base: the backend under "/api".
    const QString path = program.folder.filePath("data/deployment.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Json deployment = Json::parse(file.readAll().toStdString());
    file.close();
    deployment["primary_api_base"] = backend->base().toStdString() + "/api";
    deployment["primary_api_host"] = kNode;
    QFile::remove(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(deployment.dump()));
  }
  // The program's environment: this display, and the map probe in front of
  // the real app library, so that the settings rows are clicked by name.
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    EXPECT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    return env;
  }
  void expectOutput(QProcess& running, QByteArray& output, const QByteArray& needle,
                    int limitMs = 60000) const {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs)) << needle.toStdString() << "\n"
                                                                   << output.toStdString();
  }
  static int lightness(const QImage& image, int x, int y) {
    return image.pixelColor(x, y).lightness();
  }
  // The centres of the runs of at least `least` rows, from `fromY` down, in
  // column `x` that differ from the page's background: a form's fields,
  // cards and filled buttons.
  static std::vector<int> pills(const QImage& image, int x, int fromY, int least = 40) {
    const QColor background = image.pixelColor(5, image.height() - 5);
    std::vector<int> centres;
    int start = -1;
    for (int y = fromY; y <= image.height(); ++y) {
      const bool differs = y < image.height() && distance(image.pixelColor(x, y), background) > 12;
      if (differs && start < 0) start = y;
      if (!differs && start >= 0) {
        if (y - start >= least) centres.push_back((start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }
  // The centres of the text lines between `fromY` and `toY`: runs of rows
  // with a light pixel between x 24 and 376.
  static std::vector<int> textLines(const QImage& image, int fromY, int toY) {
    std::vector<int> centres;
    int start = -1;
    for (int y = fromY; y <= toY && y <= image.height(); ++y) {
      bool light = false;
      for (int x = 24; x < 376 && y < image.height() && !light; ++x)
        light = lightness(image, x, y) > 120;
      if (light && start < 0) start = y;
      if (!light && start >= 0) {
        if (y - start >= 6) centres.push_back((start + y) / 2);
        start = -1;
      }
    }
    return centres;
  }
  static int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  }
  // The first row from `fromY` whose centre column has `colour`.
  static int rowOf(const QImage& image, QColor colour, int fromY, int x = 200) {
    for (int y = fromY; y < image.height(); ++y)
      if (distance(image.pixelColor(x, y), colour) < 40) return y;
    return -1;
  }
  // The rightmost button of the home bar (settings): the centre of the light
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
  // Home, then settings: the program must be on the home page.
  void openSettings(QProcess& running, QByteArray& output) {
    const auto gear = ui.waitSettled("homeSettingsButton");
    ASSERT_TRUE(gear.has_value());
    screen.shot("home");
    ASSERT_NO_FATAL_FAILURE(
        clickUntil(running, output, "homeSettingsButton", "[settings] page shown"));
  }
  // Clicks the settled control `control` while it shows until the program
  // logs `needle`: a late answer moves the page's rows under a click. Only a
  // line logged after the call counts: a page opened a second time logs the
  // same line as its first opening did.
  void clickUntil(QProcess& running, QByteArray& output, const QString& control,
                  const QByteArray& needle) {
    output += running.readAll();
    const qsizetype from = output.size();
    const auto settled = [&] {
      return ui.find(control) ? ui.waitSettled(control) : std::optional<UiItem>();
    };
    if (test::clickUntil(x, settled,
                         [&] { return program.waitFor(running, output, from, needle, 15000); }))
      return;
    ASSERT_TRUE(program.waitFor(running, output, from, needle, 60000))
        << needle.toStdString() << "\n"
        << output.mid(from).toStdString();
  }
  // The rows of the updater's blue icon square on the settings page, {-1, -1}
  // when it is not drawn.
  static std::pair<int, int> updateRow(const QImage& image) {
    const QColor blue(0x59, 0x7c, 0xff);
    int top = -1, bottom = -1;
    // Both edges of the square at once: the gift entry's round, shaded icon
    // above it is never this flat blue across.
    for (int y = 60; y < image.height(); ++y)
      for (int x = 10; x < 80; ++x)
        if (distance(image.pixelColor(x, y), blue) < 12 &&
            distance(image.pixelColor(x + 20, y), blue) < 12) {
          if (top < 0) top = y;
          bottom = y;
          break;
        }
    return {top, bottom};
  }
  // The settings hub's row `row`, wheeled into the window from wherever it
  // is, clicked until the program logs `needle`; the screen before the click
  // is kept under `name`. The turns have a time limit, not a count: the last
  // row shows only after ten of the page's eleven turns, and a look that
  // lags a turn on a loaded machine left a count no room.
  void clickSettingsRow(QProcess& running, QByteArray& output, const std::string& name,
                        const QString& row, const QByteArray& needle) {
    const std::optional<UiItem> item = wheelTo(ui, x, row, "settingsPage");
    ASSERT_TRUE(item.has_value()) << "no " << row.toStdString() << " on the settings page";
    screen.shot(name);
    ASSERT_NO_FATAL_FAILURE(clickUntil(running, output, row, needle));
  }
  // The named control once the page has settled on it, clicked; its screen is
  // kept under `name` when one is given.
  void clickNamed(const QString& control, const std::string& name = {}) {
    const auto item = ui.waitSettled(control);
    ASSERT_TRUE(item.has_value());
    if (!name.empty()) screen.shot(name);
    ASSERT_TRUE(x.click(item->rect.center().x(), item->rect.center().y()));
  }
  // The names the window shows, for a failure's message.
  std::string shown() const {
    std::string names;
    for (const UiItem& item : ui.items()) names += item.name.toStdString() + " ";
    return names;
  }
  // Types `text` into the named field.
  void typeInto(const QString& field, const QString& text) {
    ASSERT_NO_FATAL_FAILURE(clickNamed(field));
    ASSERT_TRUE(x.type(text));
  }
  // Pixels of `region` lighter than the page's muted texts: the full-strength labels.
  static int brightPixels(const QImage& image, const QRect& region) {
    int n = 0;
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x)
        if (lightness(image, x, y) > 200) ++n;
    return n;
  }
  // The notification page's test-notice button, a flat one: the first text
  // line under the last card (quiet hours).
  static int testButton(const QImage& image) {
    const auto cards = pills(image, 200, 80);
    if (cards.empty()) return -1;
    const QColor background = image.pixelColor(5, image.height() - 5);
    int bottom = cards.back();
    while (bottom < image.height() && distance(image.pixelColor(200, bottom), background) > 12)
      ++bottom;
    const auto lines = textLines(image, bottom + 2, image.height() - 1);
    return lines.empty() ? -1 : lines.front();
  }
  // The stored preferences of the program's data folder (empty while unreadable).
  Json preferences() const {
    QFile file(program.home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    if (!file.open(QIODevice::ReadOnly)) return Json::object();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
  }
  Json preference(const std::string& key) const {
    const Json stored = preferences();
    return stored.is_object() ? stored.value("qt." + key, Json()) : Json();
  }
  // The rightmost column with a light pixel between rows `fromY` and `toY`.
  static int inkRight(const QImage& image, int fromY, int toY) {
    for (int x = image.width() - 1; x >= 0; --x)
      for (int y = fromY; y <= toY && y < image.height(); ++y)
        if (lightness(image, x, y) > 120) return x;
    return -1;
  }
  // The logged requests to `path`.
  std::vector<Json> requests(const std::string& path) const {
    std::vector<Json> found;
    for (const auto& entry : backend->log())
      if (entry["path"] == path) found.push_back(entry);
    return found;
  }
  // A second launch of the program with `link`, which hands it to the first.
  void launchWith(const QString& link) {
    QProcess second;
    ASSERT_TRUE(program.start(second, ns.host->name(), display(), {link}));
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  }
  // The owner named by the bearer token of a logged request ("" without one).
  static std::string bearerOwner(const Json& entry) {
    const auto headers = entry.find("headers");
    if (headers == entry.end() || !headers->contains("authorization")) return {};
    const QList<QByteArray> parts =
        QByteArray::fromStdString((*headers)["authorization"].get<std::string>()).split('.');
    if (parts.size() < 2) return {};
    const Json claims =
        Json::parse(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding).toStdString(),
                    nullptr, false);
    return claims.is_object() ? claims.value("client_id", std::string()) : std::string();
  }
  // How many logged requests carried a token of `owner`.
  size_t requestsOf(const std::string& owner) const {
    size_t n = 0;
    for (const auto& entry : backend->log()) n += bearerOwner(entry) == owner;
    return n;
  }
  std::vector<std::string> mailedCodes() const {
    std::vector<std::string> codes;
    for (const auto& m : backend->call("GET", "/_testbed/mailbox")) codes.push_back(m["code"]);
    return codes;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/account_pages";
  XServer x;
  RoadScreen screen{x, kShots, 30000};
  UiMap ui;
};

TEST_F(AccountPagesRoad, AShareLinkOfASecondLaunchOpensTheAcceptPageAndIsAccepted) {
  backend->patchAccount(
      {{"answers",
        {{"shares/preview",
          {{"scope", "account"},
           {"owner_email_masked", "o***@example.test"},
           {"services", {{{"id", "7"}, {"location", "Oslo"}, {"protocols", {"orvix"}}}}}}},
         {"shares/claim", {{"share_id", 9}, {"scope", "account"}, {"service_ids", {"7"}}}}}}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  const size_t servicesRead = logged("/services/active");

  QProcess second;
  ASSERT_TRUE(
      program.start(second, ns.host->name(), display(), {QString("tolvanvpn://s/") + kShareToken}));
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ACCEPT SHARE] body preview"));
  EXPECT_FALSE(output.contains(kShareToken)) << "the invitation token is never logged";
  // The accept button: the last filled row of the preview.
  // The page, not home behind it (whose own controls also give two rows):
  // the owner's avatar, a bright blue disc, sits where home is dark navy.
  const QImage page = screen.shotWhen("accept_preview", [](const QImage& i) {
    const QColor avatar = i.pixelColor(178, 103);
    return avatar.value() > 150 && avatar.hsvSaturation() > 100 && pills(i, 330, 80).size() >= 2;
  });
  const auto rows = pills(page, 330, 80);
  ASSERT_GE(rows.size(), 2u);
  output.clear();
  ASSERT_TRUE(x.click(200, rows.back()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[ACCEPT SHARE] accepted"));
  screen.shot("accept_accepted");
  EXPECT_EQ(logged("/shares/claim"), 1u);
  // The services are read again, and the page closes onto home.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[LINKS] accept-share page closed"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  EXPECT_GT(logged("/services/active"), servicesRead);
  screen.shotWhen("accept_back_home", [](const QImage& i) { return !settingsButton(i).isNull(); });
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// A referral link of a second launch is kept while the account is signed in
// and home is already shown; the next home load, after a restart, attaches
// it once with the account's token.
TEST_F(AccountPagesRoad, AReferralLinkOfASecondLaunchIsKeptAndTheNextHomeLoadAttachesIt) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(launchWith("tolvanvpn://r/ab-cd-ef"));
  // The code, then its source, each saved in turn.
  ASSERT_TRUE(test::waitUntil([&] {
    return preference("referral_pending_code") == "ABCDEF" &&
           preference("referral_pending_source") == "link";
  })) << preferences().dump()
      << "\n"
      << output.toStdString();
  running.terminate();
  ASSERT_TRUE(running.waitForFinished(20000));
  EXPECT_TRUE(requests("/referral/attach").empty()) << "home had loaded before the link came";

  QProcess again;
  QByteArray againOutput;
  ASSERT_TRUE(program.start(again, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(again, againOutput, "[Services] completed"));
  // Marked once the backend answered.
  ASSERT_TRUE(test::waitUntil([&] { return preference("referral_attached_once") == true; }))
      << preferences().dump() << "\n"
      << againOutput.toStdString();
  EXPECT_TRUE(preference("referral_pending_code").is_null()) << preferences().dump();
  // Counted once the program has ended, so that a late second attach shows too.
  again.terminate();
  EXPECT_TRUE(again.waitForFinished(20000));
  const auto attaches = requests("/referral/attach");
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0]["method"], "POST");
  const Json body = Json::parse(attaches[0]["body"].get<std::string>(), nullptr, false);
  EXPECT_EQ(body.value("code", ""), "ABCDEF") << body.dump();
  EXPECT_EQ(body.value("source", ""), "link") << body.dump();
  EXPECT_FALSE(body.contains("install_id")) << body.dump();
  // The account's own token, as its services were read with.
  const auto reads = requests("/services/active");
  ASSERT_FALSE(reads.empty());
  const std::string bearer = reads.back()["headers"].value("authorization", "");
  EXPECT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  EXPECT_EQ(attaches[0]["headers"].value("authorization", ""), bearer);
}

// The free link of a second launch opens the free page over home.
TEST_F(AccountPagesRoad, AFreeLinkOfASecondLaunchOpensTheFreePage) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  screen.shotWhen("free_link_home", [](const QImage& i) { return !settingsButton(i).isNull(); });
  ASSERT_NO_FATAL_FAILURE(launchWith("tolvanvpn://free"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[CHECKOUT] FREE VPN opened (from free_link)"));
  // The page, not home: no home bar (the settings button), the page's one
  // title line at the top, and its cards under it.
  const QImage page = screen.shotWhen("free_link_page", [](const QImage& i) {
    return settingsButton(i).isNull() && textLines(i, 12, 44).size() == 1 &&
           !textLines(i, 80, 300).empty();
  });
  EXPECT_TRUE(settingsButton(page).isNull());
  EXPECT_EQ(textLines(page, 12, 44).size(), 1u);
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

TEST_F(AccountPagesRoad, TheSettingsOpenTheEmailChangeAndTheMailedCodeChangesTheAddress) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(openSettings(running, output));
  ASSERT_NO_FATAL_FAILURE(clickSettingsRow(running, output, "settings", "settings-email-change",
                                           "[EMAIL CHANGE] step form"));
  // The form: the current address, the new address, the password, the button.
  ASSERT_TRUE(ui.waitSettled("email-change-current").has_value());
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-new", "renamed@example.test"));
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-password", "wrong-pass"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-get-code", "email_typed"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[EMAIL CHANGE] error email_change_err_invalid_password"));
  ASSERT_TRUE(ui.waitSettled("email-change-error").has_value());
  screen.shot("email_wrong_password");
  // The password field was cleared; the right one sends the code.
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-password", "testbed-pass"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-get-code"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[EMAIL CHANGE] step code"));
  const auto codes = mailedCodes();
  ASSERT_EQ(codes.size(), 1u);
  // The code step: the card, the code field, the confirm button.
  ASSERT_TRUE(ui.waitSettled("email-change-code-sent").has_value());
  screen.shot("email_code_sent");
  ASSERT_NO_FATAL_FAILURE(
      typeInto("email-change-code", codes[0] == "000000" ? "111111" : "000000"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-confirm"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[EMAIL CHANGE] error email_change_err_invalid_code"));
  ASSERT_TRUE(ui.waitSettled("email-change-error").has_value());
  screen.shot("email_wrong_code");
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-code", QString::fromStdString(codes[0])));
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-confirm", "email_code_typed"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[EMAIL CHANGE] step done"));
  ASSERT_TRUE(ui.waitSettled("email-change-success").has_value());
  // The done step: the badge turns green.
  screen.shotWhen("email_done", [](const QImage& i) {
    const QColor badge = i.pixelColor(175, 112);
    return badge.green() > badge.red() + 40 && badge.green() > badge.blue();
  });
  bool renamed = false;
  for (const auto& u : backend->call("GET", "/_testbed/users"))
    if (u["owner"] == kOwner) renamed = u["email"] == "renamed@example.test";
  EXPECT_TRUE(renamed);

  // A second change whose new tokens the program must not adopt (another
  // owner's): the address is changed, and the done step asks to sign in again.
  backend->patchAccount({{"email_change_tokens_owner", "2999"}});
  output.clear();
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-done"));
  ASSERT_TRUE(ui.waitGone("email-change-success")) << shown();
  ASSERT_NO_FATAL_FAILURE(clickSettingsRow(running, output, "settings_again",
                                           "settings-email-change", "[EMAIL CHANGE] step form"));
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-new", "again@example.test"));
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-password", "testbed-pass"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-get-code"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[EMAIL CHANGE] step code"));
  const auto again = mailedCodes();
  ASSERT_EQ(again.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-code", QString::fromStdString(again[1])));
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-confirm"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[EMAIL CHANGE] confirmed (tokens not adopted)"));
  ASSERT_TRUE(ui.waitSettled("email-change-done-sign-in").has_value()) << shown();
  EXPECT_TRUE(ui.find("email-change-done-sign-in-text"));
  EXPECT_FALSE(ui.find("email-change-done")) << "no plain done while the session is not in force";
  screen.shot("email_done_sign_in_again");
  // Another account's sign-in there is refused before its tokens are used:
  // the login page says so and stays, and nothing goes out as that account.
  backend->call(
      "POST", "/_testbed/users",
      {{"email", "someone-else@example.test"}, {"password", "other-pass"}, {"owner", "2777"}});
  ASSERT_NO_FATAL_FAILURE(
      clickUntil(running, output, "email-change-done-sign-in", "[LOGIN] page shown"));
  auto signInAs = [&](const QString& address, const QString& password, const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(clickNamed("loginEmail"));
    ASSERT_TRUE(x.key("ctrl+a"));
    ASSERT_TRUE(x.type(address));
    ASSERT_NO_FATAL_FAILURE(clickNamed("loginPassword"));
    ASSERT_TRUE(x.key("ctrl+a"));
    ASSERT_TRUE(x.type(password));
    ASSERT_NO_FATAL_FAILURE(clickNamed("loginButton", name));
  };
  const size_t signIns = requests("/sign-in").size();
  ASSERT_NO_FATAL_FAILURE(
      signInAs("someone-else@example.test", "other-pass", "email_sign_in_other_account"));
  EXPECT_TRUE(test::waitUntil([&] { return requests("/sign-in").size() == signIns + 1; }));
  ASSERT_TRUE(ui.waitSettled("loginError").has_value()) << shown();
  screen.shot("email_sign_in_other_account_refused");
  EXPECT_TRUE(ui.find("loginPage")) << shown();
  EXPECT_EQ(requestsOf("2777"), 0u) << "the other account's tokens were used";
  // Signing in again as the account closes the page as done.
  ASSERT_NO_FATAL_FAILURE(signInAs("again@example.test", "testbed-pass", "email_sign_in_again"));
  EXPECT_TRUE(test::waitUntil([&] { return requests("/sign-in").size() == signIns + 2; }));
  EXPECT_TRUE(ui.waitGone("loginPage")) << shown();
  EXPECT_TRUE(ui.waitGone("email-change-done-sign-in")) << shown();
  screen.shot("email_signed_in_again");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// A provider account confirms the e-mail change by signing in again at its
// provider, in the stand-in browser that BROWSER names: it takes a consent
// code from the backend for the address the test names and hands it to the
// program's loopback redirect. Another account's sign-in is refused before
// its tokens are used and ends the change; the same account's goes on to
// the mailed code.
TEST_F(AccountPagesRoad, AReSignInAsAnotherAccountIsRefusedAndTheSameAccountGoesOn) {
  if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "needs xdg-utils";
  backend->call("PATCH", "/_testbed/user",
                {{"owner", kOwner}, {"provider", "google"}, {"provider_fresh", false}});
  backend->call(
      "POST", "/_testbed/users",
      {{"email", "someone-else@example.test"}, {"password", "other-pass"}, {"owner", "2777"}});
  QTemporaryDir fake;
  const QString script = fake.filePath("browser.py");
  const QString who = fake.filePath("who.txt");
  const QString consents = fake.filePath("consents.txt");
  QFile file(script);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"py(#!/usr/bin/python3
import json, os, ssl, sys, urllib.parse, urllib.request
q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(sys.argv[1]).query))
who = open(os.environ["FAKE_BROWSER_WHO"]).read().strip()
ctx = ssl.create_default_context(cafile=os.environ["FAKE_BROWSER_CA"])
body = json.dumps({"email": who, "code_challenge": q["code_challenge"],
                   "redirect_uri": q["redirect_uri"]}).encode()
req = urllib.request.Request(os.environ["FAKE_BROWSER_BACKEND"] + "/_testbed/google/code", body,
                             {"Content-Type": "application/json"})
code = json.load(urllib.request.urlopen(req, context=ctx))["data"]["code"]
urllib.request.urlopen(q["redirect_uri"] + "/?code=" + urllib.parse.quote(code) + "&state=" +
                       urllib.parse.quote(q["state"])).read()
with open(os.environ["FAKE_BROWSER_LOG"], "a") as log:
    log.write(who + "\n")
)py");
  file.close();
  openToTheWindow(file);
  auto consentAs = [&](const char* address) {
    QFile named(who);
    ASSERT_TRUE(named.open(QIODevice::WriteOnly | QIODevice::Truncate));
    named.write(address);
    named.close();
    named.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                         QFile::ReadOther);
  };
  auto consented = [&] {
    QFile log(consents);
    return log.open(QIODevice::ReadOnly)
               ? QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts)
               : QStringList();
  };
  QProcessEnvironment env = display();
  env.insert("BROWSER", script);
  env.insert("FAKE_BROWSER_WHO", who);
  env.insert("FAKE_BROWSER_LOG", consents);
  env.insert("FAKE_BROWSER_BACKEND", backend->base());
  const QString ca = fake.filePath("ca.pem");
  ASSERT_TRUE(QFile::copy(backend->caPath(), ca));
  QFile(ca).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                           QFile::ReadOther);
  env.insert("FAKE_BROWSER_CA", ca);
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(openSettings(running, output));
  ASSERT_NO_FATAL_FAILURE(clickSettingsRow(running, output, "provider_settings",
                                           "settings-email-change", "[EMAIL CHANGE] step form"));
  // No password: the button names the provider and signs in there first.
  ASSERT_TRUE(ui.waitSettled("email-change-reauth-text").has_value()) << shown();
  EXPECT_FALSE(ui.find("email-change-password")) << shown();
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-new", "renamed@example.test"));
  ASSERT_NO_FATAL_FAILURE(consentAs("someone-else@example.test"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-reauth", "reauth_form"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[LOGIN] page shown"));
  // The other account's consent: exchanged, then refused on the login page.
  ASSERT_TRUE(test::waitUntil([&] { return consented().size() == 1; })) << output.toStdString();
  ASSERT_TRUE(test::waitUntil([&] { return logged("/oauth/google/desktop") == 1; }));
  ASSERT_TRUE(ui.waitSettled("loginError").has_value()) << shown();
  screen.shot("reauth_other_account_refused");
  EXPECT_EQ(requestsOf("2777"), 0u) << "the other account's tokens were used";
  // Leaving the login page ends the change: no retry, only the way back.
  ASSERT_NO_FATAL_FAILURE(clickNamed("loginBack"));
  ASSERT_TRUE(ui.waitSettled("email-change-unavailable").has_value()) << shown();
  EXPECT_FALSE(ui.find("email-change-retry")) << shown();
  EXPECT_FALSE(ui.find("email-change-sign-in")) << shown();
  screen.shot("reauth_other_account_page");
  EXPECT_EQ(logged("/account/email-change/start"), 0u);
  ASSERT_NO_FATAL_FAILURE(clickNamed("emailChangeBack"));
  ASSERT_TRUE(ui.waitGone("emailChangePage")) << shown();

  // Still this account, here and on the backend: the page opens again with
  // its token, and the same account's consent goes on to the code.
  const size_t stateReads = logged("/account/email-change");
  ASSERT_NO_FATAL_FAILURE(clickSettingsRow(running, output, "provider_settings_again",
                                           "settings-email-change", "[EMAIL CHANGE] step form"));
  const auto reads = requests("/account/email-change");
  ASSERT_GT(reads.size(), stateReads);
  EXPECT_EQ(bearerOwner(reads.back()), kOwner);
  ASSERT_NO_FATAL_FAILURE(typeInto("email-change-new", "renamed@example.test"));
  ASSERT_NO_FATAL_FAILURE(consentAs("user@example.test"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("email-change-reauth"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[EMAIL CHANGE] step code"));
  ASSERT_TRUE(ui.waitSettled("email-change-code-sent").has_value()) << shown();
  screen.shot("reauth_same_account_code_sent");
  EXPECT_EQ(consented(), QStringList({"someone-else@example.test", "user@example.test"}));
  const auto starts = requests("/account/email-change/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(bearerOwner(starts[0]), kOwner);
  const auto mails = backend->call("GET", "/_testbed/mailbox");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["to"], "renamed@example.test");
  EXPECT_EQ(requestsOf("2777"), 0u);
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// A login approval the server needs no number for opens the device-link
// page by itself with a code field and a plain approve button: a wrong code
// is refused here, the code the other device shows approves it.
TEST_F(AccountPagesRoad, AnApprovalWithoutNumberMatchIsApprovedByTheCodeTypedFromTheOtherDevice) {
  const auto started = backend->request("POST", "/login-approval/start",
                                        {{"email", "user@example.test"},
                                         {"device_secret", "new-device-secret"},
                                         {"device_name", "Pixel"}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const std::string code = started.body["data"]["user_code"];
  const auto status = [&] {
    for (const auto& l : backend->call("GET", "/_testbed/device-links"))
      if (l["user_code"] == code) return l.value("status", "");
    return std::string();
  };
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[DEVICE LINK] shown view=confirm"));
  ASSERT_TRUE(ui.waitSettled("device-link-approve").has_value()) << shown();
  EXPECT_FALSE(ui.find("device-link-match")) << "no numbers to pick without match_required";
  screen.shot("device_link_plain");
  ASSERT_NO_FATAL_FAILURE(typeInto("device-link-code-input", "ZZZZ-ZZZZ"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("device-link-approve"));
  ASSERT_TRUE(ui.waitSettled("device-link-action-error").has_value()) << shown();
  screen.shot("device_link_wrong_code");
  EXPECT_EQ(status(), "pending") << "a wrong code approves nothing";
  ASSERT_NO_FATAL_FAILURE(clickNamed("device-link-code-input"));
  ASSERT_TRUE(x.key("ctrl+a"));
  ASSERT_TRUE(x.type(QString::fromStdString(code)));
  ASSERT_NO_FATAL_FAILURE(clickNamed("device-link-approve", "device_link_code_typed"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[DEVICE LINK] outcome approved"));
  ASSERT_TRUE(ui.waitSettled("device-link-outcome-title").has_value());
  screen.shot("device_link_approved");
  EXPECT_EQ(status(), "approved");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

TEST_F(AccountPagesRoad, TheSettingsDeleteTheAccountAndHomeIsSignedOut) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(openSettings(running, output));
  ASSERT_NO_FATAL_FAILURE(clickSettingsRow(running, output, "settings_before_delete",
                                           "settings-delete-account",
                                           "[DELETE ACCOUNT] page shown"));
  // The password field and the delete button, once the confirmation is read.
  ASSERT_TRUE(ui.waitSettled("delete").has_value());
  screen.shot("delete_page");
  ASSERT_NO_FATAL_FAILURE(typeInto("deleteAccountPassword", "testbed-pass"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("delete"));
  // The alert's red button.
  ASSERT_NO_FATAL_FAILURE(clickNamed("deleteAccountAlertConfirm", "delete_alert"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[DELETE ACCOUNT] deleted"));
  // The window's snack bar says so over the home page the deletion returns to.
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[SnackBar] account-deleted: Your account was deleted."));
  bool exists = false;
  for (const auto& u : backend->call("GET", "/_testbed/users")) exists |= u["owner"] == kOwner;
  EXPECT_FALSE(exists) << "the backend deleted the user";
  // Home without the account: the guest's sign-in button.
  screen.shotWhen("deleted_guest_home",
                  [](const QImage& i) { return rowOf(i, QColor("#13233f"), 300, 100) > 0; });
  const QString store = program.home.filePath("Tolvan/tolvan_vpn/secure/secure_store.json");
  QFile file(store);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const Json stored = Json::parse(file.readAll().toStdString());
  EXPECT_FALSE(stored.contains("access_token"));
  EXPECT_FALSE(stored.contains(std::string("tolvan.orvix.device.ed25519.v2.") + kOwner));
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// The notification settings from the settings page, with Debian's dunst as
// the desktop's notification server on a session bus of the test's own: the
// page shows its loading state while the backend holds the account's
// settings, then the server's settings (rare reminders), the permission the
// server grants, and the controls dimmed once the master switch is off, which
// the backend then keeps; the test notice lands in dunst's history.
TEST_F(AccountPagesRoad, TheSettingsOpenTheNotificationsPageWhoseChangesReachTheBackend) {
  if (QStandardPaths::findExecutable("dunst").isEmpty()) GTEST_SKIP() << "needs dunst";
  tolvan::testing::PrivateBus bus(windowUid());
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  QTemporaryDir dunstHome;
  QProcessEnvironment desktop = QProcessEnvironment::systemEnvironment();
  desktop.insert("DISPLAY", x.display());
  desktop.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
  desktop.insert("HOME", dunstHome.path());
  desktop.insert("XDG_CONFIG_HOME", dunstHome.path());
  QProcess dunst;
  dunst.setProcessEnvironment(desktop);
  const auto dunstctl = [&](const QStringList& args) {
    QProcess ctl;
    ctl.setProcessEnvironment(desktop);
    ctl.start("dunstctl", args);
    ctl.waitForFinished(10000);
    return QString::fromUtf8(ctl.readAllStandardOutput());
  };

  // The account keeps rare reminders on the server.
  backend->patchAccount({{"notification_settings", {{"frequency", "rare"}}}});
  QProcessEnvironment env = display();
  env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  // The reminders' first run has read the server's settings.
  ASSERT_TRUE(test::waitUntil([&] { return logged("/account/notification-settings") >= 1; }));
  ASSERT_NO_FATAL_FAILURE(openSettings(running, output));
  // No notification server answers yet: the permission card offers to ask.
  ASSERT_NO_FATAL_FAILURE(clickSettingsRow(running, output, "notifications_settings_entry",
                                           "settings-notifications",
                                           "[NOTIFICATIONS] loaded enabled=true frequency=rare "
                                           "permission=unknown"));
  ASSERT_TRUE(ui.waitSettled("notifications-permission-request").has_value()) << shown();
  screen.shot("notifications_permission_ask");
  // Once dunst owns the server's name, the button's ask finds it.
  dunst.start("dunst", {});
  ASSERT_TRUE(dunst.waitForStarted(5000));
  ASSERT_TRUE(test::waitUntil([&] {
    return !dunstctl({"count", "history"}).trimmed().isEmpty();
  })) << "dunst did not answer";
  ASSERT_NO_FATAL_FAILURE(clickUntil(running, output, "notifications-permission-request",
                                     "[NOTIFICATIONS] permission granted"));
  ASSERT_TRUE(ui.waitGone("notifications-permission-request")) << shown();
  EXPECT_TRUE(test::waitUntil([&] {
    return preference("notifications.push_permission_asked.v1") == true;
  })) << "the device is marked as asked: " << preferences().dump();
  // The master switch's card, the permission card, the categories, the
  // frequency and quiet hours.
  const QImage page = screen.shotWhen(
      "notifications_settings", [](const QImage& i) { return pills(i, 200, 80).size() >= 4; });
  const auto cards = pills(page, 200, 80);
  ASSERT_GE(cards.size(), 4u);
  const int master = cards[0];
  const int lit = brightPixels(page, QRect(24, cards[2] - 40, 352, 80));
  output.clear();
  ASSERT_TRUE(x.click(340, master));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[NOTIFICATIONS] saved enabled=false frequency=rare"));
  // Below the switch the categories are dimmed.
  const QImage off = screen.shotWhen("notifications_master_off", [&](const QImage& i) {
    return brightPixels(i, QRect(24, cards[2] - 40, 352, 80)) < lit / 2;
  });
  // The backend keeps the account's new form.
  Json form;
  ASSERT_TRUE(test::waitUntil([&] {
    form = backend->call("GET", "/_testbed/notification-settings")[kOwner];
    return form.value("enabled", true) == false;
  })) << form.dump();
  EXPECT_EQ(form["frequency"], "rare");

  // The test notice, at the end of the page, reaches dunst.
  const auto sendTest =
      wheelTo(ui, x, "notifications-send-test", "notificationsPage", {.at = {200, 500}});
  ASSERT_TRUE(sendTest) << shown();
  const QImage end =
      screen.shotWhen("notifications_page_end", [](const QImage& i) { return testButton(i) > 0; });
  output.clear();
  ASSERT_GT(testButton(end), 0) << "no test-notice button";
  // Where the button rests once the page's scroll has ended, not where the
  // wheel first brought it into view.
  const auto resting = ui.waitSettled("notifications-send-test");
  ASSERT_TRUE(resting) << shown();
  ASSERT_TRUE(x.click(resting->rect.center().x(), resting->rect.center().y()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[NOTIFICATIONS] test notice sent"));
  screen.shot("notifications_test_notice");
  dunstctl({"close-all"});
  QString history;
  EXPECT_TRUE(test::waitUntil([&] {
    return (history = dunstctl({"history"})).contains("TolvanVPN test");
  })) << history.toStdString();
  EXPECT_TRUE(history.contains("TolvanVPN")) << history.toStdString();
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
  dunst.terminate();
  if (!dunst.waitForFinished(5000)) dunst.kill(), dunst.waitForFinished();
}

// A provider account confirms in the browser: xdg-open starts the fake
// browser that BROWSER names, which opens the launch address as a browser
// would; the page's poll sees the confirmation, and the deletion ends on a
// signed-out home.
TEST_F(AccountPagesRoad, AProviderDeletionIsConfirmedInTheFakeBrowserAndHomeIsSignedOut) {
  if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "needs xdg-utils";
  backend->call(
      "PATCH", "/_testbed/user",
      {{"owner", kOwner}, {"provider", "google"}, {"deletion_mode", "provider_confirmation"}});
  QTemporaryDir fake;
  const QString script = fake.filePath("browser.py");
  const QString opened = fake.filePath("opened.txt");
  QFile file(script);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"py(#!/usr/bin/python3
import os, ssl, sys, urllib.request
with open(os.environ["FAKE_BROWSER_LOG"], "a") as log:
    log.write(sys.argv[1] + "\n")
ctx = ssl.create_default_context(cafile=os.environ["FAKE_BROWSER_CA"])
urllib.request.urlopen(sys.argv[1], context=ctx).read()
)py");
  file.close();
  openToTheWindow(file);
  QProcessEnvironment env = display();
  env.insert("BROWSER", script);
  env.insert("FAKE_BROWSER_LOG", opened);
  // A copy the window's user may read: the backend's own lies in a folder of root's.
  const QString ca = fake.filePath("ca.pem");
  ASSERT_TRUE(QFile::copy(backend->caPath(), ca));
  QFile(ca).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
  env.insert("FAKE_BROWSER_CA", ca);
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(openSettings(running, output));
  ASSERT_NO_FATAL_FAILURE(clickSettingsRow(running, output, "provider_settings",
                                           "settings-delete-account",
                                           "[DELETE ACCOUNT] stage ready"));
  // No password field: the explanation and the button that opens the browser.
  ASSERT_NO_FATAL_FAILURE(clickNamed("p05_open_provider", "provider_delete_page"));
  EXPECT_FALSE(ui.find("deleteAccountPassword").has_value());
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[DELETE ACCOUNT] stage browserPending"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[DELETE ACCOUNT] stage providerVerified"));
  QFile log(opened);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QUrl launched(QString::fromUtf8(log.readAll()).trimmed());
  EXPECT_EQ(launched.path(), "/api/account/oauth-action/browser")
      << launched.toString().toStdString();
  EXPECT_GE(logged("/api/account/delete/reauth/status"), 1u);
  ASSERT_NO_FATAL_FAILURE(clickNamed("confirm_delete", "provider_verified"));
  ASSERT_NO_FATAL_FAILURE(clickNamed("deleteAccountAlertConfirm", "provider_delete_alert"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[DELETE ACCOUNT] deleted"));
  bool exists = false;
  for (const auto& u : backend->call("GET", "/_testbed/users")) exists |= u["owner"] == kOwner;
  EXPECT_FALSE(exists);
  screen.shotWhen("provider_deleted_guest_home",
                  [](const QImage& i) { return rowOf(i, QColor("#13233f"), 300, 100) > 0; });
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

TEST_F(AccountPagesRoad, TheSettingsOpenTheAccountsAndACompanyTakesARequest) {
  // A member of Acme Works, whose work VPN is the account's service.
  backend->call(
      "POST", "/_testbed/business",
      {{"organizations",
        Json::array({{{"id", "org-1"}, {"name", "Acme Works"}, {"role", "member"}}})},
       {"vpn_grants",
        Json::array({{{"organization_id", "org-1"},
                      {"company_name", "Acme Works"},
                      {"speed_limit", {{"download_kbps", 1500}}},
                      {"vpn", {{"data", {{"service_id", kService}, {"name", "Acme VPN"}}}}}}})}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(openSettings(running, output));
  ASSERT_NO_FATAL_FAILURE(clickSettingsRow(running, output, "settings_company",
                                           "accounts-companies", "[BUSINESS] accounts page shown"));
  // The current account's card: its e-mail, "personal" with the check mark, the company row.
  // Measured the same way on the shot taken as on the one used: a frame of
  // the page's slide may show the card's text before its edge.
  const QColor cardColour("#1d2f57");
  const auto cardLinesOf = [&](const QImage& i) {
    const int top = rowOf(i, cardColour, 60, 30);
    if (top <= 0) return std::vector<int>{};
    int bottom = top;
    while (bottom < i.height() && distance(i.pixelColor(30, bottom), cardColour) < 40) ++bottom;
    return textLines(i, top, bottom);
  };
  const QImage accounts =
      screen.shotWhen("accounts", [&](const QImage& i) { return cardLinesOf(i).size() >= 3; });
  const auto cardLines = cardLinesOf(accounts);
  ASSERT_GE(cardLines.size(), 3u);
  ASSERT_TRUE(x.click(200, cardLines.back()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[BUSINESS] company details shown"));
  const QImage details = screen.shotWhen("company_details", [](const QImage& i) {
    return textLines(i, 60, i.height() - 1).size() >= 6;
  });
  // The text field is the one tall box; the send button is the last line.
  const auto boxes = pills(details, 330, 90);
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_TRUE(x.click(330, boxes[0]));
  ASSERT_TRUE(x.type("Slow since Monday"));
  const QImage typed =
      screen.shotWhen("company_request_typed", [&](const QImage& i) { return i != details; });
  const auto detailLines = textLines(typed, 60, typed.height() - 1);
  ASSERT_TRUE(x.click(200, detailLines.back()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[BUSINESS] request sent"));
  screen.shot("company_request_sent");
  const auto sent = requests("/business/v1/me/requests");
  std::vector<Json> posts;
  for (const auto& r : sent)
    if (r["method"] == "POST") posts.push_back(Json::parse(r["body"].get<std::string>()));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["subject"], "slow_speed") << "the company grants a VPN";
  EXPECT_EQ(posts[0]["body"], "Slow since Monday");
  EXPECT_EQ(posts[0]["organization_id"], "org-1");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

TEST_F(AccountPagesRoad, AnInvitationLinkOfASecondLaunchOpensThePreviewAndJoins) {
  const std::string token(43, 'G');
  backend->call(
      "POST", "/_testbed/business",
      {{"invitations", Json::array({{{"id", "inv-1"},
                                     {"token", token},
                                     {"organization", {{"id", "org-9"}, {"name", "Globex"}}},
                                     {"data", {{"company_name", "Globex"}}}}})}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(
      launchWith(QString::fromStdString("tolvanvpn://business/join?token=" + token)));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[BUSINESS] invitation preview shown"));
  EXPECT_FALSE(output.contains(QByteArray::fromStdString(token))) << "the token is never logged";
  EXPECT_EQ(preference("business_pending_invitation"), token);
  // The invitation card: its name, its text, then Accept (left) and Decline (right).
  const QColor cardColour("#1d2f57");
  const QImage preview = screen.shotWhen("invitation_preview", [&](const QImage& i) {
    const int top = rowOf(i, cardColour, 60, 30);
    return top > 0 && textLines(i, top, top + 200).size() >= 3;
  });
  const int top = rowOf(preview, cardColour, 60, 30);
  int bottom = top;
  while (bottom < preview.height() && distance(preview.pixelColor(30, bottom), cardColour) < 40)
    ++bottom;
  const auto cardLines = textLines(preview, top, bottom);
  ASSERT_GE(cardLines.size(), 3u);
  ASSERT_TRUE(x.click(100, cardLines.back()));
  // The consent dialog: Join is the right button of its last line, at its foot.
  const QColor dialogColour("#14213d");
  const auto dialogFoot = [&](const QImage& i) {
    for (int y = i.height() - 1; y > 60; --y)
      if (distance(i.pixelColor(30, y), dialogColour) < 12) return y;
    return -1;
  };
  const QImage dialog = screen.shotWhen("invitation_consent", [&](const QImage& i) {
    const int foot = dialogFoot(i);
    return foot > 0 && !textLines(i, foot - 60, foot).empty();
  });
  const int foot = dialogFoot(dialog);
  const auto footLines = textLines(dialog, foot - 60, foot);
  ASSERT_FALSE(footLines.empty());
  ASSERT_TRUE(x.click(300, footLines.back()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[BUSINESS] invitation answered: accept"));
  screen.shot("invitation_joined");
  const auto claims = requests("/business/v1/me/invitations/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(claims[0]["body"].get<std::string>()),
            nlohmann::json::parse(R"({"invitation_id": "inv-1", "consent": true})"));
  EXPECT_TRUE(waitUntil([&] { return preference("business_pending_invitation").is_null(); }))
      << "the answered invitation is cleared";
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// Cards of one colour down the page's left edge: the (top, bottom) of each run.
std::vector<std::pair<int, int>> accountPagesCards(const QImage& image, const QColor& colour) {
  std::vector<std::pair<int, int>> cards;
  int start = -1;
  for (int y = 60; y <= image.height(); ++y) {
    const QColor c = y < image.height() ? image.pixelColor(30, y) : QColor();
    const bool on = y < image.height() && std::abs(c.red() - colour.red()) +
                                                  std::abs(c.green() - colour.green()) +
                                                  std::abs(c.blue() - colour.blue()) <
                                              40;
    if (on && start < 0) start = y;
    if (!on && start >= 0) {
      if (y - start >= 30) cards.push_back({start, y});
      start = -1;
    }
  }
  return cards;
}

TEST_F(AccountPagesRoad, TheCompanyStripRepliesInvitationsAndASwitchOfSavedAccounts) {
  backend->call(
      "POST", "/_testbed/business",
      {{"invitations", Json::array({{{"id", "inv-1"},
                                     {"token", std::string(43, 'G')},
                                     {"organization", {{"id", "org-9"}, {"name", "Globex"}}},
                                     {"data", {{"company_name", "Globex"}}}},
                                    {{"id", "inv-2"},
                                     {"token", std::string(43, 'H')},
                                     {"organization", {{"id", "org-4"}, {"name", "Initech"}}},
                                     {"data", {{"company_name", "Initech"}}}}})},
       {"notifications",
        Json::array({{{"id", "n-1"},
                      {"data", {{"read", false}, {"body", "Your laptop is approved."}}}}})}});
  // A second account saved on this device, signed in before.
  const Json other = backend->call("POST", "/_testbed/session",
                                   {{"owner", "1002"}, {"email", "other@example.test"}});
  {
    const QString path = program.home.filePath("Tolvan/tolvan_vpn/secure/secure_store.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Json store = Json::parse(file.readAll().toStdString());
    file.close();
    const Json saved{{"1002",
                      {{"access", other["access_token"]},
                       {"refresh", other["refresh_token"]},
                       {"email", "other@example.test"}}}};
    store["saved_account_sessions"] = saved.dump();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(store.dump()));
  }
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  const QColor cardColour("#1d2f57");

  // Home: the strip of the first invitation under the bar.
  const QImage home = screen.shotWhen("home_invitation_strip", [&](const QImage& i) {
    const int strip = rowOf(i, cardColour, 60, 30);
    return strip > 0 && strip < 160 && !settingsButton(i).isNull();
  });
  const int strip = rowOf(home, cardColour, 60, 30);
  ASSERT_GT(strip, 0) << "no invitation strip on home";

  // The inbox: the administrator's reply; closing its dialog marks it read.
  const QPoint gear = settingsButton(home);
  ASSERT_TRUE(x.click(gear.x() - 48, gear.y()));
  const QImage inbox = screen.shotWhen("inbox_company", [&](const QImage& i) {
    return accountPagesCards(i, cardColour).size() >= 2;
  });
  const auto inboxCards = accountPagesCards(inbox, cardColour);
  ASSERT_GE(inboxCards.size(), 2u) << "no strip and reply on the inbox";
  ASSERT_TRUE(x.click(200, (inboxCards[1].first + inboxCards[1].second) / 2));
  const QImage reply =
      screen.shotWhen("inbox_reply_dialog", [&](const QImage& i) { return i != inbox; });
  const auto replyLines = textLines(reply, 60, reply.height() - 1);
  ASSERT_FALSE(replyLines.empty());
  // The dialog's one button, its "Close", is the lowest line of the middle.
  ASSERT_TRUE(x.press(200, replyLines.back()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[BUSINESS] reply marked read"));
  const auto marks = requests("/business/v1/me/notifications/n-1");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["method"], "PATCH");
  EXPECT_EQ(Json::parse(marks[0]["body"].get<std::string>()), Json::parse(R"({"read": true})"));
  screen.shot("inbox_reply_read");

  // The strip opens the accounts page: the two saved accounts, then the
  // two invitations.
  ASSERT_TRUE(x.click(200, (inboxCards[0].first + inboxCards[0].second) / 2));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[BUSINESS] accounts page shown"));
  // Settled: the company data loaded, so no spinner parts the cards.
  const auto settled = [&](const QImage& i, size_t count) {
    const auto c = accountPagesCards(i, cardColour);
    if (c.size() != count) return false;
    for (size_t k = 1; k < c.size(); ++k)
      if (c[k].first - c[k - 1].second > 30) return false;
    return true;
  };
  const QImage accounts =
      screen.shotWhen("accounts_invitations", [&](const QImage& i) { return settled(i, 4); });
  auto cards = accountPagesCards(accounts, cardColour);
  ASSERT_EQ(cards.size(), 4u);
  // Accept of the first invitation, then Join, the consent dialog's filled button.
  const auto firstCard = textLines(accounts, cards[2].first, cards[2].second);
  ASSERT_FALSE(firstCard.empty());
  ASSERT_TRUE(x.click(100, firstCard.back()));
  const auto filledButton = [](const QImage& i) {
    int start = -1;
    for (int y = 60; y <= i.height(); ++y) {
      int filled = 0;
      for (int xx = 120; y < i.height() && xx <= 280; ++xx) {
        const QColor c = i.pixelColor(xx, y);
        filled += c.blue() > 200 && c.red() < 120 && c.blue() - c.red() > 120;
      }
      if (filled > 40 && start < 0) start = y;
      if (filled <= 40 && start >= 0) {
        if (y - start >= 24) return (start + y) / 2;
        start = -1;
      }
    }
    return -1;
  };
  const QImage consent = screen.shotWhen("accounts_invitation_consent",
                                         [&](const QImage& i) { return filledButton(i) > 0; });
  const int join = filledButton(consent);
  ASSERT_GT(join, 0) << "no consent dialog";
  ASSERT_TRUE(x.press(200, join));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[BUSINESS] invitation answered on the accounts page: accept"))
      << "Join at " << join;
  const auto claims = requests("/business/v1/me/invitations/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(claims[0]["body"].get<std::string>()),
            nlohmann::json::parse(R"({"invitation_id": "inv-1", "consent": true})"));
  // The other one is declined.
  const QImage joined =
      screen.shotWhen("accounts_joined", [&](const QImage& i) { return settled(i, 3); });
  cards = accountPagesCards(joined, cardColour);
  ASSERT_EQ(cards.size(), 3u);
  const auto otherCard = textLines(joined, cards[2].first, cards[2].second);
  ASSERT_FALSE(otherCard.empty());
  ASSERT_TRUE(x.press(300, otherCard.back()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(
      running, output, "[BUSINESS] invitation answered on the accounts page: decline"));
  EXPECT_EQ(requests("/business/v1/me/invitations/inv-2/decline").size(), 1u);

  // The switch: the check mark moves to the other saved account.
  // The check mark is the one green of the page.
  const auto marked = [&](const QImage& i, std::pair<int, int> card) {
    int n = 0;
    for (int y = card.first; y < card.second; ++y)
      for (int xx = 200; xx < i.width() - 24; ++xx) {
        const QColor c = i.pixelColor(xx, y);
        n += c.green() > 120 && c.green() > c.red() + 40 && c.green() > c.blue() + 10;
      }
    return n > 3;
  };
  const QImage before = screen.shotWhen("accounts_before_switch", [&](const QImage& i) {
    const auto c = accountPagesCards(i, cardColour);
    return settled(i, 2) && marked(i, c[0]) != marked(i, c[1]);
  });
  cards = accountPagesCards(before, cardColour);
  ASSERT_EQ(cards.size(), 2u);
  const size_t target = marked(before, cards[0]) ? 1 : 0;
  const auto targetLines = textLines(before, cards[target].first, cards[target].second);
  ASSERT_GE(targetLines.size(), 2u);
  ASSERT_TRUE(x.press(320, targetLines[1]));
  screen.shotWhen("accounts_switched", [&](const QImage& i) {
    const auto c = accountPagesCards(i, cardColour);
    return c.size() >= 2 && target < c.size() && marked(i, c[target]) && !marked(i, c[1 - target]);
  });
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "ACCOUNT_SWITCH total="));
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
