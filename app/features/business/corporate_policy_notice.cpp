/*
 * Loads a company service's policy as JSON and turns it into texts for a QML card. The constructor
 * and retry() both run load(), which ends with either a policy or a failure. The getters work out
 * their text from policy_ on each call, so one changed signal refreshes them together. The helpers
 * check the shape of JSON members before reading them and fall back to empty lists, ids or
 * defaults. A generation counter and a shared life flag keep late answers from being written to
 * the model.
 */
#include "app/features/business/corporate_policy_notice.h"

#include <QVariantMap>

#include "app/features/business/company_json.h"
#include "app/services/corporate_activity_notice.h"
#include "app/services/my_api.h"

namespace tolvan::app {

namespace {

using Json = nlohmann::json;

using company::field;

// Finds a list inside the policy's config object. The fallback is static because the result is a
// reference; otherwise it points into the policy and is valid only while that policy stays
// unchanged.
const Json& listAt(const Json& policy, const char* key) {
  static const Json empty = Json::array();
  const Json* config = field(policy, "config");
  const Json* list = config ? field(*config, key) : nullptr;
  return list && list->is_array() ? *list : empty;
}

QString pick(bool russian, const char* ru, const char* en) {
  return russian ? QString::fromUtf8(ru) : QString::fromUtf8(en);
}

}  // namespace

CorporatePolicyNoticeModel::CorporatePolicyNoticeModel(QString serviceId, bool russian,
                                                       QObject* parent)
    : QObject(parent), serviceId_(std::move(serviceId)), russian_(russian) {
  async::detach(load());
}

CorporatePolicyNoticeModel::~CorporatePolicyNoticeModel() {
  *life_ = false;
}

async::Task<> CorporatePolicyNoticeModel::load() {
  // Each load takes a new number. If retry() starts load 2 while load 1 is waiting, load 1 finds
  // generation_ at 2 and drops its answer, whichever arrives first.
  const int mine = ++generation_;
  const auto life = life_;
  loading_ = true;
  failed_ = false;
  // The old policy goes before the request is sent, so no rules or journal texts show while
  // loading.
  policy_.reset();
  Q_EMIT changed();
  // Kept local because the model may be gone when the request ends; members are written only after
  // the check below. An exception leaves it empty, and that becomes failed_.
  std::optional<Json> policy;
  try {
    policy = co_await services::MyAPI::businessRequest(
        services::MyAPI::businessPath(QStringLiteral("/me/services/"), serviceId_,
                                      QStringLiteral("/policy")));
  } catch (...) {
  }
  // The life flag is read first, since generation_ is a member of an object that may no longer
  // exist.
  if (!*life || mine != generation_) co_return;
  loading_ = false;
  failed_ = !policy;
  policy_ = std::move(policy);
  Q_EMIT changed();
}

void CorporatePolicyNoticeModel::retry() {
  async::detach(load());
}

QString CorporatePolicyNoticeModel::title() const {
  return pick(russian_, "Настройки компании", "Managed by your company");
}

QString CorporatePolicyNoticeModel::explanation() const {
  return pick(russian_,
              "Маршруты и блокировки задаёт администратор. Они применяются только при "
              "подключении этого VPN. Личные настройки сохраняются.",
              "Your administrator controls routes and blocks for this VPN. Your personal "
              "settings are preserved.");
}

QString CorporatePolicyNoticeModel::failure() const {
  if (!failed_) return {};
  return pick(russian_,
              "Не удалось проверить доступ. Подключение будет доступно после проверки.",
              "Access could not be verified. Connection requires a successful check.");
}

QString CorporatePolicyNoticeModel::retryText() const {
  return pick(russian_, "Повторить", "Retry");
}

QString CorporatePolicyNoticeModel::journalTitle() const {
  // An empty title stands both for a journal that is off and for a policy that has not loaded.
  if (!policy_ || !services::CorporateActivityNotice::enabled(*policy_)) return {};
  return pick(russian_, "Журнал соединений компании включён",
              "Company connection logging is enabled");
}

QString CorporatePolicyNoticeModel::journalText() const {
  if (!policy_ || !services::CorporateActivityNotice::enabled(*policy_)) return {};
  const Json* audit = field(*policy_, "activity_audit");
  const Json* days = audit ? field(*audit, "retention_days") : nullptr;
  // An integer 30 is used as it is, while an absent value or the string "30" gives 7.
  const int retention = days && days->is_number_integer() ? days->get<int>() : 7;
  return services::CorporateActivityNotice::description(russian_, retention);
}

QString CorporatePolicyNoticeModel::policyName() const {
  return policy_ ? company::text(field(*policy_, "name")) : QString();
}

QString CorporatePolicyNoticeModel::ruleCount() const {
  if (!policy_) return {};
  // Counts the same config list that rules() walks; a policy without that list shows 0.
  const QString n = QString::number(listAt(*policy_, "rules").size());
  return russian_ ? QStringLiteral("Правил: ") + n + QStringLiteral(" · TOLVAN ORVIX")
                  : n + QStringLiteral(" rules · TOLVAN ORVIX");
}

QString CorporatePolicyNoticeModel::routesTitle() const {
  return pick(russian_, "Посмотреть маршруты", "View routes");
}

// The rows hold their own texts, not references into policy_, so they outlast a later load that
// replaces it.
QVariantList CorporatePolicyNoticeModel::rules() const {
  QVariantList out;
  if (!policy_) return out;
  const Json& presets = listAt(*policy_, "presets");
  const QString language = russian_ ? QStringLiteral("ru") : QStringLiteral("en");
  for (const Json& rule : listAt(*policy_, "rules")) {
    const Json* destination = field(rule, "destination");
    out << QVariantMap{{"title", ruleName(rule, presets, language, russian_)},
                       {"subtitle", destinationText(destination ? *destination : Json(), russian_)}};
  }
  return out;
}

QString CorporatePolicyNoticeModel::ruleName(const Json& rule, const Json& presets,
                                             const QString& language, bool russian) {
  const QString id = company::text(field(rule, "preset_id"));
  // The first preset with the rule's id wins. The extra field test stops a rule without preset_id,
  // whose id reads as empty, from matching a preset that has no id member.
  const Json* preset = nullptr;
  if (presets.is_array())
    for (const Json& p : presets)
      if (company::text(field(p, "id")) == id && field(p, "id")) {
        preset = &p;
        break;
      }
  if (!preset) {
    // A country needs no preset of its own: "country:de" loses its 8-character prefix and becomes
    // "Country · de".
    if (id.startsWith(QLatin1String("country:")))
      return pick(russian, "Страна", "Country") + QStringLiteral(" · ") + id.mid(8);
    return id;
  }
  // Domains come before networks. They become the title only for ids starting with
  // custom:corporate_; with nothing gathered, the preset's names are tried next.
  QStringList gathered;
  for (const char* key : {"domains", "networks"})
    if (const Json* list = field(*preset, key); list && list->is_array())
      for (const Json& item : *list) gathered << company::text(&item);
  if (id.startsWith(QLatin1String("custom:corporate_")) && !gathered.isEmpty())
    return gathered.join(QStringLiteral(", "));
  if (const Json* names = field(*preset, "names"))
    if (const Json* name = field(*names, language.toStdString().c_str()); name && name->is_string())
      return company::text(name);
  if (const Json* name = field(*preset, "name"); name && name->is_string()) return company::text(name);
  return id;
}

// The destination may be a string or a number, compared as text: 12 and "12" both give "VPN #12".
QString CorporatePolicyNoticeModel::destinationText(const Json& destination, bool russian) {
  const QString text = company::text(&destination);
  if (text == QLatin1String("block")) return pick(russian, "Запретить", "Block");
  if (text == QLatin1String("direct")) return pick(russian, "Напрямую", "Direct");
  return QStringLiteral("VPN #") + text;
}

}  // namespace tolvan::app
