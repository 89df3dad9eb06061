/*
 * Turns a failed enrolment or start into short text, and such text into the key of a message for
 * the customer. The exported functions unpack an exception_ptr through withError and pass the
 * exception to a helper that goes by its dynamic type. A refusal's code is put in front of the
 * text with a colon, and customerMessageKey finds it there again, so the prefix is a contract
 * between the two. orvixMessageKeyForService can then exchange the key for shared or free
 * services.
 */
#include "app/services/orvix_service_advice.h"

#include <cxxabi.h>

#include <QHostAddress>
#include <QRegularExpression>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "app/services/api_endpoint.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "common/json/json_decode.h"
#include "platform/async/timeout.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::orvix {

using services::FormatError;
using services::RefreshOutcome;
using services::SessionRefreshFailed;
using services::StateError;

namespace {

// customerMessageKey tries the refusals listed here; one that is missing from the list would get
// no message key even if it has a code.
constexpr OrvixRefusal kRefusalOrder[] = {
    OrvixRefusal::deviceRevoked,     OrvixRefusal::authorizationExpired,
    OrvixRefusal::nodeNotReady,      OrvixRefusal::serviceInactive,
    OrvixRefusal::nativeUnavailable, OrvixRefusal::sessionUnreachable,
    OrvixRefusal::sessionEnded,
};

// The exception's class name without its namespaces ("StateError").
QString typeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the pointer releases it with free. If demangling
  // fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  QString text = QString::fromLatin1(status == 0 && name ? name.get() : type.name());
  const int template_ = text.indexOf(QLatin1Char('<'));
  // The search for "::" starts at the first '<', so namespaces inside template arguments are
  // ignored: "a::B<c::D>" gives "B<c::D>".
  const int last = text.lastIndexOf(QLatin1String("::"), template_ < 0 ? -1 : template_);
  return last < 0 ? text : text.mid(last + 2);
}

bool isTimeoutKind(http::ErrorKind k) {
  return k == http::ErrorKind::connectionTimeout || k == http::ErrorKind::sendTimeout ||
         k == http::ErrorKind::receiveTimeout;
}

QString socketWord(const http::SocketCause& socket) {
  // The message is looked at before the number, so a failed host lookup reads as "dns" even when
  // no system error came with it.
  if (socket.message.contains(QLatin1String("Failed host lookup")) ||
      socket.message.contains(QLatin1String("No address associated")))
    return QStringLiteral("dns");
  if (!socket.osError) return QStringLiteral("socket");
  // Systems number the same failure differently, so each word gathers several values. An unlisted
  // number is kept in the text, for example "socket 13".
  switch (*socket.osError) {
    case 61:
    case 111:
    case 10061:
      return QStringLiteral("refused");
    case 54:
    case 104:
    case 10054:
      return QStringLiteral("reset");
    case 50:
    case 51:
    case 65:
    case 100:
    case 101:
    case 113:
    case 10050:
    case 10051:
    case 10065:
      return QStringLiteral("unreachable");
    case 60:
    case 110:
    case 10060:
      return QStringLiteral("timeout");
    default:
      return QStringLiteral("socket ") + QString::number(*socket.osError);
  }
}

// " [word @ host]" for a request to one of the API hosts, else empty.
QString noAnswerHint(const http::HttpError& e) {
  if (!e.request()) return {};
  const QString host = e.request()->url.host();
  // A request to a host outside the API list gets no hint, so that host's name stays out of the
  // text.
  if (host.isEmpty() || !services::ApiEndpoint::hosts().contains(host)) return {};
  QString word;
  // The cause is more precise than the error kind and goes first: a socket cause with error 111
  // gives " [refused @ host]" even if the kind is a timeout.
  if (const auto* socket = e.causeAs<http::SocketCause>())
    word = socketWord(*socket);
  else if (e.causeAs<http::TlsHandshakeCause>() || e.causeAs<http::TlsCause>() ||
           e.kind() == http::ErrorKind::badCertificate)
    word = QStringLiteral("tls");
  else if (isTimeoutKind(e.kind()))
    word = QStringLiteral("timeout");
  else if (e.message().contains(QLatin1String("Failed host lookup")))
    word = QStringLiteral("dns");
  else
    word = QStringLiteral("other");
  return QStringLiteral(" [") + word + QStringLiteral(" @ ") + host + QLatin1Char(']');
}

