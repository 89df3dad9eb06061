#pragma once

// The trial card of the home page: the test's state and its next step. The
// home hooks build one at each rebuild; QML draws `model()` and calls back
// through the three callbacks.

#include <QVariantMap>
#include <functional>

#include "app/features/nopay/home/nopay_card_content.h"

namespace tolvan::nopay {

struct NopayTrialCard {
  explicit NopayTrialCard(NopayHomeView shown, bool compactForm = true)
      : view(std::move(shown)), compact(compactForm) {}
  NopayHomeView view;
  bool compact = true;
  std::function<void()> onAction, onLink, onFailedTap;

  NopayCardContent content() const { return nopayCardContent(view, compact); }
  // {key, accent, icon, busy, title, status, statusColor, detail: {kind,
  // text, linkLabel, from, to} or absent, action, failedTap, tv}.
  QVariantMap model() const;
};

}  // namespace tolvan::nopay
