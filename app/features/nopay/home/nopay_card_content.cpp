/*
 * Turns the view of the test into the texts, colours and icon of its home card. nopayCardContent()
 * asks nopayBcCardContent() first and otherwise builds a card by stage, leaving the larger stages
 * to the helpers above it. Those helpers return at the first state that applies, so the order of
 * their branches decides what is shown. nopayDetailLine() takes a finished card and picks its
 * detail line: none, a text, a link or a country switch.
 */
#include "app/features/nopay/home/nopay_card_content.h"

#include <QStringList>

#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/tv_device.h"

namespace tolvan::nopay {

namespace {

void runningContent(const NopayHomeView& view, const QString& time, NopayCardContent& card) {
  card.title = npTr(view.signedIn ? "signed_title" : "card_free_left", {{"time", time}});
  card.action = nopayKeepLabel(view);
  // A switch in progress hides the low-time and failed-check states; the title and action set
  // above stay.
  if (view.switchingTo) {
    card.status = npTr("status_switching");
    card.statusColor = NopayColors::blue;
    card.busy = true;
    return;
  }
  // An unknown time left counts as plenty.
  const bool soon = view.secondsLeft && *view.secondsLeft <= kNopaySoonSeconds;
  card.icon = QStringLiteral("timer_outlined");
  if (soon) {
    card.accent = NopayColors::orange;
    // Set again because a signed-in user's card holds signed_title at this point.
    card.title = npTr("card_free_left", {{"time", time}});
    card.status = npTr("status_soon");
    card.statusColor = NopayColors::orange;
    return;
  }
  // One failed check decides the status even while others still run, so the counts below are
  // reached when none has failed.
  if (const std::optional<NopayChip> failed = view.firstFailed()) {
    card.status = npTr("status_check_failed",
                       {{"category", npCheckName(failed->category, view.directCountryName)}});
    card.statusColor = NopayColors::red;
    return;
  }
  const QString total = QString::number(view.chips.size());
  if (!view.chips.empty()) {
    // With 3 of 5 chips done the status is compact_checking with 3 and 5; once all 5 are done it
    // is compact_ok with chipsOk() and 5.
    const bool checking = view.chipsDone() < int(view.chips.size());
    card.status = checking ? npTr("compact_checking",
                                  {{"done", QString::number(view.chipsDone())}, {"total", total}})
                           : npTr("compact_ok",
                                  {{"done", QString::number(view.chipsOk())}, {"total", total}});
    card.statusColor = checking ? NopayColors::blue : NopayColors::green;
    return;
  }
  card.statusColor = NopayColors::green;
  if (view.signedIn)
    card.status = npTr(view.bonusGranted ? "signed_status" : "status_works");
  else if (view.isPair())
    card.status = npTr(view.entryAtHome ? "status_pair" : "status_pair_near");
  else
    card.status = npTr("status_works");
}

void pickingContent(const NopayHomeView& view, NopayCardContent& card) {
  card.busy = true;
  const NopayPickView& pick = view.pick;
  // Until there is a pair the card counts probes: 8 probes with 3 answers give 3 of 8, whatever
  // the answers were.
  if (!pick.pair) {
    card.title = npTr("card_pick_title");
    // With no probes yet the status stays unset instead of reading 0 of 0.
    if (!pick.probes.empty()) {
      int checked = 0;
      for (const auto& [id, row] : pick.probes) checked += row.answer.has_value() ? 1 : 0;
      card.status = npTr("card_pick_status", {{"done", QString::number(checked)},
                                              {"total", QString::number(pick.probes.size())}});
      card.statusColor = NopayColors::blue;
    }
    return;
  }
  card.title = npTr(view.entryAtHome ? "card_pair_title" : "card_pair_title_near");
  if (pick.entryPlace) {
    const QString place = nopayPlaceLabel(*pick.entryPlace);
    // Without a measured time the place stands alone.
    card.status = pick.entryRtt
                      ? npTr("place_ms", {{"place", place}, {"ms", QString::number(*pick.entryRtt)}})
                      : place;
    card.statusColor = NopayColors::green;
  }
}

void offerContent(const NopayHomeView& view, NopayCardContent& card) {
  // The permission comes before sysext: with both set, the card asks for the permission, and the
  // sysext texts show once the hint is gone.
  if (view.permissionHint) {
    card.accent = NopayColors::orange;
    card.icon = QStringLiteral("shield_outlined");
    card.title = npTr("perm_card_title");
    card.status = npTr("perm_card_status");
    card.statusColor = NopayColors::orange;
    card.detail = npTr("perm_card_detail");
    card.detailLink = true;
    card.linkLabel = npTr("perm_open_settings");
    card.action = npTr("perm_allow");
    return;
  }
  if (view.sysext) {
    card.accent = NopayColors::orange;
    card.icon = QStringLiteral("extension_outlined");
    // Any value other than sysext_approval gets the location texts, and that card has no link.
    if (*view.sysext == QLatin1String("sysext_approval")) {
      card.title = npTr("sysext_approval_title");
      card.detail = npTr("sysext_approval_text");
      card.detailLink = true;
      card.linkLabel = npTr("sysext_open_settings");
    } else {
      card.title = npTr("sysext_location_title");
      card.detail = npTr("sysext_location_text");
    }
    card.action = npTr("sysext_retry");
    return;
  }
  const QVariantMap minutes{{"minutes", QString::number(view.minutes)}};
  card.icon = QStringLiteral("bolt_rounded");
  card.title = npTr("start_button");
  card.detail = npTr(view.signedIn ? "start_caption_signed_in" : "start_caption", minutes);
  card.action = npTr("cta_try");
}

QString returnDetail(const NopayHomeView& view) {
  QStringList parts;
  if (view.prices) {
    const std::optional<NopayPriceLine> line =
        view.isPair() ? view.prices->keepPair() : view.prices->keepOne();
    // The price is left out when there are no prices or no line for this kind of connection; with
    // no bonus to name either, the result is an empty string.
    if (line) parts << npPrice(*line);
  }
  if (view.bonusAvailable && !view.signedIn) parts << npTr("return_bonus");
  return parts.join(QStringLiteral(". "));
}

QString failedDetail(const NopayHomeView& view) {
  const QVariantMap n{{"n", QString::number(view.singlesProbed)}};
  if (!view.pairTried) return npTr("failed_detail_single", n);
  return npTr(view.entryAtHome ? "failed_detail_pair" : "failed_detail_pair_near", n);
}

}  // namespace

QString nopayKeepLabel(const NopayHomeView& view) {
  // A guest on a TV gets tv_keep; a signed-in user there gets cta_keep, as on other devices.
  return npTr(services::TvDevice::isTv() && !view.signedIn ? "tv_keep" : "cta_keep");
}

NopayCardContent nopayCardContent(const NopayHomeView& view, bool compact) {
  // A card returned here is final: the stage is not looked at.
  if (std::optional<NopayCardContent> bc = nopayBcCardContent(view, compact)) return *bc;
  NopayCardContent card;
  // An unknown time is formatted as 0 s, yet runningContent() does not treat it as running out,
  // because it tests secondsLeft itself.
  const QString time = npCountdown(view.secondsLeft.value_or(0));
  switch (view.stage) {
    case NopayHomeStage::returnWindow:
      card.icon = QStringLiteral("history_rounded");
      card.title = npTr("return_title", {{"place", nopayPlaceLabel(view.exitPlace)}});
      // An unknown usedS leaves the status unset rather than claiming that no time was used.
      if (view.usedS) {
        card.status = npTr("return_status", {{"used", npDuration(*view.usedS)}});
        card.statusColor = NopayColors::blue;
      }
      card.detail = returnDetail(view);
      card.action = nopayKeepLabel(view);
      break;
    case NopayHomeStage::apiDown:
      card.icon = QStringLiteral("cloud_off_rounded");
      card.title = npTr("api_title");
      card.detail = npTr("api_detail");
      card.action = npTr("cta_repeat");
      break;
    case NopayHomeStage::offline:
      card.icon = QStringLiteral("wifi_off_rounded");
      card.title = npTr("offline_title");
      card.detail = npTr("offline_detail");
      card.action = npTr("cta_repeat");
      break;
    case NopayHomeStage::failed:
      card.accent = NopayColors::red;
      card.icon = QStringLiteral("wifi_tethering_error");
      card.title = npTr("failed_title");
      card.detail = failedDetail(view);
      card.action = npTr("cta_retry");
      break;
    case NopayHomeStage::vpnOff:
      card.icon = QStringLiteral("power_settings_new_rounded");
      card.title = npTr("vpn_off_title", {{"time", time}});
      card.status = npTr("vpn_off_status");
      card.statusColor = NopayColors::blue;
      card.action = npTr("cta_turn_on");
      break;
    case NopayHomeStage::running:
      runningContent(view, time, card);
      break;
    case NopayHomeStage::picking:
      pickingContent(view, card);
      break;
    case NopayHomeStage::offer:
    // A hidden stage gets the offer's content too, so the caller has a filled card for it as well.
    case NopayHomeStage::hidden:
      offerContent(view, card);
      break;
  }
  return card;
}

std::optional<NopayDetailLine> nopayDetailLine(const NopayCardContent& content,
                                               NopayHomeStage stage) {
  // These two stages have no detail line, even when the card carries a detail.
  if (stage == NopayHomeStage::running || stage == NopayHomeStage::picking) return std::nullopt;
  if (!content.detail && !content.fromCountry) return std::nullopt;
  NopayDetailLine line;
  // A country switch wins over a detail text; a missing target leaves the line's to empty.
  if (content.fromCountry) {
    line.kind = NopayDetailLine::Kind::countrySwitch;
    line.from = *content.fromCountry;
    line.to = content.toCountry.value_or(QString());
    return line;
  }
  line.text = content.detail.value_or(QString());
  // The permission card comes out as a link labelled perm_open_settings; a link card without a
  // label of its own gets change_country_link.
  if (content.detailLink) {
    line.kind = NopayDetailLine::Kind::link;
    line.linkLabel = content.linkLabel.value_or(npTr("change_country_link"));
  }
  return line;
}

}  // namespace tolvan::nopay
