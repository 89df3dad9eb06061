/*
 * Turns one home view into the texts, colours and icons flows B and C show, and logs which of
 * their screens is up. The card, start row, tail and logging functions first demand the view's B/C
 * part and then split by flow, so the helpers for a single flow can dereference view.bc without a
 * check. No state is kept between calls: the results agree with each other as long as the callers
 * pass the same view. An empty optional, or false from the logging, leaves the matter to the
 * caller.
 */
#include "app/features/nopay/flow_bc/nopay_bc_card.h"

#include <QColor>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/features/nopay/ui/nopay_ui_events.h"

namespace tolvan::nopay {

namespace {

QVariantMap minutesArg(const NopayHomeView& view) {
  return {{"minutes", QString::number(view.minutes)}};
}

QString bStartCaption(const NopayHomeView& view) {
  // The entry caption needs both a pair on offer and an entry at home; if either is missing the
  // plain caption shows.
  const bool entry = view.bc->pairOffered && view.entryAtHome;
  return npBcTr(entry ? "b_start_caption_entry" : "b_start_caption", minutesArg(view));
}

// With 5 minutes, 25 bonus minutes, a pair on offer and the entry not at home, this gives
// "c_start_caption_pair_near" with m1 = 5 and m2 = 25. Without a pair on offer, where the entry
// lies plays no part.
QString cCaption(const NopayHomeView& view) {
  const std::int64_t m1 = view.bc ? view.bc->minutes : view.minutes;
  const std::int64_t m2 = view.bc ? view.bc->bonusMinutes : 25;
  const QString key = view.bc && view.bc->pairOffered
                          ? (view.entryAtHome ? "c_start_caption_pair" : "c_start_caption_pair_near")
                          : "c_start_caption";
  return npBcTr(key, {{"m1", QString::number(m1)}, {"m2", QString::number(m2)}});
}

// One filled name is enough. A place with both names empty counts as no place, which keeps an
// empty label off the status line.
bool hasPlace(const std::optional<NopayPlace>& place) {
  return place && (!place->countryName.isEmpty() || !place->cityName.isEmpty());
}

// The picked exit's country wins over the view's own exit place. The result can still be empty, so
// pickingStatus tests it before choosing the fallback text.
QString exitCountry(const NopayHomeView& view) {
  if (view.pick.exitPlace && !view.pick.exitPlace->countryName.isEmpty())
    return view.pick.exitPlace->countryName;
  return view.exitPlace.countryName;
}

// The picking card's status line and its colour, if any.
void pickingStatus(const NopayHomeView& view, NopayCardContent& card) {
  const NopayBcView& bc = *view.bc;
  // Without a pick view's pair flag, the B/C view's word on the pick counts.
  const bool pairChosen = view.pick.pair || bc.pickTurnedPair;
  // Missing answers count as "not yes", so a pair then falls to the orange case below.
  const bool entryYes = bc.answers && bc.answers->entry == NopayQuizEntry::yes;
  // Blue means the pick is what the user asked for: a pair after a yes to the entry question. This
  // case must come before the other pair case, which does not look at the answer again.
  if (entryYes && pairChosen) {
    QString entry;
    // The entry's city is preferred to its country; with no entry place the name stays empty and
    // the line still shows.
    if (view.pick.entryPlace)
      entry = !view.pick.entryPlace->cityName.isEmpty() ? view.pick.entryPlace->cityName
                                                         : view.pick.entryPlace->countryName;
    card.status = npBcTr("b7_pair_chosen", {{"entry", entry}, {"country", exitCountry(view)}});
    card.statusColor = NopayColors::blue;
    return;
  }
  // A single pick shows its exit, or no status at all until the exit has a name.
  if (!pairChosen) {
    if (hasPlace(view.pick.exitPlace)) {
      card.status = nopayPlaceLabel(*view.pick.exitPlace);
      card.statusColor = NopayColors::blue;
    }
    return;
  }
  // A pair the answers did not ask for is shown in orange. Without a country name the line falls
  // back to a general pair title, chosen by where the entry lies.
  const QString country = exitCountry(view);
  card.status = !country.isEmpty()
                    ? npBcTr("b7_fallback", {{"country", country}})
                    : npTr(view.entryAtHome ? "card_pair_title" : "card_pair_title_near");
  card.statusColor = NopayColors::orange;
}

std::optional<NopayCardContent> bCard(const NopayHomeView& view) {
  const NopayBcView& bc = *view.bc;
  NopayCardContent card;
  switch (view.stage) {
    case NopayHomeStage::offer:
      card.title = npBcTr("b_start_title");
      card.detail = bStartCaption(view);
      card.action = npBcTr("b_cta_start");
      card.icon = QStringLiteral("tune_rounded");
      return card;
    case NopayHomeStage::picking:
      card.title = npBcTr("b7_title");
      card.busy = true;
      pickingStatus(view, card);
      return card;
    case NopayHomeStage::running:
      // Flow B has a running card of its own only during a pause; otherwise none is returned.
      if (!bc.paused) return std::nullopt;
      card.title = npBcTr("b8_paused_title", {{"time", npCountdown(view.secondsLeft.value_or(0))}});
      // Any cause other than sign-in gets the checkout text, so a new cause needs its own branch
      // here.
      card.status = npBcTr(bc.pauseCause == NopayPauseCause::signin ? "b8_paused_signin"
                                                                     : "b8_paused_checkout");
      card.statusColor = NopayColors::green;
      card.action = npTr("cta_keep");
      card.icon = QStringLiteral("pause_circle_outline_rounded");
      return card;
    default:
      return std::nullopt;
  }
}

std::optional<NopayCardContent> cCard(const NopayHomeView& view) {
  NopayCardContent card;
  if (view.stage == NopayHomeStage::offer) {
    card.title = npBcTr("c_start_title");
    card.detail = cCaption(view);
    card.action = npBcTr("c_cta_start");
    card.icon = QStringLiteral("alt_route_rounded");
    return card;
  }
  // The second card is for guests only: a signed-in user in the return window gets none from here.
  if (view.stage == NopayHomeStage::returnWindow && view.bc->stage2Offer && !view.signedIn) {
    card.title = npBcTr("c_paused_title");
    card.detail = npBcTr("c_paused_detail", {{"m", QString::number(view.bc->bonusMinutes)}});
    card.action = npBcTr("c_paused_cta");
    card.icon = QStringLiteral("pause_rounded");
    return card;
  }
  return std::nullopt;
}

}  // namespace

std::optional<NopayCardContent> nopayBcCardContent(const NopayHomeView& view, bool compact) {
  // Every caller passes compact; the content is the compact card's.
  (void)compact;
  if (!view.bc) return std::nullopt;
  switch (view.flow) {
    case NopayFlow::b:
      return bCard(view);
    case NopayFlow::c:
      return cCard(view);
    default:
      return std::nullopt;
  }
}

std::optional<QString> nopayBcStartTitle(const NopayHomeView& view) {
  if (!view.bc) return std::nullopt;
  if (view.flow == NopayFlow::c) return npBcTr("c_start_title");
  if (view.flow == NopayFlow::b) return npBcTr("b_start_title");
  return std::nullopt;
}

std::optional<QString> nopayBcStartCaption(const NopayHomeView& view) {
  if (!view.bc) return std::nullopt;
  if (view.flow == NopayFlow::c) return cCaption(view);
  if (view.flow == NopayFlow::b) return bStartCaption(view);
  return std::nullopt;
}

std::optional<QString> nopayBcRowTail(const NopayHomeView& view) {
  if (view.bc && view.stage == NopayHomeStage::running && view.flow == NopayFlow::b &&
      view.bc->paused)
    return npBcTr("b8_row_paused");
  return std::nullopt;
}

bool nopayBcLogStage(NopayEngine& engine, const NopayHomeView& view, bool compact) {
  if (!view.bc || view.flow == NopayFlow::a) return false;
  NopayUiEvents ui(engine.sink());
  NopayBcEvents bc(engine.sink());
  const bool b = view.flow == NopayFlow::b;
  switch (view.stage) {
    case NopayHomeStage::offer:
      // The call-to-action event belongs to the offer stage of both flows and is logged before the
      // screen event.
      ui.cta(QStringLiteral("home_card"));
      bc.screen(b ? QStringLiteral("B1") : QStringLiteral("C1"),
                view.signedIn ? QStringLiteral("signed_in") : QStringLiteral("guest"));
      return true;
    case NopayHomeStage::picking:
      // Flow C has no picking or running screen event of its own, so false leaves the logging to
      // the caller.
      if (!b) return false;
      bc.screen(QStringLiteral("B7"),
                view.bc->pickTurnedPair ? QStringLiteral("pair") : QStringLiteral("single"));
      return true;
    case NopayHomeStage::running:
      if (!b) return false;
      bc.screen(QStringLiteral("B8"),
                view.bc->paused ? std::optional<QString>(QStringLiteral("paused")) : std::nullopt,
                compact);
      return true;
    case NopayHomeStage::returnWindow:
      if (b || !view.bc->stage2Offer) return false;
      bc.screen(QStringLiteral("C1"), QStringLiteral("paused"));
      return true;
    default:
      return false;
  }
}

QVariantMap nopayCheckChipLook(const NopayChip& chip, const QString& country, bool quiet) {
  // Unverified and pending chips keep this colour; the cases below override it only for a passed
  // or failed check.
  QRgb color = NopayColors::greyBlue;
  QString mark;
  bool dimmed = false;
  QString tooltip;
  switch (chip.state) {
    case NopayChipState::ok:
    case NopayChipState::applied:
      color = NopayColors::green;
      mark = QStringLiteral("check");
      break;
    case NopayChipState::failed:
      color = NopayColors::red;
      mark = QStringLiteral("cross");
      break;
    case NopayChipState::unverified:
      mark = QStringLiteral("help");
      tooltip = npTr("check_unverified");
      break;
    case NopayChipState::pending:
      // A quiet chip loses the spinner but stays dimmed, so it still reads as not finished.
      mark = quiet ? QString() : QStringLiteral("spinner");
      dimmed = true;
      break;
  }
  // QColor::fromRgba keeps the alpha byte of the colour, which the plain QRgb constructor would
  // ignore.
  return {{"label", npCheckName(chip.category, country)},
          {"color", QColor::fromRgba(color)},
          {"mark", mark},
          {"dimmed", dimmed},
          {"tooltip", tooltip}};
}

}  // namespace tolvan::nopay
