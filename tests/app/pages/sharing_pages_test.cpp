// The sharing pages' states against a local HTTPS backend that each test
// scripts: the share VPN page's link requests, the sharing page's lists,
// actions and speed-limit probe, the share speed limit page's saves, and
// the share load geometry the card and strip draw.

#include <gtest/gtest.h>

#include <QTest>

#include "app/pages/referral/referral_page.h"
#include "app/pages/settings/share_speed_limit_page.h"
#include "app/pages/settings/share_vpn_page.h"
#include "app/pages/settings/sharing_page.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/outbound_links.h"
#include "app/widgets/share_load/share_load_view.h"
#include "app/widgets/share_sheet.h"
#include "app/widgets/speed_limit/speed_limit_texts.h"
#include "tests/app/pages/pages_backend.h"
#include "tests/app/services/support/recorded_events.h"

namespace tolvan::app {
namespace {

using nlohmann::json;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;

// Wraps the payload in the 200 success envelope, so a test's script writes just the part under
// "data".
ServerReply shareOk(const json& data) {
  return ServerReply::json(200, {{"status", "success"}, {"data", data}});
}

// The parse result is dereferenced unchecked, so the JSON built here has to stay acceptable to
// fromJson. Passing "shared" as the tier gives the kind of service that the link page makes no
// requests for.
models::ActiveService shareService(const std::string& id, const std::string& tier = "personal") {
  json j = {{"id", id}, {"location", "Berlin"}, {"ipv4", "198.51.100.7"}, {"service_tier", tier}};
  return *models::ActiveService::fromJson(j);
}

// Returns the newest event with this name, or null if none was recorded. The result points at one
// function-level static, so the next successful lookup overwrites what an earlier pointer shows;
// read one event before asking for another.
const tolvan::testing::RecordedEvent* lastShareEvent(const std::string& name) {
  const auto& events = tolvan::testing::recordedActions();
  static tolvan::testing::RecordedEvent found;
  // Searching from the end matters when a test triggers the same event more than once, as the
  // looped save cases do.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name == name) {
      // The copy keeps the result readable even if the recorded list grows or is cleared
      // afterwards.
      found = *it;
      return &found;
    }
  }
  return nullptr;
}

class ShareVpnPageTest : public tolvan::testing::PagesBackend {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    signIn();
    // Cleared after sign-in, so a lookup finds just what was recorded from here on.
    tolvan::testing::clearRecordedEvents();
  }
  // The callbacks capture the fixture and write to its lists. The pages are locals of the test
  // body, so they are destroyed before the fixture they write to.
  ShareVpnPageModel::Ports ports() {
    ShareVpnPageModel::Ports p;
    p.copyText = [this](const QString& text) { copied << text; };
    // A coroutine that takes its text by value, so the frame owns its copy. It reports "success",
    // after which the page is expected to record share_invite_sent.
    p.share = [this](QString text, QString) -> async::Task<QString> {
      shared << text;
      co_return QStringLiteral("success");
    };
    return p;
  }
  QStringList copied, shared;
};

