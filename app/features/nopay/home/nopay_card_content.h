#pragma once

// The trial card's words and colours for flow A, built afresh from the home
// view at each rebuild; flows B and C word some stages their own way and are
// asked first. Also what the card's detail line shows.

#include <QString>
#include <optional>

#include "app/features/nopay/flow_bc/nopay_bc_card.h"

namespace tolvan::nopay {

// Seconds left at or under which the running card turns to its last-minutes look.
inline constexpr std::int64_t kNopaySoonSeconds = 120;

NopayCardContent nopayCardContent(const NopayHomeView& view, bool compact);
// "tv_keep" for a guest on a television, else "cta_keep".
QString nopayKeepLabel(const NopayHomeView& view);

// The card's detail line as drawn: a switch of country, a text that ends in
// a link, or a plain text.
struct NopayDetailLine {
  enum class Kind { countrySwitch, link, text };
  Kind kind = Kind::text;
  QString text;
  QString linkLabel;
  QString from, to;
};
// None where the card shows no detail line: without a detail or a country
// switch, and always while picking or running.
std::optional<NopayDetailLine> nopayDetailLine(const NopayCardContent& content,
                                               NopayHomeStage stage);

}  // namespace tolvan::nopay
