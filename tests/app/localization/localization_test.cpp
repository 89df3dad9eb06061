/*
 * Checks the language tables, the process-wide current language code, the text assets of each
 * supported language, and Translations as C++ and QML read it. The asset tests load each language
 * through Translations::loadAsset and compare it with English, with the keys named in the app's
 * sources, or with wording rules. The fixture tests run Translations on preferences kept in a
 * temporary folder. AppLocale, SharedPreferences and the preferences store are shared by the whole
 * process, so tests that touch them reset them before and after.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <map>
#include <memory>

#include "app/localization/app_language.h"
#include "app/localization/app_locale.h"
#include "app/localization/live_translations.h"
#include "app/localization/translations.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using async::waitFor;

TEST(AppLanguage, OrdersAndPrefixes) {
  QStringList alphabetical;
  for (const AppLanguage& l : appLanguagesAlphabetical()) alphabetical << l.code;
  // The order does not follow the codes, since id comes before de; it fits the languages' own
  // names, as in Bahasa Indonesia, Deutsch, English.
  EXPECT_EQ(alphabetical.join(','), "id,de,en,es,fr,it,pt,tr,ru,ur,ar,zh");
  EXPECT_EQ(appSupportedLocales().front(), "en");
  EXPECT_EQ(appSupportedLocales().size(), 12u);

  // Region, script and letter case do not matter: pt_BR gives /pt and RU gives /ru. Chinese uses
  // /cn rather than its code zh. English, an unsupported language such as ja, and an empty tag all
  // give no prefix.
  const std::pair<const char*, const char*> prefixes[] = {
      {"pt_BR", "/pt"}, {"ja", ""}, {"zh-Hant", "/cn"}, {"en-US", ""}, {"RU", "/ru"}, {"", ""}};
  for (const auto& [tag, prefix] : prefixes) {
    EXPECT_EQ(websiteLocalePrefix(tag), QString(prefix)) << tag;
  }
  // Spaces are trimmed, case is folded and the part from the underscore on is dropped, leaving cn,
  // which is an alias of zh.
  EXPECT_EQ(primaryLanguage(" CN_x "), "zh");
}

TEST(AppLocale, NotifiesFromTheSecondDistinctCodeOn) {
  AppLocale::reset();
  int calls = 0;
  // Registered before the counting listener, so the counts below also show that a throwing
  // listener neither escapes update nor stops the next one.
  AppLocale::addListener([] { throw std::runtime_error("listener broke"); });
  AppLocale::addListener([&] { ++calls; });
  // The first code after a reset only sets the starting point, so no listener runs.
  AppLocale::update(QString("en"));
  EXPECT_EQ(AppLocale::code(), "en");
  EXPECT_EQ(calls, 0);
  AppLocale::update(QString("ru"));
  EXPECT_EQ(calls, 1);
  AppLocale::update(QString("ru"));
  EXPECT_EQ(calls, 1);
  // iw is the old code for Hebrew and is stored as he. Hebrew is not among the supported
  // languages, so AppLocale holds codes the app has no texts for.
  AppLocale::update(QString("iw"));
  EXPECT_EQ(AppLocale::code(), "he");
  EXPECT_EQ(calls, 2);
  // The counting listener refers to the local variable calls, so it must not stay registered once
  // this test returns.
  AppLocale::reset();
}

// Texts that read as English does: payment brands, and the shared words below.
const QSet<QString> kProperNames = {
    "checkout_method_apple_pay", "checkout_method_paypal", "checkout_method_sberpay",
    "referral_payout_method_paypal",
    // The assistant's payment methods by their brand names.
    "qel_payment_method.stripe_applepay", "qel_payment_method.stripe_googlepay",
    "qel_payment_method.stripe_samsungpay", "qel_payment_method.paypal",
    "qel_payment_method.cryptomus", "qel_payment_method.payssion_sbp_ru",
    "qel_payment_method.payssion_yoomoney_ru", "qel_payment_method.payssion_sberpay_ru",
    "qel_payment_method.payssion_tbank_ru", "qel_payment_method.payssion_mirpay_ru",
    "qel_payment_method.payssion_unionpay_cn",
    // Units, symbols and words several languages write as English does.
    "nopay.a.ms", "nopay.a.place_ms", "nopay.a.decimal_point", "nopay.a.ok",
    "nopay.a.pick_internet", "nopay.a.pick_vpn", "nopay.a.sec", "nopay.a2c.c3_mbps",
    "gift_picker_minute"};

TEST(TranslationAssets, EveryLanguageHasEveryEnglishKey) {
  const QVariantMap english = Translations::loadAsset("en");
  // With an empty English map the loops below would check nothing and pass.
  ASSERT_FALSE(english.isEmpty());
  for (const QString& code : appSupportedLocales()) {
    const QVariantMap texts = Translations::loadAsset(code);
    for (auto it = english.begin(); it != english.end(); ++it) {
      EXPECT_TRUE(texts.contains(it.key()))
          << code.toStdString() << " lacks " << it.key().toStdString();
      EXPECT_FALSE(texts.value(it.key()).toString().trimmed().isEmpty()) << code.toStdString();
      // An exemption covers the key in all languages at once, so a key listed in kProperNames is
      // no longer checked for a forgotten translation anywhere.
      if (code != "en" && !kProperNames.contains(it.key())) {
        EXPECT_NE(texts.value(it.key()), it.value())
            << code.toStdString() << " keeps the English " << it.key().toStdString();
      }
    }
    // Once each English key is known to be present, equal sizes mean there are no extra keys.
    EXPECT_EQ(texts.size(), english.size()) << code.toStdString() << " has keys English lacks";
  }
}

// The German texts speak to the user in one form, the informal one most
// of them use: a capital "Sie" or "Ihr…" inside a sentence is the formal
// address (at a sentence's start it may be "they" or "their").
TEST(TranslationAssets, GermanTextsAddressTheUserInOneForm) {
  // The lookbehind skips a word that follows a sentence mark and exactly one space. "Fertig. Sie"
  // gives no match, while "Wenn Sie" matches at 5 and fails below. After a line break or two
  // spaces the word still counts as inside the sentence.
  static const QRegularExpression formal(
      QStringLiteral("(?<![.!?:] )\\b(Sie|Ihnen|Ihr|Ihre|Ihrem|Ihren|Ihrer|Ihres)\\b"));
  const QVariantMap german = Translations::loadAsset("de");
  ASSERT_FALSE(german.isEmpty());
  for (auto it = german.begin(); it != german.end(); ++it) {
    const QString text = it.value().toString();
    for (auto m = formal.globalMatch(text); m.hasNext();) {
      const auto found = m.next();
      // A text that opens with the word has no mark before it, so the pattern matches at 0, and
      // that position is accepted here.
      EXPECT_EQ(found.capturedStart(), 0)
          << it.key().toStdString() << ": " << text.toStdString();
    }
  }
}

// Every key the sources name literally, with the first file that names it:
// the C++ translation calls and QML's `t("key")` and `strings["key"]`.
std::map<QString, QString> keysInSources(const QString& root) {
  // The key must be the first argument and a literal starting with a small letter; keys put
  // together at run time are not seen. The re delimiter is needed because the pattern itself
  // contains a bracket followed by a quote.
  static const QRegularExpression cpp(
      R"re(\b(?:tr_|trKey|trWith|tr)\(\s*(?:QStringLiteral\(\s*)?"([a-z][A-Za-z0-9_.]*)")re");
  static const QRegularExpression qml(R"re((?:\bt\(\s*|strings\[\s*)"([a-z][A-Za-z0-9_.]*)")re");
  std::map<QString, QString> keys;
  QDirIterator it(root, {"*.cpp", "*.h", "*.qml"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(file.readAll());
    const QRegularExpression& rx = path.endsWith(".qml") ? qml : cpp;
    // emplace leaves an existing entry alone, so a repeated key keeps the path found first.
    for (auto m = rx.globalMatch(text); m.hasNext();) keys.emplace(m.next().captured(1), path);
  }
  return keys;
}

TEST(TranslationAssets, EveryKeyTheSourcesNameHasATextInEveryLanguage) {
  const auto keys = keysInSources(QStringLiteral(TOLVAN_SOURCE_DIR "/app"));
  // The scan must see the sources; a handful of keys means a broken pattern.
  ASSERT_GT(keys.size(), 100u);
  for (const QString& code : appSupportedLocales()) {
    const QVariantMap texts = Translations::loadAsset(code);
    for (const auto& [key, file] : keys) {
      // A missing key yields an invalid QVariant, which reads as an empty string, so absent and
      // blank texts both fail here.
      EXPECT_FALSE(texts.value(key).toString().trimmed().isEmpty())
          << code.toStdString() << " has no text for \"" << key.toStdString() << "\" ("
          << file.toStdString() << ")";
    }
  }
}

// The product name reads "TolvanVPN" in every shown text, translated or
// written in a page, never with a space.
TEST(TranslationAssets, TheProductNameIsWrittenOneWay) {
  static const QRegularExpression spaced(R"(Tolvan\s+VPN)");
  for (const QString& code : appSupportedLocales()) {
    const QVariantMap texts = Translations::loadAsset(code);
    for (auto it = texts.begin(); it != texts.end(); ++it)
      EXPECT_FALSE(it.value().toString().contains(spaced))
          << code.toStdString() << " " << it.key().toStdString();
  }
  int pages = 0;
  QDirIterator it(QStringLiteral(TOLVAN_SOURCE_DIR "/app"), {"*.qml"}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    ++pages;
    // The raw source is searched, so a spaced name in a QML comment fails too.
    EXPECT_FALSE(QString::fromUtf8(file.readAll()).contains(spaced)) << file.fileName().toStdString();
  }
  // Guards against a wrong folder, where no page would be read and the test would pass.
  ASSERT_GT(pages, 0);
}

class TranslationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppLocale::reset();
    SharedPreferences::resetInstance();
    AtomicPrefsOptions o;
    // The path is copied into the lambda, so the provider does not depend on the fixture object.
    o.directoryProvider = [p = dir_.path()] { return std::optional<QString>(p); };
    AtomicPrefsStore::install(o);
  }
  void TearDown() override {
    // Pending writes must finish while the folder exists: dir_ deletes it when the fixture is
    // destroyed, after TearDown. The in-memory store then takes over for later tests.
    waitFor(AtomicPrefsStore::flushInstalled());
    SharedPreferences::resetInstance();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    AppLocale::reset();
  }
  QTemporaryDir dir_;
};

TEST_F(TranslationsTest, SavedChoiceWinsOverTheStartLocale) {
  // The inner wait yields the preferences instance, the outer one waits for the write, so the
  // choice is stored before initialize looks for it.
  waitFor(waitFor(SharedPreferences::getInstance())->setString("locale", "de"));
  Translations& t = Translations::instance();
  waitFor(t.initialize(QString("ru")));
  EXPECT_EQ(t.locale(), "de");
  EXPECT_EQ(t.strings().value("continue").toString(), "Weiter");
  EXPECT_EQ(AppLocale::code(), "de");
}

TEST_F(TranslationsTest, StartLocaleThenChoiceIsSaved) {
  Translations& t = Translations::instance();
  // in is the old code for Indonesian and becomes id.
  waitFor(t.initialize(QString("in")));
  EXPECT_EQ(t.locale(), "id");
  EXPECT_FALSE(t.setLocale("ja"));
  EXPECT_TRUE(t.setLocale("ar"));
  EXPECT_TRUE(t.rightToLeft());
  EXPECT_EQ(tr("retry"), "إعادة المحاولة");
  // Flushing and then dropping the instance makes the next read come back through the store
  // instead of from values held in memory.
  waitFor(AtomicPrefsStore::flushInstalled());
  SharedPreferences::resetInstance();
  EXPECT_EQ(waitFor(SharedPreferences::getInstance())->getString("locale"), QString("ar"));
  // A missing key shows as itself.
  EXPECT_EQ(t.t("no_such_key"), "no_such_key");
}

// A binding that calls I18n.t, with fields or without, follows a change of
// language at once, as one that reads I18n.strings does.
TEST_F(TranslationsTest, BindingsThatCallTFollowALanguageChange) {
  Translations& t = Translations::instance();
  waitFor(t.initialize(QString("en")));
  QQmlEngine engine;
  engine.rootContext()->setContextProperty("I18n", LiveTranslations::of(&engine));
  QQmlComponent component(&engine);
  component.setData("import QtQml\n"
                    "QtObject {\n"
                    "  property string plain: I18n.t('continue')\n"
                    "  property string filled: I18n.t('update_settings_version', {version: '1.2'})\n"
                    "  property string listed: I18n.strings['continue']\n"
                    "}\n",
                    QUrl());
  // Declared after the engine and the component, so the object is destroyed before them.
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  EXPECT_EQ(object->property("plain").toString(), "Continue");
  const QString english = object->property("filled").toString();
  EXPECT_EQ(english, tr("update_settings_version", {{"version", "1.2"}}));
  // The checks follow without running the event loop, so the bindings must be updated by the time
  // setLocale returns.
  ASSERT_TRUE(t.setLocale("de"));
  EXPECT_EQ(object->property("plain").toString(), "Weiter");
  EXPECT_EQ(object->property("listed").toString(), "Weiter");
  EXPECT_EQ(object->property("filled").toString(),
            tr("update_settings_version", {{"version", "1.2"}}));
  // The comparison with tr alone would also pass if both sides had stayed English.
  EXPECT_NE(object->property("filled").toString(), english);
  // A second switch shows that the bindings still follow after having been evaluated again once.
  ASSERT_TRUE(t.setLocale("en"));
  EXPECT_EQ(object->property("plain").toString(), "Continue");
}

}  // namespace
}  // namespace tolvan::app
