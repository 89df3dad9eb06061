#include "app/models/transaction.h"

namespace tolvan::models {
namespace {

std::string historyText(const Json& object, const char* key) {
  const Json* value = json::present(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) throw JsonFormatError(std::string("transaction: ") + key);
  return value->get<std::string>();
}

}  // namespace

Transaction Transaction::fromJson(const Json& object) {
  return {historyText(object, "id"),         historyText(object, "amount"),
          historyText(object, "currency"),   historyText(object, "type"),
          historyText(object, "date_added"), historyText(object, "status")};
}

Json Transaction::toJson() const {
  return Json{{"id", id},     {"amount", amount},        {"currency", currency},
              {"type", type}, {"date_added", dateAdded}, {"status", status}};
}

}  // namespace tolvan::models