// Describes the error without quoting its message or the reply body. An HTTP error with a response
// is a refusal by the server, one without is a missing answer. Types that fit no test, including a
// FormatError with another text, end as their class name.
QString reasonOf(const std::exception& error) {
  if (const auto* p = dynamic_cast<const channels::PlatformException*>(&error))
    return QStringLiteral("platform error ") + QString::fromStdString(p->code());
  if (const auto* f = dynamic_cast<const FormatError*>(&error);
      f && std::string_view(f->what()) == "ORVIX response")
    return QStringLiteral("invalid response from the server");
  if (const auto* h = dynamic_cast<const http::HttpError*>(&error)) {
    if (h->response())
      return QStringLiteral("server refused it (HTTP %1)").arg(h->response()->statusCode);
    return QStringLiteral("no answer from the server (") +
           QString::fromLatin1(http::errorKindName(h->kind())) + QLatin1Char(')') +
           noAnswerHint(*h);
  }
  if (const auto* r = dynamic_cast<const SessionRefreshFailed*>(&error)) {
    if (r->outcome == RefreshOutcome::unreachable)
      return QStringLiteral("no answer from the server (session refresh)");
    return QStringLiteral("session could not be renewed (") +
           QString::fromLatin1(services::refreshOutcomeName(r->outcome)) + QLatin1Char(')');
  }
  if (dynamic_cast<const async::TimeoutError*>(&error)) return QStringLiteral("timed out");
  return typeName(typeid(error));
}

// Rethrowing is the way to reach the object behind an exception_ptr. A null pointer and anything
// not derived from std::exception give `other`. The call to fn happens inside a handler, so an
// exception thrown by fn itself is not caught by the handler below and reaches the caller.
template <typename Fn>
auto withError(const std::exception_ptr& error, Fn fn, decltype(fn(std::exception())) other) {
  if (!error) return other;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fn(e);
  } catch (...) {
  }
  return other;
}

// The body's "message" (the body is a map, or a text holding a JSON map), trimmed.
std::optional<QString> bodyMessage(const http::Json& body) {
  http::Json map = body;
  // A body that arrived as text is decoded once more, so a JSON map inside a string is read like a
  // plain map.
  if (body.is_string()) map = ::orvix::json::Decode<http::Json>(body.get<std::string>());
  if (!map.is_object()) return std::nullopt;
  const auto m = map.find("message");
  if (m == map.end() || !m->is_string()) return std::nullopt;
  return QString::fromStdString(m->get<std::string>()).trimmed();
}

// Status and message must both fit, and the message must be equal to the listed text after
// trimming. "Device revoked" with 403 is deviceRevoked; with 409 it is no known refusal. New
// wording from the server therefore yields none until it is added here.
std::optional<OrvixRefusal> refusalOfError(const std::exception& error) {
  if (const auto* r = dynamic_cast<const SessionRefreshFailed*>(&error)) {
    if (r->outcome == RefreshOutcome::unreachable) return OrvixRefusal::sessionUnreachable;
    if (r->outcome == RefreshOutcome::sessionEnded) return OrvixRefusal::sessionEnded;
    return std::nullopt;
  }
  const auto* h = dynamic_cast<const http::HttpError*>(&error);
  if (!h || !h->response()) return std::nullopt;
  const auto message = bodyMessage(h->response()->data);
  if (!message) return std::nullopt;
  const int status = h->response()->statusCode;
  if (status == 403) {
    if (*message == QLatin1String("Device key is revoked or unavailable") ||
        *message == QLatin1String("Device revoked"))
      return OrvixRefusal::deviceRevoked;
    if (*message == QLatin1String("Device authorization expired"))
      return OrvixRefusal::authorizationExpired;
  }
  if (status == 409) {
    if (*message == QLatin1String("ORVIX node is not ready")) return OrvixRefusal::nodeNotReady;
    if (*message == QLatin1String("Service is not active")) return OrvixRefusal::serviceInactive;
  }
  return std::nullopt;
}

