#include "app/services/free_vpn_error.h"

#include "app/services/translate.h"

namespace tolvan::services {

namespace {

std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Lower-case letters, digits and "_" only, with the "free_" prefix; anything else is no reason.
std::optional<QString> canonicalReason(const std::string& code) {
  QString reason = QString::fromStdString(code).trimmed().toLower();
  if (reason.isEmpty() || reason.size() > 64) return std::nullopt;
  for (const QChar c : reason)
    if (!(c.isDigit() || (c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  if (!reason.startsWith(QLatin1String("free_"))) reason.prepend(QLatin1String("free_"));
  return reason;
}

}  // namespace

QString FreeVpnError::describe() const {
  return message.isEmpty() ? tr(reason) : message;
}

std::optional<FreeVpnError> FreeVpnError::fromBody(const nlohmann::json& body) {
  if (!body.is_object() || body.value("status", nlohmann::json()) == "success") return std::nullopt;
  const nlohmann::json* source = &body;
  if (const auto nested = body.find("error"); nested != body.end() && nested->is_object())
    source = &*nested;
  std::optional<std::string> code = textAt(*source, "error_code");
  if (!code) code = textAt(*source, "code");
  if (!code) return std::nullopt;
  const auto reason = canonicalReason(*code);
  if (!reason) return std::nullopt;
  auto message = textAt(*source, "message");
  if (!message && source != &body) message = textAt(body, "message");
  return FreeVpnError{*reason, QString::fromStdString(message.value_or(""))};
}

nlohmann::json FreeVpnError::toJson() const {
  return {{"reason", reason.toStdString()}, {"message", message.toStdString()}};
}

std::optional<FreeVpnError> FreeVpnError::fromDetails(
    const std::optional<nlohmann::json>& details) {
  if (!details || !details->is_object()) return std::nullopt;
  const auto reason = textAt(*details, "reason");
  if (!reason) return std::nullopt;
  return FreeVpnError{QString::fromStdString(*reason),
                      QString::fromStdString(textAt(*details, "message").value_or(""))};
}

}  // namespace tolvan::services
