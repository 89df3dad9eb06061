// The door rules, the door list's sources and its stored form, the pins and
// the SubjectPublicKeyInfo reader, and the TXT lookup's first-answer race
// over a scripted transport.

#include <gtest/gtest.h>

#include "app/features/nopay/api/nopay_endpoints.h"
#include "app/features/nopay/api/nopay_http.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/services/nopay_spki.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"

namespace tolvan::nopay {
namespace {

const NopayDoorNames kNames{"tolvanvpn.net", "tolvanvpn.com", {"gate", "porta"}};

Door door(const QString& host, const QString& base) {
  Door d;
  d.host = host;
  d.base = base;
  return d;
}

TEST(NopayDoorTrust, NamesAndUrls) {
  const NopayDoorTrust trust(kNames);
  struct Row {
    const char* host;
    const char* base;
    bool trusted;
  } rows[] = {
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net/__api/api", true},
      {"X1.TolvanVPN.net", "https://X1.TOLVANVPN.NET/__api/api/", true},
      {"x1.tolvanvpn.com", "https://x1.tolvanvpn.com/__api/api", true},
      {"api.tolvanvpn.com", "https://api.tolvanvpn.com/__api/api", false},
      {"api.tolvanvpn.net", "https://api.tolvanvpn.net/__api/api", true},
      {"a.b.tolvanvpn.net", "https://a.b.tolvanvpn.net/__api/api", false},
      {"tolvanvpn.net", "https://tolvanvpn.net/__api/api", false},
      {"x1.example.org", "https://x1.example.org/__api/api", false},
      {"-x.tolvanvpn.net", "https://-x.tolvanvpn.net/__api/api", false},
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net:8443/__api/api", false},
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net:443/__api/api", true},
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net/__api/api?", false},
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net/__api/api?a=1", false},
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net/__api/api#", true},
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net/__api/api#f", false},
      {"x1.tolvanvpn.net", "https://u@x1.tolvanvpn.net/__api/api", false},
      {"x1.tolvanvpn.net", "http://x1.tolvanvpn.net/__api/api", false},
      {"x1.tolvanvpn.net", "https://x2.tolvanvpn.net/__api/api", false},
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net/__api/api//", false},
      {"x1.tolvanvpn.net", "https://x1.tolvanvpn.net/api", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(trust.isTrusted(door(r.host, r.base)), r.trusted) << r.host << " " << r.base;
}

struct DoorList : ::testing::Test {
  QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
  }
  NopayDoorList make() {
    return NopayDoorList(kNames, [this] { return now; });
  }
  static QStringList hosts(const std::vector<Door>& doors) {
    QStringList out;
    for (const Door& d : doors) out.append(d.host);
    return out;
  }
};

TEST_F(DoorList, SourcesInOrderWithoutDuplicates) {
  NopayDoorList list = make();
  EXPECT_TRUE(list.doors().empty());
  EXPECT_EQ(hosts(list.fallbackDoors()),
            QStringList({"gate.tolvanvpn.net", "porta.tolvanvpn.net", "gate.tolvanvpn.com",
                         "porta.tolvanvpn.com"}));
  EXPECT_EQ(
      hosts(list.parseTxt(
          R"("d1.tolvanvpn.net","d2.tolvanvpn.com" x.example.org,,"api.tolvanvpn.com" a.b.tolvanvpn.net)")),
      QStringList({"d1.tolvanvpn.net", "d2.tolvanvpn.com"}));

  Door pinned = door("s1.tolvanvpn.net", "https://s1.tolvanvpn.net/__api/api");
  pinned.spkiSha256 = "pin-1";
  Door bad = door("s2.tolvanvpn.net", "https://s2.tolvanvpn.net:8443/__api/api");
  async::waitFor(list.update({pinned, bad, pinned}, NopayDoorsScope::all));
  list.updateFromTxt(R"("s1.tolvanvpn.net" "t1.tolvanvpn.net")");
  EXPECT_EQ(hosts(list.doors()), QStringList({"s1.tolvanvpn.net", "t1.tolvanvpn.net",
                                              "gate.tolvanvpn.net", "porta.tolvanvpn.net"}));
  EXPECT_EQ(list.pins()->length(), 1);
  EXPECT_TRUE(list.pins()->hasPin("S1.tolvanvpn.net"));
  EXPECT_FALSE(list.pins()->hasPin("t1.tolvanvpn.net"));

  // Stored, and read back by the next process.
  async::waitFor(list.persisted());
  NopayDoorList again = make();
  async::waitFor(again.load());
  EXPECT_EQ(hosts(again.doors()), hosts(list.doors()));
  EXPECT_EQ(again.scope(), NopayDoorsScope::all);
  EXPECT_EQ(again.pins()->pinFor("s1.tolvanvpn.net"), "pin-1");
  EXPECT_EQ(again.txtTime(), now);

  // The server withdraws its doors: none at all, not even the built-in ones.
  async::waitFor(again.update({}, NopayDoorsScope::nopay));
  EXPECT_TRUE(again.doors().empty());
  EXPECT_TRUE(again.fallbackDoors().empty());
  EXPECT_EQ(again.pins()->length(), 0);
}

TEST_F(DoorList, UnreadableStoresLeaveNoServerDoors) {
  auto* prefs = async::waitFor(app::SharedPreferences::getInstance());
  async::waitFor(prefs->setString(NopayDoorList::kPrefsKey,
                                  R"({"doors":[{"host":"s1.tolvanvpn.net"}],"ttl_s":"x"})"));
  NopayDoorList list = make();
  async::waitFor(list.load());
  EXPECT_FALSE(list.serverGaveDoors());
  async::waitFor(prefs->setString(NopayDoorList::kPrefsKey, "{not json"));
  async::waitFor(list.load());
  EXPECT_FALSE(list.serverGaveDoors());
}

struct ScriptedHttp : NopayHttp {
  // Per resolver origin: an answer body, "fail", or "hang" (answers only when released).
  std::map<QString, std::string> script;
  std::vector<std::shared_ptr<async::Completer<>>> hanging;
  std::vector<NopayHttpRequest> sent;
  async::Task<NopayHttpResponse> send(NopayHttpRequest request) override {
    sent.push_back(request);
    const std::string what = script[request.baseUrl];
    if (what == "hang") {
      auto c = async::Completer<>::create();
      hanging.push_back(c);
      co_await *c;
      throw NopayTransportException(NopayTransportKind::timeout);
    }
    if (what == "fail") throw NopayTransportException(NopayTransportKind::dns);
    co_return NopayHttpResponse{200, {}, Json::parse(what)};
  }
};

TEST_F(DoorList, TxtLookupTakesTheFirstAnswer) {
  ScriptedHttp http;
  const std::vector<NopayDohResolver> resolvers{{"https://r1", "/resolve"},
                                                {"https://r2", "/dns-query"},
                                                {"https://r3", "/resolve"},
                                                {"https://r4", "/dns-query"}};
  NopayDoorTxtResolver resolver(http, "_doors.tolvanvpn.net", resolvers);
  http.script = {
      {"https://r1", "hang"},
      {"https://r2", "hang"},
      {"https://r3", R"({"Status":0,"Answer":[{"type":16,"data":" \"d1.tolvanvpn.net\" "},
                                  {"type":5,"data":"cname"},{"type":16,"data":"\"d2.tolvanvpn.com\""}]})"},
      {"https://r4", "fail"}};
  EXPECT_EQ(async::waitFor(resolver.lookup()), R"("d1.tolvanvpn.net","d2.tolvanvpn.com")");
  ASSERT_EQ(http.sent.size(), 4u);
  EXPECT_EQ(http.sent[0].uri().toString(), "https://r1/resolve?name=_doors.tolvanvpn.net&type=TXT");
  EXPECT_EQ(http.sent[0].headers.at("Accept"), "application/dns-json");
  EXPECT_EQ(http.sent[0].timeout, std::chrono::seconds(4));

