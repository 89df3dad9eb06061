// The payload grammar of notifications and inbox items, the push target
// and the offers and targets of notices.

#include <gtest/gtest.h>

#include "app/features/notifications/notice_target.h"
#include "app/features/notifications/notification_payloads.h"

namespace tolvan::app {
namespace {

using Map = QVariantMap;

// Each row gives the id expected from each of the three parsers, with an empty column where the
// payload must be refused.
TEST(NotificationPayloads, ServiceIdsOfTheThreeTargets) {
  struct Case {
    QString payload;
    std::optional<QString> vpn, changeIp, renewal;
  };
  // Nineteen digits are the longest id accepted; the row that appends a zero makes twenty and is
  // refused. Zero itself, a leading zero, a sign and a space are refused as well, so an id has a
  // single spelling.
  const QString nineteen = QStringLiteral("1234567890123456789");
  const std::vector<Case> cases = {
      {"vpn:7", "7", {}, {}},
      {"vpn:0", {}, {}, {}},
      {"vpn:01", {}, {}, {}},
      {"vpn:-5", {}, {}, {}},
      {"vpn:" + nineteen, nineteen, {}, {}},
      {"vpn:" + nineteen + "0", {}, {}, {}},
      {"vpn: 7", {}, {}, {}},
      {"change_ip:42", {}, "42", {}},
      {"change_ip:", {}, {}, {}},
      {"service_renewal:42", {}, {}, "42"},
      {"service_renewal:42:autorenew", {}, {}, "42"},
      {"service_renewal:42:autorenew:autorenew", {}, {}, {}},
      {"renew:42", {}, {}, "42"},
      {"renew:+42", {}, {}, {}},
  };
  // Each payload goes through all three parsers, so a payload meant for one target is also shown
  // to be refused by the other two.
  for (const auto& c : cases) {
    EXPECT_EQ(vpnOpenServiceId(c.payload), c.vpn) << c.payload.toStdString();
    EXPECT_EQ(changeIpServiceId(c.payload), c.changeIp) << c.payload.toStdString();
    EXPECT_EQ(renewalServiceId(c.payload), c.renewal) << c.payload.toStdString();
  }
  EXPECT_FALSE(vpnOpenServiceId(std::nullopt));
  EXPECT_EQ(changeIpPayload("7"), "change_ip:7");
  EXPECT_EQ(renewalPayload("7"), "service_renewal:7");
  EXPECT_EQ(renewalAutorenewPayload("7"), "service_renewal:7:autorenew");
}

TEST(NotificationPayloads, PushDataTargetsTakeTheWordsOnlyAsTexts) {
  EXPECT_EQ(changeIpTargetFromData({{"action", "change_ip"}, {"service_id", "7"}}), "7");
  EXPECT_FALSE(changeIpTargetFromData({{"action", "change_ip"}}));
  // An id inside the payload wins over the separate service_id: 9 is returned, not 7.
  EXPECT_EQ(changeIpTargetFromData({{"payload", "change_ip:9"}, {"service_id", "7"}}), "9");
  // The id is converted to text; the category must be the word itself.
  EXPECT_EQ(renewalTargetFromData({{"category", "renewal"}, {"service_id", 7}}), "7");
  EXPECT_EQ(renewalTargetFromData({{"action", "service_renewal"}, {"service_id", "8"}}), "8");
  // Qt converts a list holding one text to that text, so a plain toString() would read this
  // category as "renewal". The check has to look at the stored type first.
  EXPECT_FALSE(renewalTargetFromData({{"category", QStringList{"renewal"}}, {"service_id", 7}}));
  EXPECT_FALSE(renewalTargetFromData({{"category", "promo"}, {"service_id", 7}}));

  EXPECT_TRUE(renewalWantsAutorenew({{"payload", "service_renewal:42:autorenew"}}));
  EXPECT_TRUE(renewalWantsAutorenew({{"renewal_offer", "autorenew"}}));
  EXPECT_FALSE(renewalWantsAutorenew({{"payload", "service_renewal:42"}}));
  // A term of 12 is taken and the text "24" is not. renewalPushPayload() agrees with this, giving
  // the plain payload for 24.
  EXPECT_EQ(preferredRenewalTerm({{"preferred_term_months", 12}}), 12);
  EXPECT_FALSE(preferredRenewalTerm({{"preferred_term_months", "24"}}));
  // Either sign is enough: a payload starting with "renew:" or a gift template. The template
  // "gift_ending_soon" does not count, although it shares its beginning with the accepted
  // "gift_ending" used further down.
  EXPECT_TRUE(isGiftRenewal({{"payload", "renew:42"}}));
  EXPECT_TRUE(isGiftRenewal({{"template", "notif_gift_ending_3d"}}));
  EXPECT_FALSE(isGiftRenewal({{"template", "gift_ending_soon"}}));
}

TEST(NotificationPayloads, AssistantConfirmationsAnnouncementsAndTickets) {
  // The shortest and longest tokens accepted. The 31 and 65 character tokens below lie one step
  // outside on either side.
  const QString t32(32, QLatin1Char('a')), t64(64, QLatin1Char('b'));
  // Spaces around the payload and after the colon are dropped, so the token comes back bare.
  EXPECT_EQ(bellAgentConfirmToken(" agent_confirm: " + t32 + " "), t32);
  EXPECT_EQ(bellAgentConfirmToken("agent_confirm:" + t64), t64);
  EXPECT_FALSE(bellAgentConfirmToken("agent_confirm:" + QString(31, QLatin1Char('a'))));
  EXPECT_FALSE(bellAgentConfirmToken("agent_confirm:" + QString(65, QLatin1Char('a'))));
  EXPECT_EQ(bellAgentConfirmProposalId("agent_confirm_id: 17"), 17);
  EXPECT_FALSE(bellAgentConfirmProposalId("agent_confirm_id:0"));
  EXPECT_FALSE(bellAgentConfirmProposalId("agent_confirm_id:x"));
  // Holds for a proposal id as well as for a token, but the prefix alone is not enough: "short" is
  // no valid token.
  EXPECT_TRUE(bellIsAgentConfirm("agent_confirm_id:3"));
  EXPECT_FALSE(bellIsAgentConfirm("agent_confirm:short"));

  EXPECT_EQ(bellAnnouncementSlug(" announcement: spring-sale "), "spring-sale");
  // Trimming leaves nothing of this slug, and an empty slug counts as none, in the bell's parser
  // and in the one for push data alike.
  EXPECT_FALSE(bellAnnouncementSlug("announcement:   "));
  EXPECT_FALSE(announcementSlug({{"payload", "announcement:   "}}));
  EXPECT_EQ(announcementSlug({{"payload", "announcement:x "}}), "x");
  // Six digits after the S are accepted; five are too few and thirteen too many.
  EXPECT_EQ(supportTicketFromPayload("support_ticket:S123456"), "S123456");
  EXPECT_FALSE(supportTicketFromPayload("support_ticket:S12345"));
  EXPECT_FALSE(supportTicketFromPayload("support_ticket:S1234567890123"));
  // "checkout" may stand alone or go on after a colon. "checkouts" merely begins with the same
  // letters and is refused.
  EXPECT_TRUE(isCheckoutPayload({{"payload", " checkout:free "}}));
  EXPECT_FALSE(isCheckoutPayload({{"payload", "checkouts"}}));
}

TEST(NotificationPayloads, PushTargetsRoundTripAndRefuseWhatIsBroken) {
  // Each entry has its own fate: the payload is kept, the number 99 comes back as the text "99",
  // the template is one character over the limit and is dropped, and the language is not among the
  // replayed keys.
  const Map data{{"payload", "vpn:7"},
                 {"notification_id", 99},
                 {"template", QString(513, QLatin1Char('x'))},
                 {"language", "de"}};
  const QString payload = pushTargetPayload(data, "Title", "Body ü");
  ASSERT_TRUE(payload.startsWith("push_target_v1:"));
  const auto target = parsePushTarget(payload);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->title, "Title");
  // The umlaut shows that text outside ASCII survives the encoding and decoding unchanged.
  EXPECT_EQ(target->body, "Body ü");
  // Only the replayed keys, as texts of at most 512 characters.
  EXPECT_EQ(target->data, (Map{{"payload", "vpn:7"}, {"notification_id", "99"}}));

