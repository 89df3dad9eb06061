// Local DNS rules: the text's checks, the per-owner store and the core's
// feature JSON.

#include <gtest/gtest.h>

#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/windows_local_dns/windows_local_dns.h"
#include "app/utils/app_errors.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using nlohmann::json;
using L = WindowsLocalDns;

// Gives the message of the refusal, or an empty string when the text is accepted. No case expects
// an empty message, so a rule let through by mistake shows up as a mismatch. Other exception types
// are not caught.
std::string failureOf(const QString& text) {
  try {
    L::parse(text);
  } catch (const FormatException& e) {
    return e.what();
  }
  return "";
}

// The domains differ (host0.corp, host1.corp and so on), so a long text can fail only for its
// number of rules and not for a duplicate.
QString rules(int count) {
  QString text;
  for (int i = 0; i < count; ++i) text += QString("host%1.corp = 10.0.0.1\n").arg(i);
  return text;
}

TEST(WindowsLocalDnsParse, RulesAreNormalised) {
  EXPECT_EQ(L::parse("intra.example=192.168.1.1"),
            json::parse(R"([{"domain":"intra.example","resolvers":["192.168.1.1"]}])"));
  // Names are lowercased and lose their final dot, repeated resolvers are merged, and blank lines
  // are skipped. All three line ends work, including the lone \r before last.home. Link-local
  // 169.254 addresses count as private.
  EXPECT_EQ(L::parse("\r\n  Corp.Example.  = 10.1.1.1 , 10.1.1.1,172.16.0.9 \r\n\n"
                     "nas.home=169.254.3.3\rlast.home = 192.168.0.2"),
            json::parse(R"([{"domain":"corp.example","resolvers":["10.1.1.1","172.16.0.9"]},
                            {"domain":"nas.home","resolvers":["169.254.3.3"]},
                            {"domain":"last.home","resolvers":["192.168.0.2"]}])"));
  EXPECT_EQ(L::parse(""), json::array());
  // Sixteen rules are the most allowed; seventeen are refused in the next test.
  EXPECT_EQ(L::parse(rules(16)).size(), 16u);
}

