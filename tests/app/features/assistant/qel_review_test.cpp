// What an action card shows before the user confirms: titles, pay labels
// and the detail rows, in English and with Russian plurals.

#include <gtest/gtest.h>

#include "app/features/assistant/qel_controller.h"
#include "app/features/assistant/qel_review_details.h"
#include "app/localization/translations.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using models::Json;

// Needs no backend: the functions under test turn an action into text. That text comes from the
// shared Translations instance, so each test first sets it to English.
class QelReview : public ::testing::Test {
 protected:
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  // Fills the fields directly instead of going through QelAction::fromJson, so a test can hold
  // values the parser refuses, such as the protocol "pigeon".
  static QelAction action(std::string kind, Json parameters, std::string title = "",
                          std::string description = "") {
    QelAction a;
    a.id = "a";
    a.kind = std::move(kind);
    a.title = std::move(title);
    a.description = std::move(description);
    a.status = "pending";
    a.parameters = std::move(parameters);
    return a;
  }
  static QStringList rows(const std::string& kind, Json parameters) {
    return QelReviewDetails(std::move(parameters), kind).build();
  }
};

TEST_F(QelReview, AProtocolSwitchNamesItsProtocolWhenUntitled) {
  // A title of blanks counts as missing just as an empty one does, so both texts are made from the
  // protocol's name.
  const auto untitled = action("app_set_protocol", {{"protocol", "wireguard"}}, "  ", "");
  EXPECT_EQ(qelCardProtocolName(untitled), "WireGuard");
  EXPECT_EQ(qelCardTitle(untitled), "Switch to WireGuard");
  EXPECT_EQ(qelCardDescription(untitled), "Qel switches this service to WireGuard and reconnects.");
  EXPECT_EQ(rows("app_set_protocol", untitled.parameters), QStringList{"Protocol: WireGuard"});

  const auto titled = action("app_set_protocol", {{"protocol", "tolvan-orvix"}}, "Faster", "Try it");
  EXPECT_EQ(qelCardTitle(titled), "Faster");
  EXPECT_EQ(qelCardDescription(titled), "Try it");

  // Without a known protocol there is no name to build from: the title stays empty and the row is
  // left out, so the raw value is never shown.
  const auto unknown = action("app_set_protocol", {{"protocol", "pigeon"}}, "", "");
  EXPECT_EQ(qelCardProtocolName(unknown), std::nullopt);
  EXPECT_EQ(qelCardTitle(unknown), "");
  EXPECT_TRUE(rows("app_set_protocol", unknown.parameters).isEmpty());
  EXPECT_EQ(qelCardProtocolName(action("order_create", {{"protocol", "wireguard"}})),
            std::nullopt);
}

TEST_F(QelReview, RowsFollowTheKindsFieldsInOrder) {
  // Row order comes from the kind and not from the JSON: the amount is listed first although the
  // payment method was given first. Null, boolean and unlisted values give no row, and neither
  // does a field foreign to the kind, like the amount of routes_configure. " 3 " with "Months"
  // reads as 3 months, while a term of 0 or an unknown period drops the duration. With the renewal
  // amount_kind the amount is labelled as a renewal and charge_now appears, even as 0; without it
  // charge_now stays hidden.
  const struct {
    std::string kind;
    Json parameters;
    QStringList rows;
  } cases[] = {
      {"order_create",
       {{"payment_method", nullptr}, {"currency", "USD"}, {"amount", 12.5}, {"label", true}},
       {"Amount: 12.5", "Currency: USD"}},
      {"order_renew",
       {{"amount", 5}, {"payment_method", "stripe_card"}, {"term", " 3 "}, {"period", "Months"}},
       {"Amount: 5", "Payment method: Card", "Duration: 3 months"}},
      {"order_renew", {{"term", 0}, {"period", "month"}}, {}},
      {"order_renew", {{"term", 2}, {"period", "quarter"}}, {}},
      {"order_renew", {{"term", 1}, {"period", "year"}, {"payment_method", "PAYPAL"}},
       {"Duration: 1 year"}},
      {"service_change_location",
       {{"amount_kind", "renewal_period_price"}, {"amount", "4.00"}, {"charge_now", 0},
        {"current_location", "Oslo"}, {"destination", "Riga"}},
       {"Current location: Oslo", "New location: Riga", "Renewal amount: 4.00", "Charged now: 0"}},
      {"service_change_location", {{"amount", "4.00"}, {"charge_now", 0}}, {"Amount: 4.00"}},
      {"routes_configure",
       {{"others_name", "Direct"}, {"preset_name", "Streaming"}, {"amount", 9}},
       {"Preset: Streaming", "Everything else: Direct"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rows(c.kind, c.parameters), c.rows) << c.kind << " " << c.parameters.dump();
}

TEST_F(QelReview, PayLabelsAndTheButton) {
  EXPECT_EQ(qelPayLabel(action("order_create", {{"payment_method", "payssion_sbp_ru"}})),
            "Pay with SBP");
  // Method names match by exact case here too, so this one falls back to the plain label.
  EXPECT_EQ(qelPayLabel(action("order_create", {{"payment_method", "Stripe_Card"}})), "Pay");
  EXPECT_EQ(qelPayLabel(action("order_create", Json::object())), "Pay");
  // A controller that has loaded nothing still shows the button; missing facts do not hide it.
  QelController controller;
  EXPECT_TRUE(qelShowsPayButton(controller)) << "no checkout facts yet";
}

TEST_F(QelReview, DurationsTakeTheLanguagesPlurals) {
  async::waitFor(Translations::instance().initialize(QString("ru")));
  auto days = [](int n) {
    return QelReviewDetails({{"term", n}, {"period", "days"}}, "order_create").duration();
  };
  // Russian picks the form by the number's ending: 21 takes the same word as 1, while 3 and 5 each
  // have their own. A simple one-or-many rule would get 3 or 21 wrong.
  EXPECT_EQ(days(1), QString::fromUtf8("1 день"));
  EXPECT_EQ(days(3), QString::fromUtf8("3 дня"));
  EXPECT_EQ(days(5), QString::fromUtf8("5 дней"));
  EXPECT_EQ(days(21), QString::fromUtf8("21 день"));
  // The instance outlives this test, so English is put back for tests that do not set a language
  // themselves.
  async::waitFor(Translations::instance().initialize(QString("en")));
}

}  // namespace
}  // namespace tolvan::app
