/*
 * Checks a resolver's JSON answer step by step, giving up at the first check that fails, then
 * gathers its TXT strings.
 */
#include "app/features/nopay/doors/nopay_txt_answer.h"

#include <QStringList>

namespace tolvan::nopay {

std::optional<QString> nopayTxtAnswer(const NopayHttpResponse& r) {
  if (r.status < 200 || r.status > 299 || !r.body.is_object()) return std::nullopt;
  if (jInt(r.body, "Status") != 0) return std::nullopt;
  const Json& answer = jMember(r.body, "Answer");
  if (!answer.is_array()) return std::nullopt;
  QStringList texts;
  for (const Json& item : answer) {
    // 16 is the DNS type number of TXT; other records in the answer, such as a CNAME, are skipped.
    if (!item.is_object() || jInt(item, "type") != 16) continue;
    if (const auto data = jString(item, "data")) texts.append(data->trimmed());
  }
  if (texts.isEmpty()) return std::nullopt;
  return texts.join(QLatin1Char(','));
}

}  // namespace tolvan::nopay