  http.sent.clear();
  http.script = {{"https://r1", "fail"},
                 {"https://r2", R"({"Status":3,"Answer":[{"type":16,"data":"x"}]})"},
                 {"https://r3", R"({"Status":0,"Answer":[]})"},
                 {"https://r4", "hang"}};
  auto lookup = resolver.lookup();
  EXPECT_FALSE(lookup.isReady());  // one resolver is still out
  for (auto& c : std::exchange(http.hanging, {})) c->complete();
  EXPECT_EQ(async::waitFor(std::move(lookup)), std::nullopt);
  for (auto& c : std::exchange(http.hanging, {})) c->complete();

  // The refresh runs only while the server gives doors, and at most once an hour.
  NopayDoorList list = make();
  http.script = {
      {"https://r1", R"({"Status":0,"Answer":[{"type":16,"data":"\"t9.tolvanvpn.net\""}]})"},
      {"https://r2", "fail"},
      {"https://r3", "fail"},
      {"https://r4", "fail"}};
  async::waitFor(list.refreshFromDns(resolver));
  EXPECT_TRUE(list.txtDoors().empty());
  async::waitFor(list.update({door("s1.tolvanvpn.net", "https://s1.tolvanvpn.net/__api/api")},
                             NopayDoorsScope::nopay));
  async::waitFor(list.refreshFromDns(resolver));
  EXPECT_EQ(hosts(list.txtDoors()), QStringList({"t9.tolvanvpn.net"}));
  http.script["https://r1"] =
      R"({"Status":0,"Answer":[{"type":16,"data":"\"t8.tolvanvpn.net\""}]})";
  now = now.addSecs(3599);
  async::waitFor(list.refreshFromDns(resolver));
  EXPECT_EQ(hosts(list.txtDoors()), QStringList({"t9.tolvanvpn.net"}));
  now = now.addSecs(1);
  async::waitFor(list.refreshFromDns(resolver));
  EXPECT_EQ(hosts(list.txtDoors()), QStringList({"t8.tolvanvpn.net"}));
}

