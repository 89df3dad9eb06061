/*
 * Turns the quiz answers into chip texts in a fixed order, leaving out an entry or direct chip
 * whose country name is empty.
 */
#include "app/features/nopay/flow_b/quiz_components.h"

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/ui/nopay_tr.h"

namespace tolvan::nopay {

QStringList nopayAnswerChips(const NopayQuizAnswers& answers, const QString& directCountryName,
                             const QString& entryCountryName) {
  QStringList chips;
  // One purpose chip is added in each case: a country purpose without a name falls through to the
  // general foreign check. Example: purpose country with no name, entry yes with no entry name and
  // net wifi give two chips, the foreign check and chip_wifi.
  if (answers.purpose == NopayQuizPurpose::country && !answers.countryWantedName.isEmpty())
    chips << npBcTr(QStringLiteral("chip_address"), {{"country", answers.countryWantedName}});
  else if (answers.purpose == NopayQuizPurpose::speed)
    chips << npBcTr(QStringLiteral("chip_speed"));
  else
    chips << npTr(QStringLiteral("check_foreign"));
  if (answers.entry == NopayQuizEntry::yes && !entryCountryName.isEmpty())
    chips << npBcTr(QStringLiteral("chip_entry"), {{"country", entryCountryName}});
  if (answers.direct == NopayQuizDirect::yes && !directCountryName.isEmpty())
    chips << npTr(QStringLiteral("check_direct"), {{"country", directCountryName}});
  switch (answers.net) {
    case NopayQuizNet::mobile: chips << npBcTr(QStringLiteral("chip_mobile")); break;
    case NopayQuizNet::wifi: chips << npBcTr(QStringLiteral("chip_wifi")); break;
    case NopayQuizNet::both: chips << npBcTr(QStringLiteral("chip_both")); break;
    case NopayQuizNet::skipped: break;
  }
  return chips;
}

}  // namespace tolvan::nopay