// The scheme is dropped for http and https. Up to 34 characters stay whole; a longer address
// becomes its first 22, an ellipsis and its last 6, so 35 characters shrink to 29. Another scheme
// is left as it stands.
TEST_F(ShareVpnPageTest, ShortAddressKeepsThirtyFourCharactersAfterTheScheme) {
  const QString k34(34, 'a');
  // 29 + 6 = 35 characters, one over the limit, with a tail that differs from the head so the test
  // can tell which end was kept.
  const QString k35 = QString(29, 'b') + "cdefgh";
  struct Case {
    QString url, shown;
  } cases[] = {
      {"https://" + k34, k34},
      {"http://" + k34, k34},
      {"https://" + k35, k35.left(22) + "…" + "cdefgh"},
      {"tolvan://x", "tolvan://x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShareVpnPageModel::shortUrl(c.url), c.shown) << c.url.toStdString();
  // The share sheet's mail carries no recipient: a subject and body are enough to open it.
  EXPECT_TRUE(canLaunchUrl(shareMailtoLink("Join: https://tolvan.example/s/1", "Share VPN")));
  // With no recipient, subject or body there is nothing to open a mail with, so the bare scheme is
  // refused.
  EXPECT_FALSE(canLaunchUrl("mailto:"));
}

TEST_F(ShareVpnPageTest, LinkIsMadeOnOpenAndServiceScopeCountsAccountShares) {
  // One script serves both calls the page makes: a POST creates the link and anything else gets
  // the list of existing shares.
  answer = [](const ServerRequest& r) {
    if (r.method == "POST")
      return shareOk({{"id", 7}, {"url", "https://tolvan.example/s/abc"}});
    return shareOk({{"shares",
                     {{{"id", 1}, {"scope", "account"}},
                      {{"id", 2}, {"scope", "service"}, {"service_id", "svc-1"}},
                      {{"id", 3}, {"scope", "service"}, {"service_id", "svc-9"}}}}});
  };
  ShareVpnPageModel page(shareService("svc-1"), ports());
  async::waitFor(page.startNow());
  EXPECT_FALSE(page.creating());
  EXPECT_EQ(page.url(), "https://tolvan.example/s/abc");
  // Two of the three shares count for svc-1: the account-wide one, which covers it too, and its
  // own. The share of svc-9 is left out.
  EXPECT_EQ(page.usageText(), tr("share_manage_count", {{"used", "2"}}));
  // The first request to the invites path is the one made on opening, before any user action.
  const json body = tolvan::testing::bodyOf(requestsTo("/api/shares/invites").front());
  EXPECT_EQ(body["scope"], "service");
  EXPECT_EQ(body["service_id"], "svc-1");
  const auto* created = lastShareEvent("share_invite_create_submitted");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->properties["via"], "link");
  // The invitation id comes from the server's answer, so the event has to be recorded after the
  // reply, not when the request goes out.
  EXPECT_EQ(created->properties["invite_id"], 7);
  EXPECT_EQ(created->properties["service_id"], "svc-1");

  async::waitFor(page.copyLinkNow());
  EXPECT_EQ(copied, QStringList{"https://tolvan.example/s/abc"});
  EXPECT_EQ(page.message(), tr("share_link_copied"));
  async::waitFor(page.sendLinkNow());
  // Fatal on a mismatch, because front() on an empty list is undefined.
  ASSERT_EQ(shared.size(), 1);
  EXPECT_TRUE(shared.front().contains("https://tolvan.example/s/abc"));
  EXPECT_EQ(lastShareEvent("share_invite_sent")->properties["via"], "share_sheet");
}

TEST_F(ShareVpnPageTest, OnlyTheLastOfTwoQuickScopeSwitchesIsApplied) {
  // Numbers the POSTs in order of arrival: 1 is the link made on opening, 2 the account scope, 3
  // the return to the service scope. The number ends up in the link, which shows whose answer was
  // applied.
  int n = 0;
  answer = [&n](const ServerRequest& r) {
    if (r.method != "POST") return shareOk({{"shares", json::array()}});
    ++n;
    ServerReply reply = shareOk({{"id", n}, {"url", "https://tolvan.example/s/" + std::to_string(n)}});
    // The account-scope answer (the second request) arrives last.
    if (n == 2) reply.delayMs = 600;
    return reply;
  };
  ShareVpnPageModel page(shareService("svc-1"), ports());
  async::waitFor(page.startNow());
  // Both switches are started before either is awaited, so their requests overlap.
  auto toAccount = page.switchScopeNow("account");
  auto back = page.switchScopeNow("service");
  async::waitFor(std::move(back));
  // The slower account switch is awaited as well. Without this the checks could run before its
  // late answer arrived and would pass even if that answer replaced the newer link.
  async::waitFor(std::move(toAccount));
  EXPECT_EQ(page.scope(), "service");
  // Link 2 here would mean that the overtaken answer had been applied.
  EXPECT_EQ(page.url(), "https://tolvan.example/s/3");
}

TEST_F(ShareVpnPageTest, RefusedLinkLeavesNothingToSendAndSharedTierAsksNothing) {
  struct Case {
    std::string code;
    const char* text;
  } cases[] = {{"share_limit", "share_limit_reached"}, {"service_paused", "share_service_inactive"}};
  for (const Case& c : cases) {
    // Only the POST is refused; the share list still loads, so the error text must come from the
    // refused link and its error code.
    answer = [&c](const ServerRequest& r) {
      if (r.method == "POST")
        return ServerReply::json(409, {{"status", "error"}, {"error_code", c.code}});
      return shareOk({{"shares", json::array()}});
    };
    ShareVpnPageModel page(std::nullopt, ports());
    async::waitFor(page.startNow());
    EXPECT_EQ(page.error(), tr(c.text)) << c.code;
    EXPECT_TRUE(page.url().isEmpty());
    // With no link, copying has to leave the clipboard callback uncalled.
    async::waitFor(page.copyLinkNow());
    EXPECT_TRUE(copied.isEmpty());
  }

  // Drops the requests of the pages above, so the emptiness check below speaks for the shared-tier
  // page alone.
  server.requests.clear();
  // This local hides the fixture's list of the same name for the rest of the test.
  ShareVpnPageModel shared(shareService("svc-2", "shared"), ports());
  async::waitFor(shared.startNow());
  EXPECT_TRUE(shared.sharedTier());
  EXPECT_FALSE(shared.creating());
  // Not even the share list is fetched for a service of the shared tier.
  EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(ShareVpnPageTest, AnEmailInvitationNamesItselfInLaterEventsButKeepsTheLinkShown) {
  // Counts the POSTs. Opening the page takes number 1 (id 101, link /s/1), so the e-mail
  // invitation gets id 102 and link /s/2.
  int n = 0;
  answer = [&n](const ServerRequest& r) {
    if (r.method != "POST") return shareOk({{"shares", json::array()}});
    ++n;
    return shareOk({{"id", 100 + n}, {"url", "https://tolvan.example/s/" + std::to_string(n)}});
  };
  ShareVpnPageModel page(std::nullopt, ports());
  async::waitFor(page.startNow());
  page.setEmail("no-at-sign");
  async::waitFor(page.sendEmailInviteNow());
  // Still 1, the link made on opening: an address without an at sign never reaches the server.
  EXPECT_EQ(n, 1);  // refused silently
  page.openEmail();
  // The spaces around the address must not get it refused.
  page.setEmail("  friend@example.test ");
  async::waitFor(page.sendEmailInviteNow());
  EXPECT_FALSE(page.emailOpen());
  EXPECT_TRUE(page.email().isEmpty());
  // The e-mail invitation's answer carries /s/2, but the page goes on showing the link made on
  // opening.
  EXPECT_EQ(page.url(), "https://tolvan.example/s/1");
  const auto* sent = lastShareEvent("share_invite_sent");
  ASSERT_NE(sent, nullptr);
  // Later events name the newest invitation, 102, even though the link on show belongs to 101.
  EXPECT_EQ(sent->properties["invite_id"], 102);
  EXPECT_EQ(sent->properties["via"], "email");
  // A page opened without a service works in account scope, so there is no service to name.
  EXPECT_FALSE(sent->properties.contains("service_id"));
}

class SharingPageTest : public tolvan::testing::PagesBackend {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    signIn();
    tolvan::testing::clearRecordedEvents();
    // The script reads the fixture's fields at each request, so a test can change a field between
    // two loads and the next answer follows it.
    answer = [this](const ServerRequest& r) { return route(r); };
  }
  // The first match wins, so order matters: the invite DELETE stands before the general DELETE,
  // which would otherwise catch it and answer with revokeAnswer. A path that nothing matches gets
  // a 404.
  ServerReply route(const ServerRequest& r) {
    if (r.method == "GET" && r.path == "/api/shares") return shareOk(outgoing);
    if (r.method == "GET" && r.path == "/api/shares/incoming") return shareOk({{"shares", incoming}});
    if (r.method == "GET" && r.path.startsWith("/api/services"))
      return ServerReply::json(200, {{"status", "success"}, {"data", services}});
    if (r.method == "GET" && r.path.contains("/speed-limit")) return shareOk({{"available", true}});
    if (r.method == "DELETE" && r.path.startsWith("/api/shares/invites/")) return shareOk(json::object());
    if (r.method == "DELETE") return shareOk(revokeAnswer);
    return ServerReply::json(404, {{"status", "error"}});
  }
  SharingPageModel::Ports ports() {
    SharingPageModel::Ports p;
    // Each dialog is recorded as its key plus marks: "!" for a dangerous action and "-info" when
    // there is no cancel button. Revoking share 5 gives "sharing-revoke-confirm-5!".
    p.confirm = [this](QString, QString, QString, QString key, bool danger,
                       bool showCancel) -> async::Task<std::optional<bool>> {
      dialogs << key + (danger ? "!" : "") + (showCancel ? "" : "-info");
      co_return confirmAnswer;
    };
    // A fixed clock, so the expiry texts don't depend on when the test runs.
    p.now = [] { return *models::DateTime::parse("2026-01-01T12:00:00Z"); };
    p.askCode = [this]() -> async::Task<std::optional<QString>> { co_return code; };
    p.acceptShare = [this](QString token) -> async::Task<QVariant> {
      accepted << token;
      co_return acceptResult;
    };
    // Keeps the rows it was offered and answers with no choice, so a test can check the list while
    // nothing is opened.
    p.pick = [this](QString, QVariantList rows) -> async::Task<std::optional<QString>> {
      picked = rows;
      co_return std::nullopt;
    };
    p.openSpeedLimit = [this](ShareSpeedLimitTarget t) -> async::Task<> {
      opened << t.serviceId;
      co_return;
    };
    return p;
  }
  int count(const QString& path) const { return static_cast<int>(requestsTo(path).size()); }

  // These fields are the server's state and the user's answers. By default the lists are empty,
  // every confirmation is accepted and the code prompt is dismissed.
  json outgoing = {{"shares", json::array()}, {"invites", json::array()}};
  json incoming = json::array();
  json services = json::array();
  json revokeAnswer = json::object();
  std::optional<bool> confirmAnswer = true;
  std::optional<QString> code;
  QVariant acceptResult;
  QStringList dialogs, accepted, opened;
  QVariantList picked;
};

// The avatar takes the first usable letter or digit, in upper case, skipping the mask's asterisks;
// with none it is "?". In "ёжик" the ё is passed over and Ж is shown.
TEST_F(SharingPageTest, AvatarAndRemainingTimeTexts) {
  struct Avatar {
    std::string email;
    QString letter;
  } avatars[] = {{"***b@x.io", "B"}, {"***", "?"}, {"", "?"}, {"ёжик", "Ж"}, {"9z", "9"}};
  for (const Avatar& a : avatars) EXPECT_EQ(shareAvatarLetter(a.email), a.letter) << a.email;

  const models::DateTime now = *models::DateTime::parse("2026-01-01T12:00:00Z");
  const auto in = [&](int seconds) {
    return std::optional(now + std::chrono::seconds(seconds));
  };
  // The leading space belongs to the unit, so the expected texts read as number, space, unit.
  const QString min = " " + tr("sharing_minutes_short"), hour = " " + tr("sharing_hours_short");
  EXPECT_EQ(shareRemainingTime(std::nullopt, now), "—");
  // A moment already past gives a bare "0" with no unit, not a negative time.
  EXPECT_EQ(shareRemainingTime(in(-5), now), "0");
  // Rounds down: 59 minutes 59 seconds is still 59 minutes, and 119 minutes is 1 hour.
  EXPECT_EQ(shareRemainingTime(in(59 * 60 + 59), now), "59" + min);
  EXPECT_EQ(shareRemainingTime(in(119 * 60), now), "1" + hour);
}

TEST_F(SharingPageTest, ListsCountsAndRevokeAsksThenOffersTheRekeyOnlyWhenAdvised) {
  outgoing = {{"shares",
               {{{"id", 5}, {"scope", "service"}, {"grantee_email_masked", "a***@x.io"},
                 {"service_id", "svc-1"}, {"service_location", "Berlin"}}}},
              {"invites",
               {{{"id", 8}, {"scope", "account"}, {"expires_at", "2026-01-01T11:00:00Z"}},
                {{"id", 9}, {"scope", "account"}}}}};
  SharingPageModel page(false, std::nullopt, ports());
  async::waitFor(page.load());
  // The two pending invitations aren't counted; the number covers the granted share alone.
  EXPECT_EQ(page.outgoingCount(), 1);
  const QVariantList invites = page.inviteCards();
  ASSERT_EQ(invites.size(), 2);
  // This one ran out at 11:00, an hour before the fixed clock. The other has no expiry at all and
  // shows a dash for the time.
  EXPECT_EQ(invites[0].toMap()["expiry"], tr("sharing_expired"));
  EXPECT_EQ(invites[1].toMap()["expiry"], tr("sharing_expires_in", {{"time", "—"}}));
  EXPECT_EQ(page.shareCards()[0].toMap()["scopeLine"],
            tr("sharing_scope_service_label", {{"location", "Berlin"}}));

  // Without rekey_recommended: no information dialog.
  async::waitFor(page.revokeNow(models::OutgoingShare::fromJson(outgoing["shares"][0])));
  EXPECT_EQ(dialogs, QStringList{"sharing-revoke-confirm-5!"});
  EXPECT_EQ(page.message(), tr("sharing_revoked_message"));
  // One request from the first load and one more from the reload that follows a successful revoke.
  EXPECT_EQ(count("/api/shares"), 2);

  revokeAnswer = {{"rekey_recommended", true}};
  async::waitFor(page.revokeNow(models::OutgoingShare::fromJson(outgoing["shares"][0])));
  EXPECT_EQ(dialogs.last(), "sharing-rekey-note-info");

  // A refused confirmation sends nothing; an invitation is cancelled without asking.
  confirmAnswer = false;
  // Earlier revokes already used this path, so the check compares against the count so far, not
  // against zero.
  const int deletes = count("/api/shares/5");
  async::waitFor(page.revokeNow(models::OutgoingShare::fromJson(outgoing["shares"][0])));
  EXPECT_EQ(count("/api/shares/5"), deletes);
  // Emptied so that any dialog raised by the cancellation would show up.
  dialogs.clear();
  async::waitFor(page.cancelInviteNow(models::PendingShareInvite::fromJson(outgoing["invites"][0])));
  EXPECT_TRUE(dialogs.isEmpty());
  EXPECT_EQ(count("/api/shares/invites/8"), 1);
  EXPECT_EQ(page.message(), tr("sharing_invite_cancelled"));
}

TEST_F(SharingPageTest, AFailedListKeepsItsContentAndAFailedServicesListShowsNothing) {
  outgoing = {{"shares", {{{"id", 5}, {"scope", "account"}, {"grantee_email_masked", "a@x.io"}}}},
              {"invites", json::array()}};
  services = {{{"id", "svc-1"}, {"location", "Berlin"},
               {"share_load", {{"guests", 2}, {"measured", true}, {"now_pct", 70}}}}};
  SharingPageModel page(false, std::nullopt, ports());
  async::waitFor(page.load());
  ASSERT_EQ(page.loadCards().size(), 1);
  // Replaces the script from now on: the two lists fail and every other request still goes through
  // route.
  answer = [this](const ServerRequest& r) {
    if (r.path.startsWith("/api/services") || r.path == "/api/shares")
      return ServerReply::json(500, {{"status", "error"}, {"message", "down"}});
    return route(r);
  };
  async::waitFor(page.load());
  // Both requests failed, yet the share card and the load card from the first load are still
  // there, next to an error text.
  EXPECT_EQ(page.shareCards().size(), 1);
  EXPECT_EQ(page.loadCards().size(), 1);
  EXPECT_FALSE(page.error().isEmpty());
}

TEST_F(SharingPageTest, ShareCodesAreCheckedAndOnlyAnAcceptedShareReloads) {
  SharingPageModel page(true, std::nullopt, ports());
  async::waitFor(page.load());
  // A code of 31 characters is refused on the page itself, so the accept callback isn't reached;
  // the 40-character one below passes.
  code = QString(31, 'a');
  async::waitFor(page.pasteCodeNow());
  EXPECT_EQ(page.error(), tr("sharing_code_invalid"));
  EXPECT_TRUE(accepted.isEmpty());

  const QString token(40, 'T');
  code = token;
  // An invalid QVariant stands for a share that wasn't accepted. The token is handed on but the
  // list isn't fetched again, so the count stays at 1 until the callback answers true.
  acceptResult = QVariant();
  async::waitFor(page.pasteCodeNow());
  EXPECT_EQ(accepted, QStringList{token});
  EXPECT_EQ(count("/api/shares/incoming"), 1);
  acceptResult = true;
  async::waitFor(page.pasteCodeNow());
  EXPECT_EQ(count("/api/shares/incoming"), 2);
}

TEST_F(SharingPageTest, IncomingCardsNameServicesOnlyWhenThereAreSeveral) {
  json eight = json::array();
  for (int i = 0; i < 8; ++i) eight.push_back({{"id", "s" + std::to_string(i)}, {"location", "L" + std::to_string(i)}});
  // Three cases: no services at all, eight services with one limit on an id outside the list, and
  // a single service with a limit.
  incoming = {{{"id", 1}, {"scope", "service"}, {"owner_email_masked", "o@x.io"}, {"services", json::array()}},
              {{"id", 2}, {"scope", "account"}, {"owner_email_masked", "p@x.io"}, {"services", eight},
               {"speed_limits", {{{"service_id", "s1"}, {"download_kbps", 2000}},
                                 {{"service_id", "zz"}, {"upload_kbps", 1000}}}}},
              {{"id", 3}, {"scope", "service"}, {"owner_email_masked", "q@x.io"},
               {"services", {{{"id", "s1"}, {"location", "Oslo"}}}},
               {"speed_limits", {{{"service_id", "s1"}, {"download_kbps", 2000}}}}}};
  SharingPageModel page(true, std::nullopt, ports());
  async::waitFor(page.load());
  const QVariantList cards = page.incomingCards();
  ASSERT_EQ(cards.size(), 3);
  EXPECT_EQ(cards[0].toMap()["scopeLine"], tr("shared_badge"));
  EXPECT_EQ(cards[0].toMap()["servicesCount"], tr("sharing_services_count", {{"count", "0"}}));
  // Eight services are shown as no more than six chips.
  EXPECT_EQ(cards[1].toMap()["chips"].toStringList().size(), 6);
  const QString owner = tr("speed_limit_owner_limited",
                           {{"value", services::speedLimitValueText(2000, std::nullopt)}});
  const QVariantList several = cards[1].toMap()["speedLines"].toList();
  ASSERT_EQ(several.size(), 2);
  // With several services each line starts with the service it belongs to. An id missing from the
  // share's list falls back to "VPN #" and the id.
  EXPECT_EQ(several[0].toMap()["text"], "L1: " + owner);
  EXPECT_TRUE(several[1].toMap()["text"].toString().startsWith("VPN #zz: "));
  const QVariantList one = cards[2].toMap()["speedLines"].toList();
  ASSERT_EQ(one.size(), 1);
  // A single service needs no name in front, but the row's key still carries the share id and the
  // service id.
  EXPECT_EQ(one[0].toMap()["text"], owner);
  EXPECT_EQ(one[0].toMap()["key"], "sharing-incoming-speed-3-s1");
}

// An account share with no limit of its own but three per-service entries. The one for svc-3 has
// the mode "limit" and no rate, and it yields no badge.
json twoVpnShare() {
  return {{"id", 5},
          {"scope", "account"},
          {"grantee_email_masked", "a@x.io"},
          {"speed_limit", {{"mode", "unlimited"}}},
          {"speed_limits",
           {{{"service_id", "svc-1"}, {"speed_limit", {{"mode", "limit"}, {"download_kbps", 2000}}}},
            {{"service_id", "svc-2"}, {"speed_limit", {{"mode", "limit"}, {"upload_kbps", 1000}}}},
            {{"service_id", "svc-3"}, {"speed_limit", {{"mode", "limit"}}}}}}};
}

TEST_F(SharingPageTest, SpeedControlsNeedAProbeAndFollowThePagesService) {
  // No share carries a limit: no probe, no controls.
  outgoing = {{"shares", {{{"id", 4}, {"scope", "account"}}}}, {"invites", json::array()}};
  SharingPageModel quiet(false, std::nullopt, ports());
  async::waitFor(quiet.load());
  EXPECT_FALSE(quiet.speedLimitAvailable());
  // The probe is skipped altogether when no share carries a limit, and then the controls stay
  // hidden.
  EXPECT_EQ(count("/api/shares/4/speed-limit"), 0);

  outgoing = {{"shares", {twoVpnShare()}}, {"invites", json::array()}};
  services = {{{"id", "svc-1"}, {"location", "Berlin"}}, {{"id", "svc-2"}, {"location", "Oslo"}}};
  SharingPageModel all(false, std::nullopt, ports());
  async::waitFor(all.load());
  ASSERT_TRUE(all.speedLimitAvailable());
  // A single probe, made for the first service that the share lists a limit for.
  EXPECT_EQ(requestsTo("/api/shares/5/speed-limit?service_id=svc-1").size(), 1);
  const QVariantList badges = all.shareCards()[0].toMap()["badges"].toList();
  // svc-1 and svc-2 get a badge each. On a page for all services the key ends in the service id
  // and the text starts with the location.
  ASSERT_EQ(badges.size(), 2);
  EXPECT_EQ(badges[0].toMap()["key"], "sharing-speed-badge-5-svc-1");
  EXPECT_TRUE(badges[1].toMap()["text"].toString().startsWith("Oslo · "));
  async::waitFor(all.openSpeedLimitNow(models::OutgoingShare::fromJson(twoVpnShare())));
  // Without a service of its own the page has to ask which one is meant. All three entries are
  // offered, and as the picker answers with no choice, no editor opens.
  EXPECT_EQ(picked.size(), 3);
  EXPECT_TRUE(opened.isEmpty());

  SharingPageModel one(false, shareService("svc-2"), ports());
  async::waitFor(one.load());
  const QVariantList single = one.shareCards()[0].toMap()["badges"].toList();
  ASSERT_EQ(single.size(), 1);
  // On a page for one service just that service's badge remains, and its key drops the service id.
  EXPECT_EQ(single[0].toMap()["key"], "sharing-speed-badge-5");
  // Emptied because the page above filled it; it must stay empty, as this page already knows its
  // service.
  picked.clear();
  async::waitFor(one.openSpeedLimitNow(models::OutgoingShare::fromJson(twoVpnShare())));
  EXPECT_TRUE(picked.isEmpty());
  EXPECT_EQ(opened, QStringList{"svc-2"});
  // Found neither in the services list nor in the share, so the name falls back to the id.
  EXPECT_EQ(one.serviceName("svc-77", models::OutgoingShare::fromJson(twoVpnShare())), "VPN #svc-77");
}

class ShareSpeedLimitPageTest : public tolvan::testing::PagesBackend {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    signIn();
    tolvan::testing::clearRecordedEvents();
  }
  models::OutgoingShare share = models::OutgoingShare::fromJson(
      {{"id", 5}, {"scope", "service"}, {"grantee_email_masked", "a@x.io"}});
};

