#pragma once

// The small parts of the free test on the home page besides its card: the
// guest's start row, the trial location row, the signed-in heading and the
// protocol pill. Each is a plain record; `model()` is what its QML draws.

#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"

namespace tolvan::nopay {

struct NopayStartRow {
  std::int64_t minutes = 10;
  std::function<void()> onTap;
  std::optional<QString> title, caption, icon;
  // {key, title, caption, icon}, with the flow A texts where none is given.
  QVariantMap model() const;
};

struct NopayTrialLocationRow {
  explicit NopayTrialLocationRow(NopayHomeView shown) : view(std::move(shown)) {}
  NopayHomeView view;
  std::function<void()> onTap, onGear;
  // The location tile's inputs: {key, title, subtitle, details, trailing,
  // flag, split, leading, gear, height}.
  QVariantMap model() const;
};

// The exit country, and the city with a pair's entry under it: {title, line}.
QVariantMap nopaySignedInHeading(const NopayHomeView& view);

struct NopayProtocolPill {
  bool busy = false;
  std::function<void()> onTap;
  // The pill's width from its label's and item's laid-out widths: at least
  // 284, but never wider than the screen less 32.
  static double width(double labelWidth, double itemWidth, double screenWidth);
};

}  // namespace tolvan::nopay