// ", body json 12 chars" and the like: what a format error was read from.
QString sourceHead(const QString& source) {
  // A null source means that none was recorded and adds nothing, while an empty or blank one is
  // reported as an empty body.
  if (source.isNull()) return {};
  int start = 0;
  while (start < source.size() && source.at(start).isSpace()) ++start;
  const QString text = source.mid(start);
  if (text.isEmpty()) return QStringLiteral(", body empty");
  // JSON is described by its length alone, without quoting it. The length counts the whole source,
  // leading blanks included.
  if (text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1Char('[')))
    return QStringLiteral(", body json %1 chars").arg(source.size());
  return QStringLiteral(", body: ") + safeDetailText(source, 80);
}

// " @file.cpp:12": the first frame of the stack that lies in the app's own code.
QString firstAppFrame(const QString& stack) {
  // "app/" must follow the start, a blank, '(' or '/', so "myapp/x.cpp:3" does not match. Folders
  // are left out of the result.
  static const QRegularExpression frame(
      QStringLiteral("(?:^|[\\s(/])app/(?:[^\\s:()]*/)?([^/\\s:()]+\\.(?:cpp|h)):(\\d+)"));
  const auto m = frame.match(stack);
  if (!m.hasMatch()) return {};
  return QStringLiteral(" @") + m.captured(1) + QLatin1Char(':') + m.captured(2);
}

// Unlike reasonOf, this quotes the exception's own message, passed through safeDetailText.
// Platform, HTTP, session and timeout errors keep the reasonOf wording instead.
QString detailOf(const std::exception& error) {
  const QString what = QString::fromUtf8(error.what());
  if (dynamic_cast<const StateError*>(&error))
    return typeName(typeid(error)) + QStringLiteral(": ") + safeDetailText(what, 100);
  if (const auto* f = dynamic_cast<const FormatError*>(&error))
    return typeName(typeid(error)) + QStringLiteral(": ") + safeDetailText(what, 100) +
           sourceHead(f->source);
  // A JSON parse error is reported under the same label as a format error, with the byte position
  // where parsing stopped.
  if (const auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&error))
    return QStringLiteral("FormatError: ") + safeDetailText(what, 100) +
           QStringLiteral(" (offset %1)").arg(qulonglong(p->byte));
  if (dynamic_cast<const channels::PlatformException*>(&error) ||
      dynamic_cast<const http::HttpError*>(&error) ||
      dynamic_cast<const SessionRefreshFailed*>(&error) ||
      dynamic_cast<const async::TimeoutError*>(&error))
    return reasonOf(error);
  return typeName(typeid(error)) + QStringLiteral(": ") + safeDetailText(what, 100);
}

// True for failures in which no usable answer came back. An HTTP error with any response is an
// answer, whatever its status; an unknown kind counts when a socket cause lies behind it. The
// "ORVIX response" format error counts too, although something was received.
bool unansweredOf(const std::exception& error) {
  if (const auto* f = dynamic_cast<const FormatError*>(&error))
    return std::string_view(f->what()) == "ORVIX response";
  if (const auto* r = dynamic_cast<const SessionRefreshFailed*>(&error))
    return r->outcome == RefreshOutcome::unreachable;
  if (const auto* h = dynamic_cast<const http::HttpError*>(&error)) {
    if (h->response()) return false;
    return isTimeoutKind(h->kind()) || h->kind() == http::ErrorKind::connectionError ||
           (h->kind() == http::ErrorKind::unknown && h->causeAs<http::SocketCause>());
  }
  return dynamic_cast<const async::TimeoutError*>(&error) != nullptr;
}

}  // namespace

