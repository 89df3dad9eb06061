/*
 * Turns a platform error from a tunnel start into a ConnectResult whose text other code can
 * classify. The error's details are first reduced to a fixed set of stages, domains and codes. If
 * the stage shows that the start request itself failed, the elapsed time alone picks between
 * declined and timed out; otherwise the error's code and message are translated.
 */
#include "app/services/orvix_native_error_evidence.h"

#include <QRegularExpression>
#include <limits>

#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_service_advice.h"
#include "platform/channels/service_calls.h"

namespace tolvan::orvix {

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using vpn::ConnectResult;
using vpn::ConnectResultReason;

namespace {

const EncodableValue* field(const EncodableMap& map, const char* key) {
  const auto it = map.find(EncodableValue(key));
  return it == map.end() ? nullptr : &it->second;
}

std::optional<std::string> text(const EncodableMap& map, const char* key) {
  const EncodableValue* v = field(map, key);
  if (v == nullptr || !v->is<std::string>()) return std::nullopt;
  return *v->getIf<std::string>();
}

bool schemaOne(const EncodableMap& map) {
  const EncodableValue* v = field(map, "schema");
  return v != nullptr && v->isInteger() && v->longValue() == 1;
}

bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (value == a) return true;
  return false;
}

std::string trimmed(const std::string& s) {
  return QString::fromStdString(s).trimmed().toStdString();
}

}  // namespace

// Builds a new map from accepted values instead of passing the input on, so unknown keys are
// dropped. One entry with an unlisted domain or a bad code discards the whole evidence, as do more
// than four entries; an empty list is accepted.
std::optional<EncodableMap> orvixNativeErrorEvidence(const EncodableValue& details) {
  const auto* map = details.getIf<EncodableMap>();
  if (map == nullptr || !schemaOne(*map)) return std::nullopt;
  const auto stage = text(*map, "stage");
  if (!stage ||
      !oneOf(*stage, {"start_request", "retry_request", "provider_disconnect", "previous_stop"}))
    return std::nullopt;
  const EncodableValue* errors = field(*map, "errors");
  const auto* list = errors ? errors->getIf<EncodableList>() : nullptr;
  if (list == nullptr || list->size() > 4) return std::nullopt;
  static const QRegularExpression category(QStringLiteral("^ORVIX_START_[A-Z_]{1,40}$"));
  EncodableList out;
  for (const EncodableValue& entry : *list) {
    const auto* e = entry.getIf<EncodableMap>();
    if (e == nullptr) return std::nullopt;
    const auto domain = text(*e, "domain");
    if (!domain ||
        !oneOf(*domain, {"NEVPNConnectionErrorDomain", "NEVPNErrorDomain", "NSPOSIXErrorDomain",
                         "NSOSStatusErrorDomain", "NSCocoaErrorDomain", "NSURLErrorDomain",
                         "TolvanOrvix", "other"}))
      return std::nullopt;
    const EncodableValue* code = field(*e, "code");
    // The range test keeps the later int32_t cast exact: 2147483647 passes, 2147483648 rejects the
    // evidence.
    if (code == nullptr || !code->isInteger() ||
        code->longValue() < std::numeric_limits<int32_t>::min() ||
        code->longValue() > std::numeric_limits<int32_t>::max())
      return std::nullopt;
    EncodableMap kept{{"domain", *domain}, {"code", int32_t(code->longValue())}};
    // Unlike domain and code, a category that does not fit the pattern is merely left out, and the
    // entry is kept.
    if (const auto c = text(*e, "category");
        c && category.match(QString::fromStdString(*c)).hasMatch())
      kept[EncodableValue("category")] = *c;
    out.emplace_back(std::move(kept));
  }
  return EncodableMap{{"schema", int32_t(1)}, {"stage", *stage}, {"errors", std::move(out)}};
}

// Looser than the evidence check: any stage text under schema 1 is returned, even when the error
// list is unusable.
std::optional<QString> nativeErrorStage(const EncodableValue& details) {
  const auto* map = details.getIf<EncodableMap>();
  if (map == nullptr || !schemaOne(*map)) return std::nullopt;
  const auto stage = text(*map, "stage");
  if (!stage) return std::nullopt;
  return QString::fromStdString(*stage);
}

ConnectResult nativeRefusal(std::chrono::milliseconds elapsed) {
  // The limit belongs to the timeout side: 24,999 ms gives declined, 25,000 ms gives timedOut.
  const auto problem = elapsed < std::chrono::seconds(25) ? OrvixStartProblem::declined
                                                          : OrvixStartProblem::timedOut;
  return ConnectResult(ConnectResultReason::platformRejected,
                       std::string(startProblemCode(problem)) +
                           ": native bridge returned false after " +
                           std::to_string(elapsed.count()) + " ms");
}

ConnectResult startFailure(const channels::PlatformException& error) {
  const std::string& code = error.code();
  const std::string message = trimmed(error.message().value_or(std::string()));
  // The code is put in front because OrvixCachedStart::classify looks for such codes at the very
  // start of the detail. With an empty message the trim leaves just the code and its colon.
  if (code.rfind("SYSTEM_EXTENSION_", 0) == 0 ||
      oneOf(code, {"VPN_PERMISSION_DENIED", "VPN_CONFIG_SAVE_FAILED", "ROUTES_NOT_APPLIED",
                   channels::refusal::kNetAdminRequired}))
    return ConnectResult(ConnectResultReason::platformRejected, trimmed(code + ": " + message));
  if (code == channels::refusal::kConnectCancelled)
    return ConnectResult(ConnectResultReason::superseded, trimmed(code + ": " + message));
  if (message.empty())
    return ConnectResult(
        ConnectResultReason::platformRejected,
        std::string(startProblemCode(OrvixStartProblem::declined)) + ": platform error " + code);
  const auto skew = OrvixVPNProtocol::serverClockSkew();
  if (OrvixVPNProtocol::hasSignificantClockSkew() &&
      (message.find("signed profile was rejected") != std::string::npos ||
       message.find("expired profile") != std::string::npos)) {
    // Whole minutes, cut toward zero: a count of 150,000 gives "2m".
    const long long minutes = skew->count() / 60'000;
    return ConnectResult(
        ConnectResultReason::platformRejected,
        "ORVIX_CLOCK_SKEW: " + message + " (clock_skew=" + std::to_string(minutes) + "m)");
  }
  // Passed on without the code, so a message that opens with "orvix: create wintun adapter:" still
  // matches classify's prefix test.
  return ConnectResult(ConnectResultReason::platformRejected, message);
}

ConnectResult nativeStartFailure(const channels::PlatformException& error,
                                 std::chrono::milliseconds elapsed) {
  std::optional<QString> stage;
  if (const auto evidence = orvixNativeErrorEvidence(error.details()))
    stage = QString::fromStdString(*evidence->at(EncodableValue("stage")).getIf<std::string>());
  else
    stage = nativeErrorStage(error.details());
  // For these two stages the error's own code and message are dropped. "provider_disconnect",
  // "previous_stop" and a missing stage go to startFailure, which uses them.
  if (stage &&
      (*stage == QLatin1String("start_request") || *stage == QLatin1String("retry_request")))
    return nativeRefusal(elapsed);
  return startFailure(error);
}

}  // namespace tolvan::orvix
