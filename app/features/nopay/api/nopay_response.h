#pragma once

// One answer of the trial API as the transport hands it on: status, headers
// and the decoded body. Kept apart from the transport, which needs the
// network, so that the readers of answers can be fed without it.

#include <QByteArray>
#include <optional>

#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/models/nopay_json.h"

namespace tolvan::nopay {

struct NopayHttpResponse {
  int status = 0;
  NopayHeaders headers;  // lower-case names, repeated values joined with ", "
  Json body;             // null: empty; the JSON value; else the text
  bool isSuccessEnvelope() const;
  std::optional<Json> data() const;
};

// Body text as the transport decodes it: none, JSON, else the text.
Json decodeNopayBody(const QByteArray& bytes);

}  // namespace tolvan::nopay