// enrollmentFailureDetail writes these codes and customerMessageKey looks for them followed by a
// colon. Both call this function, so a changed code stays consistent between them, but text built
// earlier would no longer be recognised.
const char* refusalCode(OrvixRefusal refusal) {
  switch (refusal) {
    case OrvixRefusal::deviceRevoked:
      return "ORVIX_DEVICE_REVOKED";
    case OrvixRefusal::authorizationExpired:
      return "ORVIX_AUTHORIZATION_EXPIRED";
    case OrvixRefusal::nodeNotReady:
      return "ORVIX_NODE_NOT_READY";
    case OrvixRefusal::serviceInactive:
      return "ORVIX_SERVICE_INACTIVE";
    case OrvixRefusal::nativeUnavailable:
      return "ORVIX_NATIVE_UNAVAILABLE";
    case OrvixRefusal::sessionUnreachable:
      return "ORVIX_SESSION_UNREACHABLE";
    case OrvixRefusal::sessionEnded:
      return "ORVIX_SESSION_ENDED";
  }
  return "";
}

const char* refusalKey(OrvixRefusal refusal) {
  switch (refusal) {
    case OrvixRefusal::deviceRevoked:
      return "orvix_access_revoked";
    case OrvixRefusal::authorizationExpired:
      return "orvix_authorization_expired";
    case OrvixRefusal::nodeNotReady:
      return "orvix_node_not_ready";
    case OrvixRefusal::serviceInactive:
      return "orvix_service_inactive";
    case OrvixRefusal::nativeUnavailable:
      return "orvix_native_unavailable";
    case OrvixRefusal::sessionUnreachable:
      return "orvix_session_unreachable";
    case OrvixRefusal::sessionEnded:
      return "orvix_session_ended";
  }
  return "";
}

const char* startProblemCode(OrvixStartProblem problem) {
  return problem == OrvixStartProblem::declined ? "ORVIX_START_DECLINED" : "ORVIX_START_TIMEOUT";
}
const char* startProblemKey(OrvixStartProblem problem) {
  return problem == OrvixStartProblem::declined ? "orvix_start_declined" : "orvix_start_timeout";
}

std::optional<OrvixRefusal> refusalOf(const std::exception_ptr& error) {
  return withError(error, refusalOfError, std::optional<OrvixRefusal>());
}

QString failureReason(const std::exception_ptr& error) {
  return withError(error, reasonOf, QStringLiteral("unknown error"));
}

// The stack frame is added even when the error is null or of an unknown type.
QString failureDetail(const std::exception_ptr& error, const QString& stack) {
  return withError(error, detailOf, QStringLiteral("unknown error")) + firstAppFrame(stack);
}

bool enrollmentUnanswered(const std::exception_ptr& error) {
  return withError(error, unansweredOf, false);
}

// A 409 reply with "Service is not active" becomes "ORVIX_SERVICE_INACTIVE: ORVIX enrollment
// failed: server refused it (HTTP 409)", which customerMessageKey maps to orvix_service_inactive.
// Without a known refusal the code is left out and that prefix finds no key.
QString enrollmentFailureDetail(const std::exception_ptr& error) {
  const bool corporate = withError(
      error,
      [](const std::exception& e) {
        return dynamic_cast<const CorporateDeviceKeyRevoked*>(&e) != nullptr;
      },
      false);
  // Tested first and returned alone, because customerMessageKey expects this prefix at the very
  // start.
  if (corporate) return QStringLiteral("CORPORATE_DEVICE_REVOKED: explicit connection required");
  QString text = QStringLiteral("ORVIX enrollment failed: ") + failureReason(error);
  if (const auto refusal = refusalOf(error))
    text = QString::fromLatin1(refusalCode(*refusal)) + QStringLiteral(": ") + text;
  return text;
}

