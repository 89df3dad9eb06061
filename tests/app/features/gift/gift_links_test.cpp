// Gift codes out of links, the pending code in the preferences, purchase
// availability, and the share texts and links of a gift.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/features/gift/gift_access.h"
#include "app/features/links/gift_links.h"
#include "app/localization/translations.h"
#include "app/services/api_deployment.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using async::waitFor;

// One code in two spellings. Links carry the dashed form, and GiftLinks returns and stores the
// form without dashes.
const QString kCode = QStringLiteral("ABCDEFGHIJKLMNOP");
const QString kDashed = QStringLiteral("ABCD-EFGH-IJKL-MNOP");

class GiftLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old preferences instance is dropped before the new store is installed, so the one a case
    // asks for is obtained with that store in place.
    SharedPreferences::resetInstance();
    AtomicPrefsOptions o;
    // The path is copied into the lambda, so the provider does not depend on the fixture object.
    o.directoryProvider = [p = dir_.path()] { return std::optional<QString>(p); };
    AtomicPrefsStore::install(o);
    // GiftLinks is a single instance for the whole program, so a code left by an earlier test
    // would still be in it.
    waitFor(GiftLinks::instance().clearPending());
  }
  void TearDown() override {
    waitFor(GiftLinks::instance().clearPending());
    // Writes still under way have to finish while the directory exists; dir_ removes it when the
    // fixture is destroyed, right after this method. The store in memory set below then keeps
    // later suites away from the removed path.
    waitFor(AtomicPrefsStore::flushInstalled());
    SharedPreferences::resetInstance();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  }
  // Reads the key straight from the preferences, past GiftLinks, so a case can tell what was
  // stored from what the instance holds in memory.
  static std::optional<QString> stored() {
    SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
    return prefs->getString(GiftLinks::kPendingKey);
  }
  QTemporaryDir dir_;
};

TEST_F(GiftLinksTest, CodesComeOnlyFromGiftLinksOfTheServicesHosts) {
  // The host comes from the current deployment, so the table holds for whichever one is
  // configured. An empty host would turn the web links into nonsense.
  const QString site = services::ApiDeployment::current().siteHost;
  ASSERT_FALSE(site.isEmpty());
  // A two-letter language may stand before gift, so /de/gift/ passes and /deu/gift/ does not. The
  // gift_code parameter helps where the path is no gift link, but does not rescue a gift path with
  // a bad code: /gift/NOTACODE stays refused. Another host or scheme is refused whatever the rest
  // says.
  const struct {
    QString text;
    std::optional<QString> code;
  } cases[] = {
      {"tolvanvpn://gift/" + kDashed, kCode},
      {"tolvanvpn://gift/" + kDashed + "/more", std::nullopt},
      {"tolvanvpn://order/" + kDashed, std::nullopt},
      {"https://" + site + "/gift/" + kDashed.toLower(), kCode},
      {"https://www." + site + "/de/gift/" + kDashed, kCode},
      {"https://" + site + "/deu/gift/" + kDashed, std::nullopt},
      {"https://" + site + "/deu/gift/x?gift_code=" + kDashed, kCode},
      {"https://" + site + "/gift/NOTACODE?gift_code=" + kDashed, std::nullopt},
      {"https://elsewhere.example/gift/" + kDashed + "?gift_code=" + kDashed, std::nullopt},
      {"ftp://" + site + "/gift/" + kDashed, std::nullopt},
      {"gift_code=" + kDashed, kCode},
      {"gift_code=", std::nullopt},
      {kDashed, std::nullopt},
      {"  tolvanvpn://gift/" + kDashed + "  ", kCode},
      {"tolvanvpn://gift/" + kDashed + "?" + QString(600, u'a'), std::nullopt},
      {"tolvanvpn://gift/ABCD%2FEFGH%2FIJKL%2FMNOP", std::nullopt},
  };
  // Lower case and blanks around the text are accepted, a bare code is not. The row with 600 added
  // letters is 637 characters long and is refused although its path holds a good code. Escaped
  // slashes do not pass as the dashes between groups.
  for (const auto& c : cases)
    EXPECT_EQ(GiftLinks::codeFromText(c.text), c.code) << c.text.left(80).toStdString();
  EXPECT_EQ(GiftLinks::codeFromText(std::nullopt), std::nullopt);
}

TEST_F(GiftLinksTest, AStoredCodeIsAnnouncedOnceAndSurvivesUntilCleared) {
  int announced = 0;
  // Adds one only for a change that brings a code, so clearing the value does not count. The
  // lambda refers to a local variable while the instance lives on, so the listener has to be
  // removed before the test ends.
  const int id = GiftLinks::instance().code.addListener([&](const auto& v) { announced += v.has_value(); });
  const QString link = "tolvanvpn://gift/" + kDashed;
  EXPECT_TRUE(waitFor(GiftLinks::instance().consider(link)));
  // The second call still returns true, because the text does hold a code. It is the announcement
  // that is skipped, as the value does not change.
  EXPECT_TRUE(waitFor(GiftLinks::instance().consider(link)));
  // A code without a link is not taken, and the refusal leaves the pending code alone, as the
  // reads below show.
  EXPECT_FALSE(waitFor(GiftLinks::instance().consider(kDashed)));
  EXPECT_EQ(announced, 1) << "the same code twice is announced once";
  EXPECT_EQ(stored(), kCode);
  EXPECT_EQ(waitFor(GiftLinks::instance().pending()), kCode);

  // Kept for a sign-in detour: stored, not announced.
  waitFor(GiftLinks::instance().setPending(QStringLiteral("OTHERCODE0000000"), false));
  EXPECT_EQ(stored(), "OTHERCODE0000000");
  // After a silent setPending() the two places differ on purpose: the preferences hold the new
  // code while the observable value keeps the old one. clearPending() empties both.
  EXPECT_EQ(GiftLinks::instance().code.value(), kCode);
  waitFor(GiftLinks::instance().clearPending());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(GiftLinks::instance().code.value(), std::nullopt);
  EXPECT_EQ(waitFor(GiftLinks::instance().pending()), std::nullopt);
  GiftLinks::instance().code.removeListener(id);
}