TEST_F(ShareSpeedLimitPageTest, OnlyATrueAvailableShowsEditorsWithTheirDefaults) {
  json answerBody;
  // Captured by reference, so each load gets the body as it is at that moment.
  answer = [&answerBody](const ServerRequest&) { return shareOk(answerBody); };
  // False, the string "true" and a missing field. The null entry stands for the missing one:
  // below, it leaves "available" out of the body.
  for (const json& flag : {json(false), json("true"), json()}) {
    // The body holds a guest limit and a device on purpose: the editors must stay hidden because
    // of the flag, not for want of data.
    answerBody = {{"guest", {{"speed_limit", {{"mode", "limit"}, {"download_kbps", 900}}}}},
                  {"devices", {{{"device_id", "d1"}}}}};
    if (!flag.is_null()) answerBody["available"] = flag;
    ShareSpeedLimitPageModel page(share, "svc-1", "Berlin", {});
    async::waitFor(page.load());
    EXPECT_FALSE(page.available()) << flag.dump();
    EXPECT_EQ(page.guestEditor(), nullptr);
    EXPECT_EQ(page.note(), tr("speed_limit_unavailable"));
    // The request itself succeeded, so this is a plain note; red is for a failed load.
    EXPECT_FALSE(page.noteRed());
  }
  // The bare number among the devices isn't an object and is skipped, which leaves two of the
  // three entries.
  answerBody = {{"available", true},
                {"guest", json::object()},
                {"devices", {json(3), {{"device_id", "d1"}, {"status", {{"state", "unsupported"}}}},
                             {{"device_id", "d2"}, {"label", "Phone"}}}}};
  ShareSpeedLimitPageModel page(share, "svc-1", "Berlin", {});
  async::waitFor(page.load());
  auto* guest = qobject_cast<SpeedLimitEditorState*>(page.guestEditor());
  ASSERT_NE(guest, nullptr);
  // A guest entry without a limit starts as unlimited, while a device without one starts by
  // inheriting the guest's.
  EXPECT_EQ(guest->mode(), "unlimited");
  const QVariantList devices = page.devices();
  ASSERT_EQ(devices.size(), 2);
  EXPECT_EQ(devices[0].toMap()["state"], "unsupported");
  EXPECT_EQ(devices[1].toMap()["state"], "none");
  EXPECT_EQ(devices[1].toMap()["summary"], tr("speed_limit_mode_inherit_guest"));
  auto* device = qobject_cast<SpeedLimitEditorState*>(page.openDevice("d2"));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->mode(), "inherit");
  EXPECT_FALSE(page.canRecreate());
}