// Replaces addresses and long key-like runs, then flattens and shortens the text. The cut to
// `limit` comes last: done earlier, it could shorten a key to under 16 characters, which the run
// pattern would then miss.
QString safeDetailText(const QString& input, int limit) {
  QString s = services::ClientDiagnostics::text(input, std::numeric_limits<int>::max());
  static const QRegularExpression ipv6(
      QStringLiteral("[0-9A-Fa-f:]*:[0-9A-Fa-f:]*:[0-9A-Fa-f:.]*(?:%[0-9A-Za-z]+)?"));
  QString out;
  int at = 0;
  for (auto it = ipv6.globalMatch(s); it.hasNext();) {
    const auto m = it.next();
    QString candidate = m.captured(0);
    QString dropped;
    bool address = false;
    // The pattern is wide, so QHostAddress has the final word. In "fe80::1: refused" the match
    // "fe80::1:" fails to parse, loses its last colon and then passes, giving "<ip>: refused". The
    // time "12:30:45" ends in a digit, fails and is kept as it was.
    while (!candidate.isEmpty()) {
      QHostAddress parsed;
      if (parsed.setAddress(candidate) && parsed.protocol() == QAbstractSocket::IPv6Protocol) {
        address = true;
        break;
      }
      const QChar last = candidate.back();
      if (last != QLatin1Char(':') && last != QLatin1Char('.')) break;
      dropped.prepend(last);
      candidate.chop(1);
    }
    out += s.mid(at, m.capturedStart() - at);
    out += address ? QStringLiteral("<ip>") + dropped : m.captured(0);
    at = m.capturedEnd();
  }
  out += s.mid(at);
  s = out;
  static const QRegularExpression ipv4(QStringLiteral("\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b"));
  s.replace(ipv4, QStringLiteral("<ip>"));
  static const QRegularExpression run(QStringLiteral("[A-Za-z0-9+/=_\\-]{16,}"));
  static const QRegularExpression secretish(QStringLiteral("[0-9+/=]"));
  out.clear();
  at = 0;
  for (auto it = run.globalMatch(s); it.hasNext();) {
    const auto m = it.next();
    out += s.mid(at, m.capturedStart() - at);
    // A run of letters, '_' and '-' alone is kept, so codes like LINUX_DAEMON_SESSION_REQUIRED
    // stay readable. One digit, '+', '/' or '=' is enough to replace it, which also hits longer
    // paths such as "app/services/orvix".
    out += m.captured(0).contains(secretish) ? QStringLiteral("<redacted>") : m.captured(0);
    at = m.capturedEnd();
  }
  out += s.mid(at);
  // Line breaks and other control characters collapse into one blank, which keeps the detail on a
  // single line.
  static const QRegularExpression controls(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}]+"));
  out.replace(controls, QStringLiteral(" "));
  out = out.trimmed();
  // The ellipsis comes on top of the limit, so a limit of 80 can return 81 characters.
  if (out.size() > limit) out = out.left(limit) + QStringLiteral("…");
  return out;
}

// Both parts are needed: the text must begin with the adapter step and name the mutex somewhere.
// Case is ignored.
bool windowsAdapterBusy(const QString& text) {
  const QString lower = text.toLower();
  return lower.startsWith(QLatin1String("orvix: create wintun adapter:")) &&
         lower.contains(QLatin1String("device installation mutex"));
}

// Reads the tag at the end of the text: "start failed [android:busy]" gives "busy". A tag outside
// the list gives none, so new ones have to be added here before customerMessageKey can act on
// them.
std::optional<QString> androidStartFailureOf(const QString& text) {
  static const QRegularExpression tag(QStringLiteral(" \\[android:([a-z_]{1,24})\\]$"));
  static const QStringList known{QStringLiteral("permission"),
                                 QStringLiteral("no_network"),
                                 QStringLiteral("carrier_timeout"),
                                 QStringLiteral("port_closed"),
                                 QStringLiteral("server_refused"),
                                 QStringLiteral("profile_invalid"),
                                 QStringLiteral("superseded"),
                                 QStringLiteral("stopped"),
                                 QStringLiteral("busy"),
                                 QStringLiteral("no_reply"),
                                 QStringLiteral("internal")};
  const auto m = tag.match(text);
  if (!m.hasMatch() || !known.contains(m.captured(1))) return std::nullopt;
  return m.captured(1);
}

