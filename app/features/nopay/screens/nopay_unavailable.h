#pragma once

// The sheets that say why a free test cannot start or go on, and offer the
// ways out that fit the case. One body serves every kind; the kind picks
// its icon, accent, title, text and buttons.

#include <QQuickItem>
#include <QString>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/screens/nopay_choice_sheet.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

enum class NopayUnavailableKind { used, otherVpn, hosting, busy, ipLimit, attemptsExhausted, later };
enum class NopayUnavailableAction { signin, signup, retry, dismissed };

QString memberName(NopayUnavailableKind kind);
QString memberName(NopayUnavailableAction action);
std::optional<NopayUnavailableAction> nopayUnavailableActionNamed(const QString& name);

// The sheet for an API error's action; none when no sheet fits.
std::optional<NopayUnavailableKind> nopayUnavailableFor(const NopayError& error);
// The reason the events report for a kind.
NpUnavailable nopayUnavailableReason(NopayUnavailableKind kind);
// The sheet's body for the kind; `weekAvailable` only words the kind `used`.
NopayChoiceBody nopayUnavailableBody(NopayUnavailableKind kind, bool signedIn, bool weekAvailable);

// Opens the sheet over `context`; a dismissal answers `dismissed`.
async::Task<NopayUnavailableAction> showNopayUnavailable(QQuickItem* context, NopayEngine& engine,
                                                         NopayUnavailableKind kind,
                                                         bool weekAvailable = false);

}  // namespace tolvan::nopay
