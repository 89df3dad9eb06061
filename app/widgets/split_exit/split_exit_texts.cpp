/*
 * Builds the wording of the split-exit notices from the service lists. downSplitExits() picks the
 * affected services, and splitExitCardText() names them, looks up the exit of the first one
 * through splitExitService() and chooses the matching translations. The functions keep no state.
 */
#include "app/widgets/split_exit/split_exit_texts.h"

#include <QStringList>

#include "app/localization/country_names.h"
#include "app/localization/translations.h"

namespace tolvan::app {

// The catalogue name is trimmed before the test, so a name of blanks also falls back to the
// location.
QString splitExitPlaceName(const models::ActiveService* service, const std::string& language) {
  if (service == nullptr) return {};
  std::vector<localization::CatalogName> names;
  for (const auto& n : service->cityNames) names.emplace_back(n.lang, n.name);
  const QString city =
      QString::fromStdString(localization::localizedCatalogName(names, language).value_or(""))
          .trimmed();
  return city.isEmpty() ? QString::fromStdString(service->location) : city;
}

// The pointer leads into the caller's vector and lasts only as long as that element stays in
// place. No match gives null, which splitExitPlaceName() turns into an empty name.
const models::ActiveService* splitExitService(const std::vector<models::ActiveService>& services,
                                              const std::string& exitId) {
  for (const auto& s : services)
    if (s.id == exitId) return &s;
  return nullptr;
}

std::vector<models::ActiveService> downSplitExits(
    const std::vector<models::ActiveService>& services) {
  std::vector<models::ActiveService> out;
  for (const auto& s : services)
    if (s.access != "guest" && !s.isCorporate() && s.splitExit) out.push_back(s);
  return out;
}

// No services give empty texts and no notices. Two services named A and B give the "many" title
// with "A, B".
SplitExitCardText splitExitCardText(const std::vector<models::ActiveService>& services,
                                    const std::vector<models::ActiveService>& allServices,
                                    const std::string& language, const QString& reason) {
  SplitExitCardText text;
  if (services.empty()) return text;
  QStringList names;
  for (const auto& s : services) {
    names.append(splitExitPlaceName(&s, language));
    const std::string via = s.splitExit ? s.splitExit->via : std::string();
    // The key joins reason and service id: reason "down" and id "7" make "down-7", so the same
    // service has separate keys under different reasons.
    text.notices.append(QVariantMap{{"serviceId", QString::fromStdString(s.id)},
                                    {"identity", QString::fromStdString(via)},
                                    {"key", reason + "-" + QString::fromStdString(s.id)}});
  }
  const QString joined = names.join(QStringLiteral(", "));
  text.title = services.size() == 1 ? app::tr("split_exit_card_title", {{"0", names.front()}})
                                    : app::tr("split_exit_card_title_many", {{"0", joined}});
  text.stripTitle =
      app::tr(services.size() == 1 ? "split_exit_card_title" : "split_exit_card_title_many",
              {{"0", joined}});
  const auto& first = services.front();
  const bool others = first.splitExit && first.splitExit->othersExit;
  // The exit is searched in allServices because it need not be among the affected services in the
  // first list.
  const QString exitName = splitExitPlaceName(
      splitExitService(allServices, first.splitExit ? first.splitExit->via : ""), language);
  text.body =
      app::tr(others ? "split_exit_card_others" : "split_exit_card_rules", {{"0", exitName}});
  return text;
}

}  // namespace tolvan::app
