#pragma once

// What the quiz's shared pieces show that is more than layout: the texts of
// the answer chips. The pieces themselves are QML beside this file.

#include <QString>
#include <QStringList>

#include "app/features/nopay/flow_b/quiz_logic.h"

namespace tolvan::nopay {

// The chips' texts: the purpose, the entry and direct answers that name a
// country, then the network; nothing for a skipped network.
QStringList nopayAnswerChips(const NopayQuizAnswers& answers, const QString& directCountryName,
                             const QString& entryCountryName);

}  // namespace tolvan::nopay