TEST_F(ShareSpeedLimitPageTest, FailedSavesReportTheirCodeAndAFirstLoadFailureIsRed) {
  // The server's error_code is used when there is one. Without it a 404 becomes "not_found" and
  // another failure "request_failed", whatever its message says.
  struct Case {
    int status;
    json body;
    const char* code;
  } cases[] = {{403, {{"error_code", "speed_limit_unavailable"}}, "speed_limit_unavailable"},
               {404, json::object(), "not_found"},
               {500, {{"message", "boom"}}, "request_failed"}};
  for (const Case& c : cases) {
    answer = [&c](const ServerRequest&) { return ServerReply::json(c.status, c.body); };
    ShareSpeedLimitPageModel page(share, "svc-1", "", {});
    async::waitFor(page.load());
    EXPECT_TRUE(page.noteRed());
    // Saving is tried even though the load failed. It returns the failure's text to the caller,
    // while the code goes into the event.
    const std::optional<QString> failure =
        async::waitFor(page.save(models::SpeedLimit::unlimitedLimit(), std::nullopt));
    ASSERT_TRUE(failure.has_value());
    const auto* event = lastShareEvent("speed_limit_submitted");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->properties["error"], c.code) << c.status;
    EXPECT_EQ(event->properties["ok"], false);
  }
}