  // Wraps handwritten JSON in the prefix and base64url, so the parser can be given documents that
  // pushTargetPayload() would not produce.
  const auto encoded = [](const char* json) {
    return "push_target_v1:" +
           QString::fromLatin1(QByteArray(json).toBase64(QByteArray::Base64UrlEncoding));
  };
  // Empty texts and an empty data object are valid; what counts is that the three members are
  // there with the right types.
  EXPECT_TRUE(parsePushTarget(encoded(R"({"data":{},"title":"","body":""})")));
  // In order: data missing, data as a list, a title that is a number, body missing, a list at the
  // top level, and JSON that breaks off. Each is well encoded, so the refusal comes from the
  // content.
  for (const char* broken : {R"({"title":"t","body":"b"})", R"({"data":[],"title":"t","body":"b"})",
                             R"({"data":{},"title":1,"body":"b"})", R"({"data":{},"title":"t"})",
                             R"([1])", R"({"data":{)"})
    EXPECT_FALSE(parsePushTarget(encoded(broken))) << broken;
  EXPECT_FALSE(parsePushTarget("push_target_v1:***"));
  // mid(15) cuts off the 15 characters of "push_target_v1:", leaving a valid body behind an
  // unknown version.
  EXPECT_FALSE(parsePushTarget("push_target_v2:" + payload.mid(15)));
  const QString padded = encoded(R"({"data":{},"title":"t","body":")") +
                         QString(kPushTargetMaxChars, QLatin1Char('A'));
  // Cut to exactly one character over the limit, so this is the shortest length that must be
  // refused.
  EXPECT_FALSE(parsePushTarget(padded.left(kPushTargetMaxChars + 1)));

