// The app-link intake: which handler each link form reaches and that the
// first claim ends the routing, the share token's forms and its pending
// value across a restart, the launch link before later ones, and e-mail
// click links resolved through a real HTTPS click-counting server on 443.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/features/checkout/promo_links.h"
#include "app/features/checkout/purchase_links.h"
#include "app/features/links/app_link_source.h"
#include "app/features/links/business_links.h"
#include "app/features/links/device_links.h"
#include "app/features/links/free_vpn_links.h"
#include "app/features/links/gift_links.h"
#include "app/features/links/letter_click_links.h"
#include "app/features/links/referral_links.h"
#include "app/features/links/share_links.h"
#include "app/main/app_links_source.h"
#include "app/services/api_deployment.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using Json = nlohmann::ordered_json;

// Contains both "_" and "-", so every accepted form also proves that these two characters belong
// to a token.
const QString kToken = QStringLiteral("Tok_en-0123456789abcdefghijklmnopq");  // 34 characters

// The link handlers are process-wide, so what one test publishes would be seen by the next. SetUp
// therefore empties each of them and points the preferences at a temporary folder of this test's
// own.
class AppLinks : public ::testing::Test {
 protected:
  // One test also calls this between its links to empty the handlers again. The list of opened
  // links isn't touched here, so that test clears it itself.
  void SetUp() override {
    SharedPreferences::resetInstance();
    // Real files in a temporary folder, not memory, because the restart test has to open the same
    // folder a second time.
    AtomicPrefsOptions o;
    o.directoryProvider = [p = dir_.path()] { return std::optional<QString>(p); };
    AtomicPrefsStore::install(o);
    previousOpener_ = urlOpener();
    // Records the link and reports success, so no browser starts while the tests run.
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    // Comes after the new store is installed, since clearing a token also touches the stored
    // value.
    waitFor(ShareLinks::instance().clearPendingToken());
    FreeVpnLinks::pending().setValue(false);
    PurchaseLinks::pending().setValue(std::nullopt);
    BusinessLinks::instance().forget();
    GiftLinks::instance().forget();
    ReferralLinks::codeNotifier().setValue(std::nullopt);
    DeviceLinks::instance().pending.setValue(std::nullopt);
    LetterClickLinks::resetForTesting();
  }
  void TearDown() override {
    urlOpener() = previousOpener_;
    // Pending writes have to be finished before the fixture's temporary folder is deleted, which
    // happens after this method.
    waitFor(AtomicPrefsStore::flushInstalled());
    SharedPreferences::resetInstance();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  }
  // The handler that took the link, by what it published.
  QString claimedBy() {
    // The checks run in a fixed order, and the first published value wins. A pending purchase has
    // no line here because it can come together with another handler's claim; tests look at it
    // separately.
    if (!opened.empty()) return "letter";
    if (FreeVpnLinks::pending().value()) return "free";
    if (BusinessLinks::instance().pendingValue.value()) return "business";
    if (GiftLinks::instance().pendingValue.value()) return "gift";
    if (ShareLinks::instance().pendingValue.value()) return "share";
    if (DeviceLinks::instance().pending.value()) return "device";
    if (ReferralLinks::codeNotifier().value()) return "referral";
    return "none";
  }
  std::optional<QString> pref(const char* key) {
    return waitFor(SharedPreferences::getInstance())->getString(key);
  }

  QTemporaryDir dir_;
  std::function<bool(const QUrl&)> previousOpener_;
  std::vector<QUrl> opened;
};

TEST_F(AppLinks, ShareTokensInEveryForm) {
  const QString site = services::ApiDeployment::current().siteHost;
  for (const QString& text :
       {"tolvanvpn://s/" + kToken, "  https://" + site + "/s/" + kToken + "  ",
        "https://www." + site + "/?share_token=" + kToken, "share_token=" + kToken, kToken,
        "tolvanvpn://open/s/" + kToken}) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(ShareLinks::tokenFromText(text), kToken);
  }
  // The first two have 31 and 65 letters, just outside the allowed length. The third keeps all 34
  // characters but swaps the one at index 20 for a ".", so only the alphabet can be the reason for
  // the refusal.
  for (const QString& text :
       {QString(31, 'a'), QString(65, 'a'), kToken.left(20) + "." + kToken.mid(21),
        "https://elsewhere.example/s/" + kToken, QString(601, 'a'),
        // The path form ends the search, even with a valid parameter beside it.
        "https://" + site + "/s/bad.token?share_token=" + kToken, QString()}) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_FALSE(ShareLinks::tokenFromText(text));
  }
}

