#pragma once

// The sheet that tells a user keeping a test that the test belongs to
// another account, naming that account where the server hinted at it.

#include <QQuickItem>
#include <QString>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/screens/nopay_choice_sheet.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

enum class NopayOtherAccountAction { signin, dismissed };

// The named text for a masked hint or a private relay, the plain one otherwise.
QString nopayOtherAccountText(const std::optional<QString>& hint,
                              const std::optional<QString>& kind);
NopayChoiceBody nopayOtherAccountBody(const std::optional<QString>& hint,
                                      const std::optional<QString>& kind);
// Opens the sheet with the live engine's last other-account refusal; a
// dismissal answers `dismissed`.
async::Task<NopayOtherAccountAction> showNopayOtherAccount(QQuickItem* context,
                                                           NopayEngine& engine);

}  // namespace tolvan::nopay