  // A payload nested far deeper than any the app writes, yet within the
  // length limit, is refused before it is built or copied.
  const std::string deep = R"({"data":{"a":)" + std::string(5000, '[') + std::string(5000, ']') +
                           R"(},"title":"t","body":"b"})";
  // Makes sure the length rule is not what refuses this payload: 10,038 characters of JSON become
  // 13,384 in base64, 13,399 with the prefix.
  ASSERT_LE(encoded(deep.c_str()).size(), kPushTargetMaxChars);
  EXPECT_FALSE(parsePushTarget(encoded(deep.c_str())));
}

TEST(NotificationPayloads, RenewalPushPayloadsFirstRuleWins) {
  // A term of 12 needs the full push target, since the short payload forms have no place for a
  // term.
  const QString twelve = renewalPushPayload({{"preferred_term_months", "12"}, {"body", "b"}}, "7");
  ASSERT_TRUE(parsePushTarget(twelve));
  // The data held no title, so the app's name stands in for it.
  EXPECT_EQ(parsePushTarget(twelve)->title, "TolvanVPN");
  EXPECT_EQ(parsePushTarget(twelve)->data.value("preferred_term_months"), "12");
  EXPECT_EQ(renewalPushPayload({{"preferred_term_months", "24"}}, "7"), "service_renewal:7");
  // Both the gift rule and the autorenew rule apply here, and the gift rule is asked first. The
  // next check takes the gift template away and gets the autorenew payload.
  EXPECT_EQ(renewalPushPayload({{"template", "gift_ending"}, {"renewal_offer", "autorenew"}}, "7"),
            "renew:7");
  EXPECT_EQ(renewalPushPayload({{"renewal_offer", "autorenew"}}, "7"),
            "service_renewal:7:autorenew");
}

TEST(NotificationPayloads, OpenedKindsAndBellActionsInTheirOrder) {
  const QString token = "agent_confirm:" + QString(40, QLatin1Char('t'));
  // The third entry fits two kinds, and change_ip wins over renewal because it is tested earlier.
  // The last two separate a payload nobody knows, "other", from no payload at all, "text".
  const std::vector<std::pair<Map, QString>> kinds = {
      {{{"payload", "login_approval:ABCD-EFGH"}}, "login_approval"},
      {{{"payload", "vpn:7"}}, "vpn"},
      {{{"payload", "service_renewal:7"}, {"action", "change_ip"}, {"service_id", "8"}},
       "change_ip"},
      {{{"payload", "renew:7"}}, "renewal"},
      {{{"payload", token}}, "agent_confirm"},
      {{{"payload", "announcement:x"}}, "announcement"},
      {{{"payload", "support_ticket:S1234567"}}, "support"},
      {{{"payload", "catalog"}}, "catalog"},
      {{{"payload", "home"}}, "home"},
      {{{"payload", "elsewhere"}}, "other"},
      {{}, "text"},
  };
  for (const auto& [data, kind] : kinds)
    EXPECT_EQ(openedKind(data), kind) << data.value("payload").toString().toStdString();

  struct Case {
    QString category, key, payload;
    std::optional<QString> serviceId;
    BellAction action;
  };
  // The order of the rules shows in the pairs. An offer key beats a change_ip payload, and a vpn
  // payload beats the renewal category. The payment_failed key, trimmed and in lower case, leads
  // to checkout while the payload is empty, but with "home" the notice stays plain text.
  const std::vector<Case> cases = {
      {"renewal", "", "vpn:7", "7", BellAction::openVpn},
      {"renewal", "", "", "7", BellAction::renewal},
      {"", "trial_reminder", "change_ip:7", {}, BellAction::offer},
      {"", "", " change_ip:7 ", {}, BellAction::changeIp},
      {"", "", token, {}, BellAction::agentConfirm},
      {"", "", "support_ticket:S1234567", {}, BellAction::support},
      {"", "", "checkout:order", {}, BellAction::checkout},
      {"", "PAYMENT_FAILED ", "", {}, BellAction::checkout},
      {"", "payment_failed", "home", {}, BellAction::text},
      {"", "", "announcement:spring", {}, BellAction::announcement},
      {"", "", "", {}, BellAction::text},
  };
  // Comparing names instead of enum values makes a failure print the action in words.
  for (const auto& c : cases)
    EXPECT_STREQ(bellActionName(bellActionFor(c.category, c.key, c.payload, c.serviceId)),
                 bellActionName(c.action))
        << c.payload.toStdString() << " / " << c.key.toStdString();
}

TEST(NoticeOffers, KeysAndSlugsGiveTheirButtonsInOrder) {
  // Spaces and capitals in the key do not matter, and the offer reports the normalised key.
  const auto trial = noticeOfferFor(QStringLiteral(" Trial_Reminder "));
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->templateKey, "trial_reminder");
  ASSERT_EQ(trial->buttons.size(), 1u);
  EXPECT_EQ(trial->buttons[0].goal, NoticeOfferGoal::free);
  EXPECT_EQ(trial->buttons[0].labelKey, "notice_action_free");
  EXPECT_EQ(trial->buttons[0].entry.tab, PurchaseTab::free);
  EXPECT_TRUE(trial->buttons[0].entry.resumeUnpaid);