TEST_F(AppLinks, CompanyInvitationLinksAndTheirPendingToken) {
  const auto& d = services::ApiDeployment::current();
  // 20 + 2 + 21 = 43 characters, with "_" and "-" among them. The cases below with 42 and 44 show
  // that no other length passes.
  const QString token = QString(20, 'a') + "_-" + QString(21, 'Z');
  // Scheme, host and path are tolerant in small things: capitals, a doubled slash and a slash at
  // the end pass. Of the language prefixes shown, /ru/ passes and /en/ doesn't. Plain http, a
  // port, a foreign host and an extra "app" in front are refused, and a "+" is refused both plain
  // and as %2B.
  const struct {
    QString link;
    bool accepted;
  } cases[] = {
      {"tolvanvpn://business/join?token=" + token, true},
      {"TOLVANVPN://Business//join/?token=" + token, true},
      {"https://" + d.siteHost + "/business/join/?token=" + token, true},
      {"https://www." + d.siteHost + "/ru/business/join?token=" + token, true},
      {"https://" + d.coreWebDomain + "/business/join?token=" + token, true},
      {"tolvanvpn://business/join?token=" + token.left(42), false},
      {"tolvanvpn://business/join?token=" + token + "a", false},
      {"tolvanvpn://business/join?token=" + token.left(20) + "+" + token.mid(21), false},
      {"tolvanvpn://business/join?token=" + token.left(20) + "%2B" + token.mid(21), false},
      {"https://" + d.siteHost + "/en/business/join?token=" + token, false},
      {"tolvanvpn://app/business/join?token=" + token, false},
      {"https://elsewhere.example/business/join?token=" + token, false},
      {"http://" + d.siteHost + "/business/join?token=" + token, false},
      {"https://" + d.siteHost + ":8443/business/join?token=" + token, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    EXPECT_EQ(BusinessLinks::tokenFromUri(QUrl(c.link)).has_value(), c.accepted);
    // Accepted links are only parsed in this loop; storing them is the business of the second
    // half. Handing them to consider() here would leave a value that spoils the checks for nothing
    // stored.
    if (c.accepted) continue;
    EXPECT_FALSE(waitFor(BusinessLinks::instance().consider(QUrl(c.link))));
    EXPECT_FALSE(pref(BusinessLinks::kPendingKey)) << "nothing stored";
  }

  // A link is stored and announced; a second one replaces it, so the first's clear loses.
  auto& links = BusinessLinks::instance();
  links.resetForTesting();
  const QString second = QString(43, 'Q');
  ASSERT_TRUE(waitFor(links.consider(QUrl("tolvanvpn://business/join?token=" + token))));
  // The number that belongs to the first link. It must be taken before the second link arrives, as
  // each new link counts it up.
  const int first = links.generation();
  EXPECT_EQ(links.pendingValue.value(), token);
  ASSERT_TRUE(waitFor(links.consider(QUrl("tolvanvpn://business/join?token=" + second))));
  // Someone still busy with the first link finishes late and tries to clear it. Both number and
  // token are out of date by now, so the call returns false and the second invitation survives.
  EXPECT_FALSE(waitFor(links.clear(first, token)));
  EXPECT_EQ(waitFor(links.pending()), second);
  // With the current number and token the clear succeeds, and the stored value, the announced
  // value and pending() all become empty together.
  EXPECT_TRUE(waitFor(links.clear(links.generation(), second)));
  EXPECT_FALSE(pref(BusinessLinks::kPendingKey));
  EXPECT_FALSE(links.pendingValue.value());
  EXPECT_FALSE(waitFor(links.pending()));
}

// The app can reach its site under another address. Ordinary page links are moved there with path,
// query and fragment unchanged, while everything else keeps its address. The test swaps the global
// resolver for one that it controls and puts the previous one back at the end.
TEST_F(AppLinks, OutboundLinksMoveOnlyTheSiteAndOpenOnlyHttpsAndMail) {
  const auto& d = services::ApiDeployment::current();
  const QString site = "https://" + d.siteHost;
  const QString mirror = "https://" + d.coreWebDomain;
  const auto previous = siteBaseResolver();
  QString base = mirror;
  bool switchAccount = false;
  // Holds `base` and `switchAccount` by reference, so the loop can change the answer without
  // installing a new resolver. It must be gone before these locals are.
  siteBaseResolver() = [&]() -> async::Task<QString> {
    if (switchAccount) {
      // Raises the account revision in the middle of resolving, which is how a switch of account
      // looks to the code that waits for the answer.
      auto& revision = services::MyAPI::accountRevision();
      revision.setValue(revision.value() + 1);
    }
    co_return base;
  };
  // Links to the site's API, in either spelling, and links with a user name or a port stay as they
  // are. A link already on the mirror isn't moved back. The base has to be a bare https origin:
  // with a path such as /sub, a query or plain http it is ignored, while a single slash at its end
  // is fine and isn't doubled.
  const struct {
    QString link;
    QString base;
    QString opened;  // empty: the link as it is
  } cases[] = {
      {site + "/pricing?plan=year#top", mirror, mirror + "/pricing?plan=year#top"},
      {"https://www." + d.siteHost + "/help", mirror + "/", mirror + "/help"},
      {site + "/API/v1/x", mirror, ""},
      {site + "/__api/m", mirror, ""},
      {"https://user@" + d.siteHost + "/pricing", mirror, ""},
      {site + ":8443/pricing", mirror, ""},
      {mirror + "/pricing", site, ""},
      {site + "/pricing", mirror + "/sub", ""},
      {site + "/pricing", mirror + "/?q=1", ""},
      {site + "/pricing", "http://" + d.coreWebDomain, ""},
      {"https://elsewhere.example/x", mirror, ""},
      {"mailto:" + d.supportEmail, mirror, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.toStdString() + " on " + c.base.toStdString());
    base = c.base;
    opened.clear();
    EXPECT_TRUE(waitFor(launchUrl(c.link)));
    ASSERT_EQ(opened.size(), 1u);
    // Compared in fully encoded form, so a query or fragment that was lost or encoded twice on the
    // way would show.
    EXPECT_EQ(opened[0].toString(QUrl::FullyEncoded), c.opened.isEmpty() ? c.link : c.opened);
  }
  EXPECT_EQ(waitFor(TolvanOutboundLinks::resolveText(site + "/a")), mirror + "/a");
  // Text that isn't a link comes back unchanged instead of being treated as an address.
  EXPECT_EQ(waitFor(TolvanOutboundLinks::resolveText("Join us today")), "Join us today");

  // Plain http, other schemes and a switch of account while resolving open nothing.
  opened.clear();
  // The last one is a mailto without an address, while the support address in the table above is
  // opened.
  for (const QString& refused : {QString("http://" + d.siteHost + "/pricing"),
                                 QString("file:///etc/passwd"), QString("tolvanvpn://free"),
                                 QString("javascript:alert(1)"), QString("mailto:")})
    EXPECT_FALSE(waitFor(launchUrl(refused))) << refused.toStdString();
  // This link opened fine in the table, so the change of account during resolving is the only
  // reason left for the refusal.
  switchAccount = true;
  base = mirror;
  EXPECT_FALSE(waitFor(launchUrl(site + "/pricing")));
  EXPECT_TRUE(opened.empty());
  siteBaseResolver() = previous;
}

// The desktop's opener is believed only once it said yes: xdg-open's exit
// status decides, the address reaches it as one argument, and an opener
// still running (a browser it waits on) has opened the page.
TEST_F(AppLinks, TheDesktopOpenerCountsOnlyWhatItsOpenerTook) {
  // Removes the recorder from SetUp, so launchUrl takes the real way through the desktop's opener.
  urlOpener() = nullptr;
  QTemporaryDir tools;
  const QString said = tools.filePath("said.txt");
  // Writes a small shell program that first notes how many arguments it got and what the first one
  // was, and then runs `body`. The note comes first so that it is there even if the body exits or
  // kills the program.
  const auto script = [&](const QString& name, const QByteArray& body) {
    QFile file(tools.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + said.toUtf8() + "'\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file.fileName();
  };
  // The "&" would end a command if the address passed through a shell unquoted, and the "%20"
  // would show any decoding on the way.
  const QString address = "https://elsewhere.example/pay?a=1&b=two%20words";
  // Success is exit status 0 alone. The third program kills itself and so leaves no exit status of
  // its own, which must not be taken for a success.
  const struct {
    const char* body;
    bool opened;
  } cases[] = {{"exit 0\n", true},
               {"echo 'xdg-open: no method available' >&2\nexit 3\n", false},
               {"kill -9 $$\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The program appends to this file, so the line of the previous case would still be there.
    QFile::remove(said);
    const QString opener = script("opener", c.body);
    // Two minutes are far more than the program needs, so its exit decides here and not the
    // settling time.
    EXPECT_EQ(waitFor(runOpener(opener, address, std::chrono::minutes(2))), c.opened);
    QFile file(said);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // "1|" and the address: it arrived as exactly one argument, with nothing changed.
    EXPECT_EQ(file.readAll().trimmed().toStdString(), "1|" + address.toStdString());
  }
  // A program that can't be started counts as refused.
  EXPECT_FALSE(waitFor(runOpener(tools.filePath("absent"), address)));

  // Still running once the settling time is over: opened. It ends when told to.
  const QString release = tools.filePath("release");
  const QString waiting =
      script("waiting", "while [ ! -e '" + release.toUtf8() + "' ]; do sleep 0.1; done\n");
  // The script runs until the release file exists, so 100 ms always pass with it still running,
  // which counts as opened.
  EXPECT_TRUE(waitFor(runOpener(waiting, address, std::chrono::milliseconds(100))));
  // Opening for writing creates the file, and the script sees it at its next look and ends.
  QFile(release).open(QIODevice::WriteOnly);

  // launchUrl asks the xdg-open on PATH and says what it said.
  const QByteArray path = qgetenv("PATH");
  // Puts the test's folder in front, so its xdg-open is found before the desktop's, while the
  // system's tools such as sleep stay reachable. The old value is set again at the end because the
  // environment belongs to the whole process.
  qputenv("PATH", tools.path().toUtf8() + ":" + path);
  QFile::remove(tools.filePath("xdg-open"));
  QFile::rename(script("failing", "exit 3\n"), tools.filePath("xdg-open"));
  EXPECT_FALSE(waitFor(launchUrl("https://elsewhere.example/pay")));
  // QFile::rename doesn't replace an existing file, so the failing program has to go first.
  QFile::remove(tools.filePath("xdg-open"));
  QFile::rename(script("working", "exit 0\n"), tools.filePath("xdg-open"));
  EXPECT_TRUE(waitFor(launchUrl("https://elsewhere.example/pay")));
  qputenv("PATH", path);
}

// Sends each link through the whole routing and checks who published something. A purchase is
// noted beside the claim and doesn't end the routing: an order link with a share token is both a
// purchase and a share.
TEST_F(AppLinks, EachLinkReachesTheFirstHandlerThatClaimsIt) {
  const QString site = services::ApiDeployment::current().siteHost;
  const QString click = "https://" + services::ApiDeployment::current().letterClickHost;
  struct Case {
    QString link;
    QString handler;
    bool purchase = false;
  };
  // Small differences decide the handler. A query turns the free link into something else, and the
  // click address counts only over https on its default port: with :8443 or plain http nobody
  // claims it. The order link reads "none" here because its purchase is checked in its own column.
  const std::vector<Case> cases = {
      // Upper-case hex: the click shape without a token opens the link itself.
      {click + "/__api/m/t/c/" + QString(32, 'A'), "letter"},
      {"tolvanvpn://free", "free"},
      // The free link is the bare one: with a query the link is something else.
      {"tolvanvpn://free?share_token=" + kToken, "share"},
      {"tolvanvpn://order?plan=shared&promo=SPRING", "none", true},
      {"tolvanvpn://business/join?token=" + QString(43, 'b'), "business"},
      {"tolvanvpn://gift/ABCD-EFGH-IJKL-MNOP", "gift"},
      {"tolvanvpn://s/" + kToken, "share"},
      {"https://" + site + "/account-page/order?share_token=" + kToken, "share", true},
      {"tolvanvpn://link?code=ABCD-EFGH", "device"},
      {"tolvanvpn://r/ab-cd-ef", "referral"},
      {click + ":8443/__api/m/t/c/" + QString(32, 'A'), "none"},
      {"http://" + services::ApiDeployment::current().letterClickHost + "/__api/m/t/c/" +
           QString(32, 'A'),
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    // Empties all handlers again, as the value published for the previous link would otherwise
    // answer for this one.
    SetUp();
    opened.clear();
    ShareLinks::instance().handleUri_(QUrl(c.link, QUrl::StrictMode));
    // Waits until the routing has ended. This matters most for "none", which is already true
    // before any handler has looked at the link.
    if (ShareLinks::instance().handling_) waitFor(ShareLinks::instance().handling_->get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return claimedBy() == c.handler; }, 5000))
        << claimedBy().toStdString();
    EXPECT_EQ(PurchaseLinks::pending().value().has_value(), c.purchase);
  }
  // The promo a routed link carries is kept for the next order.
  SetUp();
  // The code is given in small letters and has to be stored as "SPRING", the same in the
  // preferences and in the pending purchase.
  ShareLinks::instance().handleUri_(QUrl("tolvanvpn://order?plan=shared&promo=spring"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return pref(PromoLinks::kPendingKey) == "SPRING"; }, 5000));
  const auto purchase = PurchaseLinks::pending().value();
  ASSERT_TRUE(purchase);
  EXPECT_EQ(purchase->entry.tab, PurchaseTab::shared);
  EXPECT_EQ(purchase->entry.promo, "SPRING");
  EXPECT_EQ(purchase->source, "link");
}

TEST_F(AppLinks, TheLaunchLinkComesFirstAndLaterLinksFollow) {
  std::function<void(QString)> later;
  // The first function gives the link that the app was started with, the second takes the callback
  // for later ones. Keeping that callback in `later` lets the test send a link whenever it wants.
  AppLinkSource::installed() = {
      [] { return std::optional<QString>("tolvanvpn://link?code=ABCD-EFGH"); },
      [&](std::function<void(QString)> onLink) { later = onLink; }};
  waitFor(ShareLinks::instance().start());
  waitFor(ShareLinks::instance().ready().get());
  // ready() has ended and `later` hasn't been called, so this value can only come from the launch
  // link.
  EXPECT_EQ(DeviceLinks::instance().pending.value(), "ABCD-EFGH") << "kept before the subscription";
  ASSERT_TRUE(later);
  later("tolvanvpn://s/" + kToken);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return ShareLinks::instance().pendingValue.value() == kToken; }, 5000));
  // The installed functions refer to locals of this test and must not stay behind.
  AppLinkSource::installed() = {};
}