TEST(ShareLoadViewTest, ZonesBarAndChartGeometry) {
  models::ShareLoad load;
  load.measured = true;
  // Each threshold belongs to the zone it opens: with the load's default thresholds 59 is green,
  // 60 already yellow, 84 still yellow and 85 red.
  struct Zone {
    std::int64_t pct;
    models::ShareLoadZone zone;
  } zones[] = {{59, models::ShareLoadZone::green}, {60, models::ShareLoadZone::yellow},
               {84, models::ShareLoadZone::yellow}, {85, models::ShareLoadZone::red}};
  for (const Zone& z : zones) EXPECT_EQ(shareLoadZoneOf(load, z.pct), z.zone) << z.pct;

  load.nowPct = 0;
  load.peak24hPct = 50;
  ShareLoadBarGeometry g = shareLoadBarGeometry(load, 200, 10);
  EXPECT_EQ(g.fill, 10);  // a dot of the bar's height
  ASSERT_TRUE(g.peakX.has_value());
  // 50% of 200 is 100, and the marker starts one to the left of it, at 99.
  EXPECT_EQ(*g.peakX, 99);
  // The green stretch ends at the yellow threshold: 60% of 200 is 120.
  EXPECT_EQ(g.track[0], 120);
  load.nowPct = 50;
  // A peak equal to the current load has no marker of its own, as the fill already ends there.
  EXPECT_FALSE(shareLoadBarGeometry(load, 200, 10).peakX.has_value());

  // Thresholds out of order never give a negative segment.
  load.yellowPct = 90;
  load.redPct = 40;
  g = shareLoadBarGeometry(load, 100, 10);
  for (double w : g.track) EXPECT_GE(w, 0);
  // Even with swapped thresholds the three segments still fill the whole width.
  EXPECT_EQ(g.track[0] + g.track[1] + g.track[2], 100);

  load.yellowPct = 60;
  load.redPct = 85;
  // The -1 is an hour without a measurement: it gets a stub of height 2 and no zone. Loads of 1
  // and 3 end up equally tall at the minimum height, and 100 fills the chart.
  load.hourly = {-1, 1, 3, 100};
  const auto bars = shareLoadChartBars(load);
  ASSERT_EQ(bars.size(), 4u);
  EXPECT_EQ(bars[0].height, 2);
  EXPECT_FALSE(bars[0].zone.has_value());
  EXPECT_EQ(bars[1].height, bars[2].height);
  EXPECT_EQ(bars[3].height, kShareLoadChartHeight);
}