  const auto three = noticeOfferFor(QStringLiteral("zero_service_nudge"));
  ASSERT_TRUE(three);
  // The count is asserted before the buttons are indexed, since reading past the end of a vector
  // is undefined.
  ASSERT_EQ(three->buttons.size(), 3u);
  EXPECT_EQ(three->buttons[1].goal, NoticeOfferGoal::trial);
  EXPECT_TRUE(three->buttons[1].entry.trial);
  EXPECT_EQ(three->buttons[2].entry.tab, PurchaseTab::shared);

  const auto renew = noticeOfferFor(QStringLiteral("renewal_due_today"), QStringLiteral("42"));
  ASSERT_TRUE(renew);
  EXPECT_TRUE(renew->buttons[0].entry.renew);
  EXPECT_EQ(renew->buttons[0].entry.service, "42");
  // A leading zero makes the id invalid, as in the payload grammar. The button is still offered,
  // but without a service.
  EXPECT_FALSE(noticeOfferFor(QStringLiteral("renewal_due_today"), QStringLiteral("042"))
                   ->buttons[0]
                   .entry.service);
  // A blank key, a missing one and an unknown one all give no offer rather than one without
  // buttons.
  EXPECT_FALSE(noticeOfferFor(QStringLiteral("  ")));
  EXPECT_FALSE(noticeOfferFor(std::nullopt));
  EXPECT_FALSE(noticeOfferFor(QStringLiteral("unknown_key")));