// A later launch's arguments reach the app one by one, as the launch's own
// do: an argument with a space is never cut into pieces.
TEST_F(AppLinks, ASecondLaunchsArgumentsArriveWholeAsTheLaunchsOwnDo) {
  // An option that isn't a link, a link with an encoded space, the same with a real space, and a
  // plain share link.
  const std::vector<std::string> args{"--tolvan-login", "tolvanvpn://gift/AB%20CD",
                                      "tolvanvpn://gift/AB CD",
                                      "tolvanvpn://s/" + kToken.toStdString()};
  // What the first launch would take from the same arguments, one word at a time.
  QStringList launched;
  // The expected list isn't written by hand: it is what the launch itself takes from each word.
  // The test thus demands that both ways agree, whatever the launch thinks of the link with the
  // real space.
  for (const auto& a : args) {
    installAppLinkSource({a}, nullptr);
    if (const auto link = AppLinkSource::installed().initialLink()) launched << *link;
  }
  channels::EventLoopMessenger messenger;
  // No arguments this time, so the links received below can only have come over the channel.
  installAppLinkSource({}, &messenger);
  QStringList received;
  AppLinkSource::installed().listen([&](QString link) { received << link; });
  // Sent as a list with one entry per argument, which keeps the borders between arguments that a
  // joined text would lose.
  channels::EncodableList words;
  for (const auto& a : args) words.emplace_back(a);
  channels::MethodChannel(messenger, kAppLinksChannel)
      .invokeMethod("onLink", channels::EncodableValue(std::move(words)));
  // Waits for at least the expected number; the exact comparison that follows then also catches
  // any extra link.
  ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() >= launched.size(); }, 5000))
      << received.join(' ').toStdString();
  EXPECT_EQ(received, launched);
  EXPECT_TRUE(received.contains("tolvanvpn://gift/AB%20CD"));
  EXPECT_FALSE(received.contains("tolvanvpn://gift/AB")) << "a link cut at its space";
  EXPECT_FALSE(received.contains("CD"));
  // A window program of the old form, one joined text, is refused rather than split.
  bool refused = false;
  // The same method with a single string instead of a list. The reply has to be an error, and the
  // received links stay as they were, so the text wasn't split or partly used.
  channels::MethodChannel(messenger, kAppLinksChannel)
      .invokeMethod("onLink", std::string("tolvanvpn://gift/AB CD"),
                    [&](channels::MethodResponse response) {
                      refused = response.kind == channels::MethodResponse::Kind::error;
                    });
  ASSERT_TRUE(QTest::qWaitFor([&] { return refused; }, 5000));
  EXPECT_EQ(received, launched);
  // Takes the source away while the messenger and the list that it uses still exist.
  AppLinkSource::installed() = {};
}