TEST(NopayEndpoints, OrderKindsAndScope) {
  std::vector<Door> doors{door("d1.tolvanvpn.net", "https://d1.tolvanvpn.net/__api/api/"),
                          door("x.example.org", "https://x.example.org/__api/api"),
                          door("eu.tolvanvpn.net", "https://eu.tolvanvpn.net/__api/api")};
  NopayDoorsScope scope = NopayDoorsScope::nopay;
  NopayEndpoints e(
      {"https://api.tolvanvpn.com/api",
       "https://tolvanapi.net/api",
       "https://tolvanvpn.net/__api/api",
       {"https://eu.tolvanvpn.net/__api/api", "", "https://eu.tolvanapi.net/api//"}},
      NopayDoorTrust(kNames), [&] { return doors; }, [&] { return scope; },
      [] {
        return std::vector<Door>{
            door("gate.tolvanvpn.com", "https://gate.tolvanvpn.com/__api/api")};
      });
  QStringList listed;
  for (const auto& b : e.candidates()) listed.append(wireWord(b.via) + " " + b.url);
  EXPECT_EQ(
      listed,
      QStringList(
          {"primary https://api.tolvanvpn.com/api", "fallback https://tolvanapi.net/api",
           "mirror https://tolvanvpn.net/__api/api", "mirror https://eu.tolvanvpn.net/__api/api",
           "mirror https://eu.tolvanapi.net/api", "door https://d1.tolvanvpn.net/__api/api"}));
  EXPECT_EQ(e.regularCandidates().size(), 5u);
  scope = NopayDoorsScope::all;
  EXPECT_EQ(e.regularCandidates().size(), 6u);
  // Door kinds only: the door on a mirror's address counts as a door here.
  ASSERT_EQ(e.fallbackDoorCandidates().size(), 3u);
  EXPECT_EQ(e.fallbackDoorCandidates()[1].via, NopayVia::door);
  EXPECT_EQ(e.fallbackDoorCandidates()[2].url, "https://gate.tolvanvpn.com/__api/api");
  NopayRaceResult r;
  for (int i = 0; i < 10; ++i)
    r.attempts.push_back({NopayVia::door, false, i, QStringLiteral("tls")});
  EXPECT_EQ(r.eventProps()["tried"].size(), 8u);
  EXPECT_EQ(r.eventProps()["tried"][0].dump(),
            R"({"via":"door","ok":false,"ms":0,"err_code":"tls"})");
}