TEST(WindowsLocalDnsParse, InvalidLinesFailWithTheirMessage) {
  const std::vector<std::pair<QString, std::string>> cases = {
      {"a.example", "Invalid DNS rule"},
      {"a.example=10.0.0.1=10.0.0.2", "Invalid DNS rule"},
      {"intranet=10.0.0.1", "Invalid DNS domain"},
      {"-bad.example=10.0.0.1", "Invalid DNS domain"},
      {"bad_label.example=10.0.0.1", "Invalid DNS domain"},
      {QString(64, 'a') + ".example=10.0.0.1", "Invalid DNS domain"},
      {QString(250, 'a').replace(QRegularExpression("(.{60})"), "\\1.") + ".ex=10.0.0.1",
       "Invalid DNS domain"},
      {"10.0.0.5=10.0.0.1", "Invalid DNS domain"},
      {"a.example=10.0.0.1\nA.Example.=10.0.0.2", "Invalid DNS domain"},
      {"a.example=10.203.0.53", "Private IPv4 DNS required"},
      {"a.example=10.203.0.255", "Private IPv4 DNS required"},
      {"a.example=8.8.8.8", "Private IPv4 DNS required"},
      {"a.example=172.32.0.1", "Private IPv4 DNS required"},
      {"a.example=010.0.0.1", "Private IPv4 DNS required"},
      {"a.example=fd00::1", "Private IPv4 DNS required"},
      {"a.example=", "Private IPv4 DNS required"},
      {"a.example=10.0.0.1,,10.0.0.2", "Private IPv4 DNS required"},
      {"a.example=10.0.0.1,10.0.0.1,10.0.0.1,10.0.0.1", "Private IPv4 DNS required"},
      {rules(17), "Too many DNS rules"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(failureOf(text), message) << text.toStdString();
  EXPECT_TRUE(L::isPrivateResolver("10.203.1.1")) << "only the /24 belongs to the core";
}

class WindowsLocalDnsTest : public ::testing::Test {
 protected:
  // Token, store and preferences are process-wide, so each test starts from an empty in-memory
  // store. The owner name contains / and @ to exercise the escaping in the storage key.
  void SetUp() override {
    services::MyAPI::resetForTesting();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    signIn("owner/1@x");
  }
  void TearDown() override {
    services::MyAPI::resetForTesting();
    SharedPreferences::resetInstance();
  }
  // Builds a token in the three-part JWT shape. Only the middle part has real content: the claims
  // in base64url without padding, with the owner under client_id.
  static void signIn(const std::string& owner) {
    const QByteArray claims = QByteArray::fromStdString(json{{"client_id", owner}}.dump());
    services::MyAPI::accessToken =
        "h." +
        QString::fromLatin1(
            claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
        ".s";
  }
  // A scope belongs to the account at the moment of the call, so tests take a new one after each
  // signIn unless they want an outdated one.
  static services::ScopePtr scope() { return services::MyAPI::captureAccountRequestScope(); }
};

TEST_F(WindowsLocalDnsTest, RulesAreKeptPerOwnerAndReachTheCoreFeatures) {
  waitFor(L::save(scope(), "  corp.example = 10.1.1.1\n"));
  EXPECT_EQ(L::key(scope()), "orvix.local_dns.v1.owner%2F1%40x");
  // The stored text is trimmed but not normalised: the blanks around "=" remain as the user typed
  // them.
  EXPECT_EQ(waitFor(L::load(scope())), "corp.example = 10.1.1.1");

  // The features value is a string that holds JSON, not a nested object, so it has to be parsed
  // again before comparing.
  const json options = {{"mtu", 1280}, {"features", R"({"ipv6":true})"}};
  const json out = waitFor(L::startOptions(options, scope(), json{{"profile_type", "paid"}}));
  EXPECT_EQ(out["mtu"], 1280);
  EXPECT_EQ(json::parse(out["features"].get<std::string>()),
            json::parse(R"({"ipv6":true,"local_dns":[{"domain":"corp.example",
                            "resolvers":["10.1.1.1"]}]})"));
  EXPECT_EQ(options["features"], R"({"ipv6":true})") << "the caller's map is not changed";
  // Options without any features still get the rules; the string is then created.
  EXPECT_EQ(json::parse(waitFor(L::startOptions(json::object(), scope(), {}))["features"]
                            .get<std::string>())["local_dns"]
                .size(),
            1u);

  // Free profiles and company devices start without them.
  for (const json& profile :
       {json{{"profile_type", "free"}}, json{{"device_id", "C0B0C0B0" + std::string(24, 'f')}}})
    EXPECT_EQ(waitFor(L::startOptions(options, scope(), profile)), options) << profile.dump();
  // The prefix alone does not make a company device: this id has 8 characters, the one above 32.
  // The rules are therefore added and the options differ.
  EXPECT_NE(waitFor(L::startOptions(options, scope(), json{{"device_id", "c0b0c0b0"}})), options);

  // Another owner has no rules.
  signIn("owner-2");
  EXPECT_EQ(waitFor(L::load(scope())), "");
  // Without rules the options come back as they were, with no empty local_dns list added.
  EXPECT_EQ(waitFor(L::startOptions(options, scope(), {})), options);
}

TEST_F(WindowsLocalDnsTest, InvalidTextIsNeverStoredAndAStoredOneFailsTheStart) {
  EXPECT_THROW(waitFor(L::save(scope(), rules(17))), FormatException);
  EXPECT_EQ(waitFor(L::load(scope())), "");
  SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
  // Writes straight to the preferences, past the check in save, to get an invalid rule into the
  // store.
  waitFor(prefs->setString(L::key(scope()).toStdString(), "x.example=8.8.8.8"));
  EXPECT_THROW(waitFor(L::load(scope())), FormatException);
  // The start fails instead of quietly going on without the rules.
  EXPECT_THROW(waitFor(L::startOptions(json::object(), scope(), {})), FormatException);
}

TEST_F(WindowsLocalDnsTest, ScopeMustStayCurrentAndSignedIn) {
  const services::ScopePtr old = scope();
  signIn("owner-2");
  // signIn only replaces the token, so the revision is raised by hand to make the scope taken
  // earlier outdated.
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  // The rule itself is valid, so the error can come only from the outdated scope.
  EXPECT_THROW(waitFor(L::save(old, "a.example=10.0.0.1")), services::StateError);
  services::MyAPI::accessToken.reset();
  const json options = {{"features", "{}"}};
  // Being signed out does not block a start, while reading the rules directly is an error.
  EXPECT_EQ(waitFor(L::startOptions(options, scope(), {})), options) << "no owner: unchanged";
  EXPECT_THROW(waitFor(L::load(scope())), services::StateError) << "signed out";
}

}  // namespace
}  // namespace tolvan::app