TEST_F(AppLinks, APendingTokenSurvivesARestartUntilCleared) {
  waitFor(ShareLinks::instance().setPendingToken(kToken));
  EXPECT_EQ(ShareLinks::instance().pendingValue.value(), kToken);
  // The token has to be on disk before the store is replaced below, as the new one knows only what
  // it reads from the folder.
  waitFor(AtomicPrefsStore::flushInstalled());
  // A new run reads the same folder.
  SharedPreferences::resetInstance();
  AtomicPrefsOptions o;
  o.directoryProvider = [p = dir_.path()] { return std::optional<QString>(p); };
  AtomicPrefsStore::install(o);
  EXPECT_EQ(waitFor(ShareLinks::instance().pendingToken()), kToken);
  waitFor(ShareLinks::instance().clearPendingToken());
  EXPECT_FALSE(waitFor(ShareLinks::instance().pendingToken()));
  EXPECT_FALSE(ShareLinks::instance().pendingValue.value());
}

// The click-counting server: the testbed backend on 443 of a loopback address of its own.
class LetterClicks : public AppLinks {
 protected:
  // One server serves the whole suite. Its address is made from the process id so that test
  // processes running side by side don't fight over port 443: id 1000 gives 127.53.1.5. Both
  // numbers stay between 1 and 250.
  static void SetUpTestSuite() {
    tolvan::testing::TestbedBackend::Options o;
    o.host = "127.53." + std::to_string(1 + ::getpid() % 250) + "." +
             std::to_string(1 + (::getpid() / 250) % 250);
    o.port = 443;
    server_ = new tolvan::testing::TestbedBackend(o);
    host_ = QString::fromStdString(o.host);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Points the app's click host at the test server after the base has reset the handlers. Faults
  // and the default target are set again for each test, because the server is shared.
  void SetUp() override {
    AppLinks::SetUp();
    previousHost_ = services::ApiDeployment::current().letterClickHost;
    services::ApiDeployment::current().letterClickHost = host_;
    server_->clearFaults();
    server_->patchAccount({{"click_target", "https://example.org/news"}});
  }
  void TearDown() override {
    services::ApiDeployment::current().letterClickHost = previousHost_;
    // The limit is static and a test shortens it, so the ordinary 8 seconds are set again here.
    LetterClickLinks::fetchLimit = std::chrono::milliseconds(8000);
    AppLinks::TearDown();
  }
  QUrl clickLink(const std::string& token) {
    return QUrl("https://" + host_ + "/__api/m/t/c/" + QString::fromStdString(token) +
                "?t=Promo_1");
  }
  // Asks the server which clicks it has counted, so a request that the app made twice would show
  // up even if the app hid it.
  int clicksOf(const std::string& token) {
    int n = 0;
    for (const auto& t : server_->call("GET", "/_testbed/clicks"))
      if (t == token) ++n;
    return n;
  }
  static inline tolvan::testing::TestbedBackend* server_ = nullptr;
  static inline QString host_;
  QString previousHost_;
};

TEST_F(LetterClicks, APurchaseTargetRoutesInTheAppAndEveryFailureOpensTheClickLink) {
  // 32 lower-case hex digits, the form that is looked up. The upper-case one in the routing test
  // opens directly instead.
  const std::string token(32, 'a');
  // Gives this token a target of its own; the others keep the default set in SetUp.
  server_->patchAccount(
      {{"click_targets",
        {{token, "https://" + services::ApiDeployment::current().siteHost.toStdString() +
                     "/account-page/order?plan=shared"}}}});
  std::vector<QUrl> routed;
  // A return of true only says that the link was claimed. The target is fetched afterwards and
  // handed to the callback, so the test has to wait for it.
  EXPECT_TRUE(LetterClickLinks::consider(clickLink(token), [&](QUrl t) { routed.push_back(t); }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !routed.empty(); }, 20000));
  EXPECT_TRUE(opened.empty()) << "no browser for a purchase target";
  // The same click within 10 s is resolved once.
  EXPECT_TRUE(LetterClickLinks::consider(clickLink(token), [&](QUrl t) { routed.push_back(t); }));
  // The second call claimed the link as well but sent no request, so the sender's statistics count
  // one click and not two.
  EXPECT_EQ(clicksOf(token), 1);

