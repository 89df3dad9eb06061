/*
 * Turns a refused port or a failed ports request into translated title and body texts. A refusal
 * picks one translation key, and title and body both derive from it, so the two stay a pair. A
 * failure first has its JSON details parsed into a rejection; that and the failure code then
 * choose the title, the body and the protocol names filled in. Nothing here keeps state between
 * calls.
 */
#include "app/features/protocol_ports/protocol_ports_strings.h"

#include "app/localization/translations.h"

namespace tolvan::app {

using models::PortRefusal;

QString protocolDisplayName(models::ProtocolKind kind) {
  return QString::fromStdString(models::protocolKindDisplayName(kind));
}

QString protocolPortsServiceLabel(const std::optional<std::string>& key) {
  if (!key) return {};
  if (const auto kind = models::protocolKindFromKey(key)) return protocolDisplayName(*kind);
  return QString::fromStdString(*key);
}

namespace {

// A named service outranks the reason: a port refused as dns with a service set still gets the
// service text.
const char* refusalKey(const models::PortRefused& refusal) {
  if (refusal.service) return "ports_refuse_service";
  switch (refusal.reason) {
    case PortRefusal::outOfRange:
      return "ports_refuse_range";
    case PortRefusal::ssh:
      return "ports_refuse_ssh";
    case PortRefusal::dns:
      return "ports_refuse_dns";
    // Leaves the switch for the shared return below, which also serves a value outside the enum.
    case PortRefusal::system:
      break;
  }
  return "ports_refuse_system";
}

}  // namespace

QString refusalTitle(const models::PortRefused& refusal, const QString& portText) {
  const QString key = QString::fromLatin1(refusalKey(refusal));
  if (refusal.service)
    return app::tr(key, {{"port", portText}, {"service", QString::fromStdString(*refusal.service)}});
  return app::tr(key);
}

QString refusalBody(const models::PortRefused& refusal) {
  // The body key is the title key plus a suffix, ssh giving ports_refuse_ssh_body, so a new key in
  // refusalKey needs both translations.
  return app::tr(QString::fromLatin1(refusalKey(refusal)) + QStringLiteral("_body"));
}

std::optional<models::ProtocolPortsRejection> protocolPortsRejectionOf(
    const std::optional<nlohmann::json>& details) {
  if (!details || !details->is_object() || !details->contains("error_code")) return std::nullopt;
  const nlohmann::json& d = *details;
  models::ProtocolPortsRejection r;
  r.errorCode = d.value("error_code", "");
  // An optional field that is missing or not a string reads as absent, where a plain get would
  // throw on the wrong type.
  const auto text = [&d](const char* key) -> std::optional<std::string> {
    if (!d.contains(key) || !d[key].is_string()) return std::nullopt;
    return d[key].get<std::string>();
  };
  r.key = text("key");
  r.other = text("other");
  r.service = text("service");
  r.fallback = d.value("fallback", false) == true;
  return r;
}

PortsFailureText protocolPortsFailureText(
    const services::DataOrFailure<models::ProtocolPortsState>& failure) {
  const auto rejection = protocolPortsRejectionOf(failure.details);
  const std::optional<std::string> code =
      failure.code ? std::optional(failure.code->toStdString()) : std::nullopt;
  PortsFailureText out;
  // A failure without a code equals neither string, so it is not waiting and takes the general
  // title.
  out.waiting = code == "operation_running" || code == "protocol_ports_unavailable";
  out.title = app::tr(code == "operation_running"            ? QStringLiteral("ports_err_busy_title")
                 : code == "protocol_ports_unavailable" ? QStringLiteral("ports_unavailable_title")
                                                        : QStringLiteral("ports_err_title"));
  const std::optional<std::string> key = models::protocolPortsErrorKey(code, rejection);
  const auto kind = rejection ? rejection->kind() : std::nullopt;
  const auto otherKind = rejection ? rejection->otherKind() : std::nullopt;
  // These bodies name no protocol and work without a rejection. The others need a known protocol,
  // and a conflict needs the second one too: ports_err_conflict with just the first falls through
  // to the failure's message.
  if (key == "ports_err_invalid_key" || key == "ports_err_operation_running" ||
      key == "ports_unavailable") {
    out.body = app::tr(QString::fromStdString(*key));
  } else if (key && kind && (*key != "ports_err_conflict" || otherKind)) {
    out.body = app::tr(QString::fromStdString(*key),
                  {{"name", protocolDisplayName(*kind)},
                   {"other", otherKind ? protocolDisplayName(*otherKind) : QString()},
                   {"service", protocolPortsServiceLabel(rejection->service)}});
  } else {
    out.body = failure.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  }
  return out;
}

}  // namespace tolvan::app
