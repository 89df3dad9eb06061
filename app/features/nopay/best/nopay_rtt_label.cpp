#include "app/features/nopay/best/nopay_rtt_label.h"

#include "app/features/nopay/best/nopay_bypass_probe.h"

namespace tolvan::nopay {

std::optional<best_location::RttLabelView> NopayRttLabel::of(const NopayLocationSource& source,
                                                             const models::VpnCountry& country,
                                                             const models::VpnCity* city) {
  const std::vector<models::VpnPackage>& packages =
      city && !city->packages.empty() ? city->packages : country.packages;
  QString key = QStringLiteral("nopay-rtt-") + QString::fromStdString(country.id);
  if (city) key += u'-' + QString::fromStdString(city->cityId);
  return best_location::LocationRttLabel::noteOf(packages, source.rttFor(country, city), key);
}

std::pair<std::function<void()>, std::shared_ptr<best_location::LocationProbe>>
NopayRttLabel::probe() {
  auto probe = std::make_shared<NopayBypassProbe>(1, std::chrono::seconds(4));
  return {[probe] { probe->close(); }, probe};
}

}  // namespace tolvan::nopay
