#pragma once

// What flows B and C word differently on the home page: the trial card's
// content, the guest's start row and the trial row's tail, built afresh from
// the home view at every rebuild. None means flow A's content shows.

#include <QRgb>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "app/features/nopay/engine/nopay_engine.h"

namespace tolvan::nopay {

// The state colours of every trial card and chip.
struct NopayColors {
  static constexpr QRgb blue = 0xFF6F93FF;
  static constexpr QRgb green = 0xFF6FD39B;
  static constexpr QRgb orange = 0xFFFFA25C;
  static constexpr QRgb red = 0xFFF06B6B;
  static constexpr QRgb greyBlue = 0xFF8FA6D1;
};

struct NopayCardContent {
  QRgb accent = NopayColors::blue;
  QString icon;
  bool busy = false;
  QString title;
  std::optional<QString> status;
  std::optional<QRgb> statusColor;  // `accent` when none
  std::optional<QString> detail;
  bool detailLink = false;
  // Both set: the detail line shows a switch of country instead of `detail`.
  std::optional<QString> fromCountry, toCountry;
  std::vector<NopayChip> chips;
  std::optional<QString> action;
  std::optional<QString> linkLabel;  // the trial text "change_country_link" when none
};

std::optional<NopayCardContent> nopayBcCardContent(const NopayHomeView& view, bool compact);
std::optional<QString> nopayBcStartTitle(const NopayHomeView& view);
std::optional<QString> nopayBcStartCaption(const NopayHomeView& view);
std::optional<QString> nopayBcRowTail(const NopayHomeView& view);
// Logs the B/C screen event of the view's stage; true when it logged one,
// and then the caller logs no flow-A screen event.
bool nopayBcLogStage(NopayEngine& engine, const NopayHomeView& view, bool compact);

// How a check chip looks: {label, color (ARGB), mark ("check", "cross",
// "help", "spinner" or ""), dimmed, tooltip}.
QVariantMap nopayCheckChipLook(const NopayChip& chip, const QString& country, bool quiet);

}  // namespace tolvan::nopay