// The first fitting test wins, so narrow cases stand before broad ones. Some codes are accepted
// anywhere in the text, others count just as its prefix. With none fitting, the caller gets no
// key.
std::optional<QString> customerMessageKey(const QString& detail) {
  const auto has = [&](const char* s) { return detail.contains(QLatin1String(s)); };
  const auto begins = [&](const QString& s) { return detail.startsWith(s); };
  if (begins(QStringLiteral("ORVIX_CLOCK_SKEW:")) ||
      (has("ORVIX profile or identity rejected") && has("clock_skew=")))
    return QStringLiteral("orvix_clock_skew");
  if (begins(QStringLiteral("CORPORATE_DEVICE_REVOKED:")))
    return QStringLiteral("corporate_device_revoked");
  if (has("ORVIX_DEVICE_KEY_UNAVAILABLE")) return QStringLiteral("autofix_body_device_key");
  if (windowsAdapterBusy(detail)) return QStringLiteral("windows_adapter_busy");
  if (has("LINUX_DAEMON_SESSION_REQUIRED")) return QStringLiteral("linux_daemon_session_required");
  // The three system extension tests depend on their order: the plain SYSTEM_EXTENSION_ERROR test,
  // if placed first, would also take errors that mention /Applications.
  if (has("SYSTEM_EXTENSION_APP_LOCATION") ||
      (has("SYSTEM_EXTENSION_ERROR") && has("/Applications")))
    return QStringLiteral("macos_move_to_applications");
  if (has("SYSTEM_EXTENSION_APPROVAL_REQUIRED"))
    return QStringLiteral("macos_system_extension_approval_required");
  if (has("SYSTEM_EXTENSION_ERROR")) return QStringLiteral("macos_system_extension_failed");
  for (OrvixRefusal r : kRefusalOrder) {
    if (begins(QString::fromLatin1(refusalCode(r)) + QLatin1Char(':')))
      return QString::fromLatin1(refusalKey(r));
  }
  const QString timedOut = QString::fromLatin1(startProblemCode(OrvixStartProblem::timedOut));
  const QString declined = QString::fromLatin1(startProblemCode(OrvixStartProblem::declined));
  if (begins(timedOut + QLatin1Char(':')) || begins(declined + QLatin1Char(':'))) {
    // A tag refines the start problem and can override its code: "ORVIX_START_DECLINED: x
    // [android:carrier_timeout]" gives orvix_start_timeout. Tags without a test here, such as busy
    // or stopped, fall through to the general key of the code.
    if (const auto tag = androidStartFailureOf(detail)) {
      if (*tag == QLatin1String("permission"))
        return QStringLiteral("autofix_body_device_permission");
      if (*tag == QLatin1String("no_network")) return QStringLiteral("orvix_start_no_network");
      if (*tag == QLatin1String("port_closed")) return QStringLiteral("orvix_start_port_closed");
      if (*tag == QLatin1String("server_refused") || *tag == QLatin1String("profile_invalid"))
        return QStringLiteral("orvix_start_server_refused");
      if (*tag == QLatin1String("carrier_timeout")) return QStringLiteral("orvix_start_timeout");
    }
  }
  if (begins(timedOut + QLatin1Char(':')))
    return QString::fromLatin1(startProblemKey(OrvixStartProblem::timedOut));
  if (begins(declined + QLatin1Char(':')))
    return QString::fromLatin1(startProblemKey(OrvixStartProblem::declined));
  return std::nullopt;
}

// A service that is both shared and free takes the shared timeout text. The other three
// replacements are the same for both kinds, and keys without a variant come back unchanged.
QString orvixMessageKeyForService(const QString& key, const models::ActiveService& service) {
  const bool shared = service.isSharedVpn();
  if (!shared && !service.isFree()) return key;
  if (key == QLatin1String("orvix_start_timeout"))
    return shared ? QStringLiteral("orvix_start_timeout_shared")
                  : QStringLiteral("orvix_start_timeout_free");
  if (key == QLatin1String("orvix_start_declined"))
    return QStringLiteral("orvix_start_declined_orvix_only");
  if (key == QLatin1String("orvix_node_not_ready"))
    return QStringLiteral("orvix_node_not_ready_orvix_only");
  if (key == QLatin1String("orvix_native_unavailable"))
    return QStringLiteral("orvix_native_unavailable_orvix_only");
  return key;
}

}  // namespace tolvan::orvix