TEST(GiftAvailability, FirstRuleThatApplies) {
  GiftCatalog usable;
  usable.enabled = true;
  // Three months for 12.99 come to 4.33 a month.
  usable.terms.push_back(GiftTerm{3, 12.99, "USD", 4.33});
  usable.methods = {QStringLiteral("stripe_card")};
  GiftCatalog off = usable;
  off.enabled = false;
  GiftCatalog noMethods = usable;
  noMethods.methods.clear();
  const CheckoutDecision gateway{CheckoutRoute::gateway, false, CheckoutReason::serverFlag};
  const CheckoutDecision store{CheckoutRoute::store, false, CheckoutReason::store};
  using A = GiftPurchaseAvailability;
  // Rows are ordered by the rule that decides them. A missing catalogue comes first, even with
  // offers at hand, then the disabled flag. After that the route matters: the store route needs
  // offers, while the gateway route ignores them and needs at least one payment method.
  const struct {
    std::optional<GiftCatalog> catalog;
    bool offers;
    CheckoutDecision checkout;
    A availability;
  } cases[] = {
      {std::nullopt, true, gateway, A::catalogUnavailable},
      {off, true, gateway, A::disabled},
      {usable, true, store, A::available},
      {usable, false, store, A::channelRestricted},
      {noMethods, false, gateway, A::catalogUnavailable},
      {usable, false, gateway, A::available},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GiftPurchaseAccess::availabilityOf(c.catalog, c.offers, c.checkout), c.availability)
        << giftPurchaseAvailabilityText(c.availability).toStdString();
}

TEST(GiftShare, OwnTextsWithTheLinkElseTheAppsText) {
  // The texts are compared as keys, whatever an earlier suite of the program loaded.
  app::Translations::instance().resetForTesting();
  const auto gift = [](Json share) {
    return Gift::fromJson({{"term_months", 3}, {"link", "https://s.example/gift/X"}, {"share_text", share}});
  };
  // The text in the asked language gets the link added after a blank, unless it already contains
  // it. If there is just one text, it is used even in another language. With two foreign ones, or
  // none at all, the app's own text is taken.
  const struct {
    Json share;
    QString text;
  } cases[] = {
      {{{"en", "A gift for you"}}, "A gift for you https://s.example/gift/X"},
      {{{"en", "Open https://s.example/gift/X now"}}, "Open https://s.example/gift/X now"},
      {{{"de", "Ein Geschenk"}}, "Ein Geschenk https://s.example/gift/X"},
      {{{"de", "Ein Geschenk"}, {"fr", "Un cadeau"}}, "gift_share_text"},
      {nullptr, "gift_share_text"},
  };
  for (const auto& c : cases) EXPECT_EQ(giftShareText(gift(c.share), "en"), c.text) << c.share.dump();
}

TEST(GiftShare, MessengerAndMailLinksEncodeTheirParts) {
  const QString link = QStringLiteral("https://s.example/gift/X");
  const QString text = QStringLiteral("Für dich & mehr ") + link;
  // Turns the link into its fully encoded form, as toString() would otherwise show some characters
  // decoded. A channel without a link gives an empty string.
  const auto uri = [&](GiftShareChannel c) {
    const auto u = giftShareUri(c, link, QStringLiteral("A gift"), text);
    return u ? u->toString(QUrl::FullyEncoded) : QString();
  };
  // Telegram takes the link as a parameter of its own, so it is cut from the text together with
  // the blank before it. WhatsApp below has one parameter and gets the whole text. The & must
  // become %26, or it would end the text early.
  EXPECT_EQ(uri(GiftShareChannel::telegram),
            "https://t.me/share/url?url=https%3A%2F%2Fs.example%2Fgift%2FX&text=F%C3%BCr%20dich%20%26%20mehr");
  EXPECT_EQ(uri(GiftShareChannel::whatsapp),
            "https://wa.me/?text=F%C3%BCr%20dich%20%26%20mehr%20https%3A%2F%2Fs.example%2Fgift%2FX");
  EXPECT_TRUE(uri(GiftShareChannel::viber).startsWith("viber://forward?text=F%C3%BCr%20dich"));
  EXPECT_TRUE(uri(GiftShareChannel::sms).startsWith("sms:?&body=F%C3%BCr"));
  EXPECT_TRUE(uri(GiftShareChannel::email).startsWith("mailto:?subject=A%20gift&body=F%C3%BCr"));
  // These channels have no address to open, so the function returns nothing for them.
  for (auto c : {GiftShareChannel::signal, GiftShareChannel::copyLink, GiftShareChannel::copyCode,
                 GiftShareChannel::qr, GiftShareChannel::system})
    EXPECT_FALSE(giftShareUri(c, link, QStringLiteral("s"), text)) << giftShareWire(c).toStdString();
  // The names sent to the backend use underscores, unlike the enumerators.
  EXPECT_EQ(giftShareWire(GiftShareChannel::copyLink), "copy_link");
  EXPECT_EQ(giftShareWire(GiftShareChannel::copyCode), "copy_code");
}

}  // namespace
}  // namespace tolvan::app