// DER pieces: tag, length (short or long form) and content.
QByteArray der(unsigned char tag, const QByteArray& content, int lengthBytes = 0) {
  QByteArray out(1, char(tag));
  const int n = int(content.size());
  if (lengthBytes == 0 && n < 0x80) {
    out.append(char(n));
  } else {
    const int count = lengthBytes ? lengthBytes : (n < 0x100 ? 1 : 2);
    out.append(char(0x80 | count));
    for (int i = count - 1; i >= 0; --i) out.append(char(i < 4 ? (n >> (8 * i)) & 0xFF : 0));
  }
  return out + content;
}

TEST(NopaySpki, ExtractsTheSubjectPublicKeyInfo) {
  const QByteArray spki =
      der(0x30, der(0x30, der(0x06, "\x2b\x65\x70")) + der(0x03, QByteArray(33, 'k')));
  const QByteArray five =
      der(0x02, "\x01") + der(0x30, "a") + der(0x30, "i") + der(0x30, "v") + der(0x30, "s");
  const QByteArray sig = der(0x30, der(0x06, "\x2b\x65\x70")) + der(0x03, QByteArray(65, 's'));
  const QByteArray v3 =
      der(0x30, der(0x30, der(0xA0, der(0x02, "\x02")) + five + spki + der(0xA3, "e")) + sig);
  const QByteArray v1 = der(0x30, der(0x30, five + spki) + sig);
  EXPECT_EQ(NopaySpki::extract(v3), spki);
  EXPECT_EQ(NopaySpki::extract(v1), spki);
  // Long-form lengths of one to four bytes read; five do not.
  EXPECT_EQ(NopaySpki::extract(der(0x30, der(0x30, five + spki, 4) + sig, 2)), spki);
  EXPECT_FALSE(NopaySpki::extract(der(0x30, der(0x30, five + spki, 5) + sig)));
  EXPECT_FALSE(NopaySpki::extract(v3.left(v3.size() - 1)));
  EXPECT_FALSE(NopaySpki::extract(der(0x30, der(0x30, five) + sig)));
  EXPECT_FALSE(NopaySpki::extract(QByteArray("\x30")));
  EXPECT_FALSE(NopaySpki::extract(der(0x1F, "x")));
  EXPECT_TRUE(NopaySpki::sha256Base64(v1));
  EXPECT_EQ(NopaySpki::sha256Base64(v1), NopaySpki::sha256Base64(v3));
}

TEST(NopaySpki, PinsCompareWithoutPaddingOrBlanks) {
  EXPECT_TRUE(NopaySpki::samePin(" abc= ", "abc"));
  EXPECT_TRUE(NopaySpki::samePin("abc==", "abc="));
  EXPECT_FALSE(NopaySpki::samePin("abc", "abd"));
  EXPECT_FALSE(NopaySpki::samePin("abc", "abcd"));
  NopayDoorPins pins;
  EXPECT_FALSE(pins.accepts("any.tolvanvpn.net", QSslCertificate()));
}

}  // namespace
}  // namespace tolvan::nopay