TEST(ShareLoadViewTest, CapacitySlotsAndVisibility) {
  struct Slots {
    QString devices;
    std::optional<std::int64_t> slots;
  } cases[] = {{"9", 3}, {"10", 4}, {"1", 1}, {"10000", 3334}, {"10001", std::nullopt},
               {"0", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}};
  // Devices are divided by three and rounded up, so 9 needs 3 slots and 10 needs 4. Counts from 1
  // to 10000 are accepted; zero, 10001, empty text and non-digits give no value.
  for (const Slots& c : cases) EXPECT_EQ(sharingCapacitySlots(c.devices, 3), c.slots) << c.devices.toStdString();

  models::ShareLoad load;
  load.orvixCountSemantics = "distinct_non_revoked_keys_rolling_24h";
  load.orvixKeyLimit = 3;
  load.orvixKeyWindowHours = 24;
  EXPECT_TRUE(sharingCapacityShown(load));
  ShareLoadView view(load, {}, true);
  EXPECT_TRUE(view.capacityKeys().contains("—"));
  load.orvixKeyLimit = 0;
  EXPECT_FALSE(sharingCapacityShown(load));
  // Restored so that the missing window alone hides the capacity in the last check.
  load.orvixKeyLimit = 3;
  load.orvixKeyWindowHours.reset();
  EXPECT_FALSE(sharingCapacityShown(load));
}

}  // namespace
}  // namespace tolvan::app

