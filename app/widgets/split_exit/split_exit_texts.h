#pragma once

// What the split-exit notices say: the place names of services, the services
// whose split exit is down, and the texts of the card and the strip.

#include <QString>
#include <QVariantList>
#include <string>
#include <vector>

#include "app/models/active_services.h"

namespace tolvan::app {

// The city name in the UI language, else the service's location; "" for none.
QString splitExitPlaceName(const models::ActiveService* service, const std::string& language);
const models::ActiveService* splitExitService(const std::vector<models::ActiveService>& services,
                                              const std::string& exitId);
// Own, non-company services that carry a split-exit status, in list order.
std::vector<models::ActiveService> downSplitExits(
    const std::vector<models::ActiveService>& services);

struct SplitExitCardText {
  QString title;       // the card's
  QString body;        // the card's, chosen by the first service
  QString stripTitle;  // the strip's: the names always joined
  // {serviceId, identity (the exit id), key} per service, for the impressions.
  QVariantList notices;
};
SplitExitCardText splitExitCardText(const std::vector<models::ActiveService>& services,
                                    const std::vector<models::ActiveService>& allServices,
                                    const std::string& language, const QString& reason);

}  // namespace tolvan::app
