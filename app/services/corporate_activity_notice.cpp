#include "app/services/corporate_activity_notice.h"

#include <stdexcept>

namespace tolvan::services {

namespace {

const nlohmann::json* audit(const nlohmann::json& policy) {
  if (!policy.is_object()) return nullptr;
  const auto it = policy.find("activity_audit");
  return it != policy.end() && it->is_object() ? &*it : nullptr;
}

bool isTrue(const nlohmann::json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

// A present, non-null value must be a whole number.
std::optional<int> wholeNumber(const nlohmann::json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer())
    throw std::runtime_error(std::string("Company activity notice ") + key +
                             " is not a whole number");
  return it->get<int>();
}

}  // namespace

bool CorporateActivityNotice::enabled(const nlohmann::json& policy) {
  const nlohmann::json* a = audit(policy);
  return a && isTrue(*a, "enabled");
}

QString CorporateActivityNotice::description(bool russian, int retentionDays) {
  const QString days = QString::number(retentionDays);
  if (russian)
    return QStringLiteral(
               "Компания записывает время, домен или IP назначения, порт и результат обработки "
               "соединений, которые проходят через её VPN-сервер. Журнал используется для "
               "категорий ресурсов и оценки периодов сетевой активности — это не время работы или "
               "чтения сайта. Хранение — ") +
           days +
           QStringLiteral(
               " дн. Полные URL и содержимое запросов не записываются. Личные VPN, прямой трафик "
               "и локальные блокировки в этот журнал не входят.");
  return QStringLiteral(
             "Your company records time, destination host or IP, port and the outcome of "
             "connections passing through its VPN server. The journal is used to categorize "
             "destinations and estimate periods of network activity, not time working or reading "
             "a website. Retention: ") +
         days +
         QStringLiteral(
             " days. Full URLs and request contents are not recorded. Personal VPNs, direct "
             "traffic and local blocks are excluded.");
}

QString CorporateActivityNotice::promptTitle(bool russian, const QString& company) {
  return (russian ? QStringLiteral("Рабочий VPN · ") : QStringLiteral("Work VPN · ")) + company;
}

QString CorporateActivityNotice::promptBody(bool russian, int retentionDays) {
  const QString first = russian
                            ? QStringLiteral(
                                  "Уведомление показывается один раз для вашего аккаунта в этой "
                                  "компании, на всех устройствах.")
                            : QStringLiteral(
                                  "This notice is shown once for your account in this company, "
                                  "across all devices.");
  const QString last =
      russian ? QStringLiteral(
                    "Настройки компании, группы или сотрудника определяют, включена ли "
                    "запись. Их изменение и изменение категорий не требуют повторного "
                    "подтверждения.")
              : QStringLiteral(
                    "Company, group and employee settings determine whether recording "
                    "is on. Changes to these settings or categories do not require "
                    "another acknowledgement.");
  return first + QStringLiteral("\n\n") + description(russian, retentionDays) +
         QStringLiteral("\n\n") + last;
}

async::Task<bool> CorporateActivityNotice::ensure(models::ActiveService service,
                                                  nlohmann::json policy, int accountRevision) {
  const std::pair<int, QString> serviceKey{accountRevision, QString::fromStdString(service.id)};
  const nlohmann::json* a = audit(policy);
  if (!service.isCorporate() || !enabled(policy) || isTrue(*a, "notice_acknowledged")) {
    serviceVersions_.erase(serviceKey);
    co_return true;
  }
  std::optional<int> version = wholeNumber(*a, "notice_version");
  if (!version) version = wholeNumber(*a, "policy_version");
  if (version.value_or(0) < 1) co_return false;
  const int retention = [&] {
    const auto it = a->find("retention_days");
    return it != a->end() && it->is_number_integer() ? it->get<int>() : 7;
  }();
  const std::string organisation = service.corporateOrganizationId.value_or("");
  const std::string key =
      std::to_string(accountRevision) + "/" + organisation + "/" + std::to_string(*version);
  if (accepted_.count(key)) {
    serviceVersions_[serviceKey] = *version;
    co_return true;
  }
  if (!prompt) co_return false;
  QString name = QString::fromStdString(service.corporateCompanyName.value_or(""));
  if (name.isEmpty()) name = QString::fromStdString(organisation);
  if (name.isEmpty()) name = QStringLiteral("Company");
  const auto ask = prompt;  // the window may replace it while the dialog is open
  const bool accepted = co_await ask(name, retention);
  if (accepted) {
    accepted_.insert(key);
    serviceVersions_[serviceKey] = *version;
  }
  co_return accepted;
}

int CorporateActivityNotice::acceptedVersion(const QString& serviceId, int accountRevision) {
  auto it = serviceVersions_.find({accountRevision, serviceId});
  return it == serviceVersions_.end() ? 0 : it->second;
}

}  // namespace tolvan::services