  // Shorter than the stall of 4000 ms below, so that case ends by the limit and not by a late
  // answer.
  LetterClickLinks::fetchLimit = std::chrono::milliseconds(1500);
  struct Case {
    const char* name;
    Json fault;
  };
  // Four ways in which no usable target arrives: a redirect, which must not be followed, a target
  // with a scheme that isn't accepted, a body that isn't JSON, and silence. The user must still
  // get to the page in each, so the click link itself goes to the browser.
  const std::vector<Case> cases = {
      {"a redirect",
       {{"status", 302}, {"headers", {{"Location", "https://example.org/x"}}}, {"text", ""}}},
      {"a bad body", {{"status", 200}, {"body", {{"url", "ftp://example.org/x"}}}}},
      {"no JSON", {{"status", 200}, {"text", "<html>"}}},
      {"a stall past the limit", {{"mode", "stall"}, {"delay_ms", 4000}}},
  };
  char next = 'b';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    Json fault = c.fault;
    fault["route"] = "GET /__api/m/t/c/{token}";
    server_->fault(fault);
    // A new token for each case, 'b' to 'e' and all of them hex digits. A repeated one would be
    // taken for the same click within 10 s and not be fetched again.
    const std::string t(32, next++);
    ASSERT_TRUE(LetterClickLinks::consider(clickLink(t), [&](QUrl u) { routed.push_back(u); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 20000));
    EXPECT_EQ(opened.front(), clickLink(t)) << "the click link itself opens";
  }
  // Any other target opens in the browser.
  opened.clear();
  // The callback is empty because a target outside the purchase pages goes to the browser and
  // doesn't need it.
  ASSERT_TRUE(LetterClickLinks::consider(clickLink(std::string(32, '9')), {}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 20000));
  EXPECT_EQ(opened.front(), QUrl("https://example.org/news"));
  // Still only the purchase from the start: neither the four failures nor the news page were
  // routed inside the app.
  EXPECT_EQ(routed.size(), 1u);
  // An "http" target, which the link opener refuses, falls back to the click link.
  server_->patchAccount({{"click_target", "http://example.org/plain"}});
  opened.clear();
  const std::string plain(32, '8');
  ASSERT_TRUE(LetterClickLinks::consider(clickLink(plain), {}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 20000));
  EXPECT_EQ(opened.front(), clickLink(plain));
  // Exactly one opening: the refused target didn't reach the opener, and the fallback ran once.
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace tolvan::app