  // The slug is trimmed and put in lower case, and the template key gains the "announcement:"
  // prefix that sets it apart from ordinary keys.
  const auto slug = noticeOfferForAnnouncement(QStringLiteral(" First-Hour-Trial-Web-2026 "));
  ASSERT_TRUE(slug);
  EXPECT_EQ(slug->templateKey, "announcement:first-hour-trial-web-2026");
  EXPECT_EQ(slug->buttons[0].goal, NoticeOfferGoal::trial);
  // It shares its first twenty characters, "first-hour-trial-web", with the slug above and is
  // still refused, so a bare prefix is no match.
  EXPECT_FALSE(noticeOfferForAnnouncement(QStringLiteral("first-hour-trial-webinar")));
  EXPECT_EQ(noticeOfferForAnnouncement(QStringLiteral("nopay-checkout-rescue"))->buttons.size(),
            2u);
}

TEST(NoticeTargets, TheFirstRuleThatAppliesDecides) {
  struct Case {
    QString category, invoice, key;
    bool local;
    QString payload, serviceId, title;
    NoticeTargetKind kind;
    // Empty when the target carries no purchase entry at all, as with the order rows.
    std::optional<PurchaseTab> tab;
  };
  using K = NoticeTargetKind;
  // The rows follow the precedence. A local checkout notice goes to the order even with
  // "checkout:free", which leads to the free tab when the notice is not local. "checkout:freedom"
  // is not taken for free. With a bare "checkout", the word FREE in capitals in the title decides,
  // and the same word in small letters does not; after that the key is asked, and "misc" ends at
  // the order.
  const std::vector<Case> cases = {
      {"checkout", "", "", true, "checkout:free", "", "", K::order, {}},
      {"Onboarding", "", "", true, "", "", "", K::plans, PurchaseTab::personal},
      {"", "", "", false, "checkout:free", "7", "", K::free, PurchaseTab::free},
      {"", "", "", false, "CHECKOUT:shared", "", "", K::plans, PurchaseTab::shared},
      {"", "", "", false, "checkout:order", "", "", K::order, {}},
      {"", "", "", false, "checkout:freedom", "", "", K::order, {}},
      {"", " 12 ", "", false, "checkout", "", "", K::order, {}},
      {"", "", "payment_failed", false, "checkout", "", "Go FREE now", K::free, PurchaseTab::free},
      {"", "", "payment_failed", false, "checkout", "", "go free now", K::order, {}},
      {"", "", "trial_reminder", false, "checkout", "", "", K::trial, PurchaseTab::personal},
      {"", "", "onboarding_day3", false, "checkout", "", "", K::plans, PurchaseTab::personal},
      {"", "", "misc", false, "checkout", "", "", K::order, {}},
  };
  for (const auto& c : cases) {
    const NoticeTarget t =
        noticeTargetFor(c.category, c.invoice, c.key, c.local, c.payload, c.serviceId, c.title);
    EXPECT_STREQ(noticeTargetKindName(t.kind), noticeTargetKindName(c.kind))
        << c.key.toStdString() << " " << c.payload.toStdString();
    // Fatal, because the next step reads the entry and there would be nothing to read.
    ASSERT_EQ(t.entry.has_value(), c.tab.has_value()) << c.payload.toStdString();
    if (c.tab) {
      EXPECT_EQ(t.entry->tab, *c.tab);
    }
  }
}

}  // namespace
}  // namespace tolvan::app