namespace tolvan::app {
namespace {

class ReferralLists : public tolvan::testing::PagesBackend {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    signIn("owner-1");
    // The answers are built from the fields below at each request, so a test can change the code,
    // the delay or the failure between loads.
    answer = [this](const ServerRequest& r) {
      if (r.path == "/api/referral") {
        ServerReply reply = shareOk({{"code", code}, {"link", "https://tolvan.example/r/" + code},
                                     {"balance", balance}});
        reply.delayMs = summaryDelayMs;
        // The failure goes out as a fresh reply, so summaryDelayMs doesn't apply to it.
        if (failSummary) return ServerReply::json(500, {{"status", "error"}, {"message", "down"}});
        return reply;
      }
      if (r.path.startsWith("/api/referral/payouts"))
        return shareOk({{"items",
                         {{{"id", 1}, {"amount", 12.5}, {"status", "requested"}, {"destination", "card 42"},
                           {"requested_at", "2026-01-02T10:00:00Z"}},
                          {{"id", 2}, {"amount", 3}, {"status", "paid"}, {"note", "weekly"},
                           {"destination", "card 42"}, {"requested_at", "2026-01-01T10:00:00Z"}}}}});
      if (r.path.startsWith("/api/referral/people"))
        return shareOk({{"items", {{{"email_masked", "p***@x.io"}, {"purchases", 2}, {"earned", 4},
                                     {"joined_at", "2025-12-01T10:00:00Z"}}}}});
      if (r.path.startsWith("/api/referral/rewards")) return shareOk({{"items", json::array()}});
      return ServerReply::json(404, {{"status", "error"}});
    };
  }
  std::string code = "MIRA42";
  std::string balance = "20.00";
  int summaryDelayMs = 0;
  bool failSummary = false;
};

TEST_F(ReferralLists, TabHeightAndMoneyTexts) {
  // Each row takes 74 with 16 around them: 3 rows give 238 and 6 give 460, which is also the cap.
  // An empty tab has a fixed 160.
  const std::pair<std::size_t, int> heights[] = {{0, 160}, {1, 90}, {3, 238}, {6, 460}, {40, 460}};
  for (const auto& [rows, height] : heights) EXPECT_EQ(ReferralPageState::tabHeightFor(rows), height);
  EXPECT_EQ(ReferralPageState::money(12.5), "$12.50");
  EXPECT_EQ(ReferralPageState::money(-3), "$-3.00");
}

TEST_F(ReferralLists, ListsLoadAndAFailedReloadKeepsThemWithItsError) {
  ReferralPageState page;
  async::waitFor(page.reload());
  ASSERT_TRUE(page.loaded());
  EXPECT_EQ(page.tabHeight(), 2 * 74 + 16);
  const QVariantList payouts = page.payouts();
  ASSERT_EQ(payouts.size(), 2);
  // The subtitle is the payout's note if it has one and otherwise the destination, so the second
  // payout shows "weekly".
  EXPECT_EQ(payouts[0].toMap()["subtitle"], "card 42");
  EXPECT_EQ(payouts[0].toMap()["payoutId"].toLongLong(), 1);
  EXPECT_EQ(payouts[1].toMap()["subtitle"], "weekly");
  // The paid payout carries no id in its row, unlike the one still requested.
  EXPECT_FALSE(payouts[1].toMap()["payoutId"].isValid());

  // Just the summary fails; the lists would still be served. The page stays loaded and keeps its
  // people while showing the error.
  failSummary = true;
  async::waitFor(page.reload());
  EXPECT_TRUE(page.loaded());
  EXPECT_EQ(page.people().size(), 1);
  EXPECT_FALSE(page.error().isEmpty());
}

TEST_F(ReferralLists, ALoadOvertakenByAnAccountSwitchShowsOnlyTheNewAccount) {
  ReferralPageState page;
  summaryDelayMs = 500;
  auto first = page.reload();
  // Another account signs in while the first load waits for its summary.
  code = "OTHER7";
  summaryDelayMs = 0;
  signIn("owner-2");
  async::waitFor(std::move(first));
  // The test doesn't call reload for the new account, so the page has to start that load itself.
  // The end of the first task doesn't prove it is done, hence the wait until the page is both
  // loaded and idle.
  EXPECT_TRUE(QTest::qWaitFor([&] { return page.loaded() && !page.loading(); }, 20'000));
  EXPECT_EQ(page.code(), "OTHER7");
}

}  // namespace
}  // namespace tolvan::app
