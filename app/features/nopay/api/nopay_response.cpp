#include "app/features/nopay/api/nopay_response.h"

#include "common/json/json_decode.h"

namespace tolvan::nopay {

bool NopayHttpResponse::isSuccessEnvelope() const {
  return status >= 200 && status <= 299 && body.is_object() &&
         jString(body, "status") == QStringLiteral("success");
}

std::optional<Json> NopayHttpResponse::data() const {
  return jObject(body, "data");
}

Json decodeNopayBody(const QByteArray& bytes) {
  if (bytes.isEmpty()) return nullptr;
  Json parsed = ::orvix::json::DecodeBytes<Json>(bytes);
  if (!parsed.is_discarded()) return parsed;
  return bytes.toStdString();
}

}  // namespace tolvan::nopay
