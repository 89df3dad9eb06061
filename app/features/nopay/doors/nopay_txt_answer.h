#pragma once

// The TXT text in a DNS-over-HTTPS resolver's JSON answer.

#include <QString>
#include <optional>

#include "app/features/nopay/api/nopay_response.h"

namespace tolvan::nopay {

// The trimmed data of every TXT answer joined with ","; none unless the
// answer is a 2xx JSON object with "Status" 0 and at least one TXT item.
std::optional<QString> nopayTxtAnswer(const NopayHttpResponse& response);

}  // namespace tolvan::nopay
