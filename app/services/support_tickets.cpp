/*
 * Talks to the support ticket API and turns its JSON into tickets, outcomes and message threads.
 * list(), send(), reply() and resolve() hand their request to call() and judge the status and body
 * that come back. call() captures the account scope first and checks it before and after the
 * request, so an answer for an account that is no longer current is dropped. A dropped or failed
 * request appears as status 0 with a null body, which none of the four takes for success. Parsing
 * is tolerant: a ticket without a number is skipped, while other bad fields just stay empty.
 */
#include "app/services/support_tickets.h"

#include <openssl/rand.h>

#include <QDebug>
#include <QRegularExpression>
#include <algorithm>

#include "app/services/api_endpoint.h"
#include "app/services/client_identity.h"
#include "app/services/my_api.h"

namespace tolvan::services {

namespace json = models::json;
using models::Json;

namespace {

// A capital S and 6 to 12 digits: "S123456" matches, "S12345" and "s123456" do not. reply() and
// resolve() put a number into the request path only after this match.
const QRegularExpression& numberPattern() {
  static const QRegularExpression pattern(QStringLiteral("^S\\d{6,12}$"));
  return pattern;
}

// An absent value and one without a text form both give an empty string, so callers cannot tell
// the two apart.
QString textForm(const Json& object, std::string_view key) {
  const Json* v = json::present(object, key);
  if (!v) return {};
  const auto text = json::textOf(*v);
  return text ? QString::fromStdString(*text) : QString();
}

std::optional<QDateTime> dateOf(const Json& object, std::string_view key) {
  const QString text = textForm(object, key).trimmed();
  if (text.isEmpty()) return std::nullopt;
  QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!at.isValid()) at = QDateTime::fromString(text, Qt::ISODate);
  // The last attempt puts a T in place of each space, turning "yyyy-MM-dd hh:mm:ss" into
  // "yyyy-MM-ddThh:mm:ss". If that fails too, the date is unset rather than an invalid QDateTime.
  if (!at.isValid()) at = QDateTime::fromString(QString(text).replace(' ', 'T'), Qt::ISODate);
  if (!at.isValid()) return std::nullopt;
  return at;
}

// Only the JSON boolean true counts; 1, "true", null and a missing key are all false.
bool exactlyTrue(const Json& object, std::string_view key) {
  const Json* v = json::field(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<SupportReply> replyFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  SupportReply r;
  const Json* text = json::field(j, "text");
  r.text = text && text->is_string() ? QString::fromStdString(text->get<std::string>()).trimmed()
                                     : QString();
  r.hasAttachment = exactlyTrue(j, "has_attachment");
  if (const Json* id = json::present(j, "id")) {
    // The id may come as a number or as text: 17 and " 17 " both give 17, while text that is no
    // number gives 0.
    if (auto n = json::integralNumber(*id)) {
      r.id = *n;
    } else if (auto t = json::textOf(*id)) {
      bool ok = false;
      const qint64 parsed = QString::fromStdString(*t).trimmed().toLongLong(&ok);
      r.id = ok ? parsed : 0;
    }
  }
  r.createdAt = dateOf(j, "created_at");
  // With neither text nor attachment there is nothing to show, so the reply is dropped.
  if (r.text.isEmpty() && !r.hasAttachment) return std::nullopt;
  return r;
}

// An undated entry counts as the epoch, which makes it older than anything dated after that.
qint64 msOrZero(const std::optional<QDateTime>& at) {
  return at ? at->toMSecsSinceEpoch() : 0;
}

// The result points into body, so it may be used only as long as body lives.
const Json* dataOf(const Json& body) {
  const Json* data = body.is_object() ? json::field(body, "data") : nullptr;
  return data && data->is_object() ? data : nullptr;
}

}  // namespace

QString categoryName(SupportCategory category) {
  switch (category) {
    case SupportCategory::connection: return QStringLiteral("connection");
    case SupportCategory::billing: return QStringLiteral("billing");
    case SupportCategory::account: return QStringLiteral("account");
    case SupportCategory::other: return QStringLiteral("other");
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return QStringLiteral("other");
}

std::optional<SupportCategory> categoryFromName(const QString& name) {
  // Searching through categoryName() keeps both directions in step. The match is exact, so
  // "Billing" gives nothing.
  for (auto c : {SupportCategory::connection, SupportCategory::billing, SupportCategory::account,
                 SupportCategory::other})
    if (categoryName(c) == name) return c;
  return std::nullopt;
}

QString sourceWire(SupportSource source) {
  return source == SupportSource::appQel ? QStringLiteral("app_qel") : QStringLiteral("app_support");
}

QString outcomeName(SupportOutcome outcome) {
  switch (outcome) {
    case SupportOutcome::sent: return QStringLiteral("sent");
    case SupportOutcome::unavailable: return QStringLiteral("unavailable");
    case SupportOutcome::rateLimited: return QStringLiteral("rateLimited");
    case SupportOutcome::failed: return QStringLiteral("failed");
  }
  return QStringLiteral("failed");
}

QString resolveOutcomeName(SupportResolveOutcome outcome) {
  switch (outcome) {
    case SupportResolveOutcome::resolved: return QStringLiteral("resolved");
    case SupportResolveOutcome::busy: return QStringLiteral("busy");
    case SupportResolveOutcome::unavailable: return QStringLiteral("unavailable");
    case SupportResolveOutcome::failed: return QStringLiteral("failed");
  }
  return QStringLiteral("failed");
}

std::optional<SupportTicket> SupportTicket::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const Json* number = json::field(j, "number");
  // A number is the one field a ticket cannot do without, and it must be a string. Its form is not
  // checked here, only that something is left after trimming.
  if (!number || !number->is_string()) return std::nullopt;
  SupportTicket t;
  t.number = QString::fromStdString(number->get<std::string>()).trimmed();
  if (t.number.isEmpty()) return std::nullopt;
  t.state = textForm(j, "state");
  t.closedReason = textForm(j, "closed_reason");
  t.category = textForm(j, "category");
  t.subject = textForm(j, "subject");
  t.createdAt = dateOf(j, "created_at");
  t.overdue = exactlyTrue(j, "overdue");
  if (const Json* messages = json::field(j, "messages"); messages && messages->is_array()) {
    for (const Json& m : *messages) {
      if (!m.is_object()) continue;
      const Json* text = json::field(m, "text");
      if (!text || !text->is_string()) continue;
      const QString trimmed = QString::fromStdString(text->get<std::string>()).trimmed();
      if (trimmed.isEmpty()) continue;
      // Text and date are added together, an unset date included, because thread() pairs the two
      // lists by index. Skipped messages must therefore be skipped before either list grows.
      t.messageTexts << trimmed;
      t.messageDates.push_back(dateOf(m, "created_at"));
    }
  }
  if (const Json* replies = json::field(j, "replies"); replies && replies->is_array())
    for (const Json& r : *replies)
      if (auto reply = replyFromJson(r)) t.replies.push_back(std::move(*reply));
  t.statusText = textForm(j, "status");
  t.resolvedByCustomer = exactlyTrue(j, "resolved_by_customer");
  if (const Json* prev = json::field(j, "previous_number"); prev && prev->is_string())
    t.previousNumber = QString::fromStdString(prev->get<std::string>()).trimmed();
  t.canResolve = exactlyTrue(j, "can_resolve");
  return t;
}

SupportTicketStatus SupportTicket::status() const {
  // A status text known here wins. Any other text, or none, falls through to the state, the
  // closing reason and the dates.
  if (statusText == QLatin1String("waiting_support")) return SupportTicketStatus::waitingSupport;
  if (statusText == QLatin1String("answered")) return SupportTicketStatus::answered;
  if (statusText == QLatin1String("resolved")) return SupportTicketStatus::resolved;
  if (statusText == QLatin1String("closed")) return SupportTicketStatus::closed;
  if (!isOpen())
    return closedReason == QLatin1String("resolved") ? SupportTicketStatus::resolved
                                                     : SupportTicketStatus::closed;
  if (replies.empty()) return SupportTicketStatus::waitingSupport;
  // The newest message is weighed against the newest reply: messages at 1000 and 3000 ms with a
  // reply at 2000 mean waiting for support. A tie counts as answered, also when nothing is dated.
  qint64 lastReply = 0;
  for (const auto& r : replies) lastReply = std::max(lastReply, msOrZero(r.createdAt));
  qint64 lastMessage = 0;
  for (const auto& d : messageDates) lastMessage = std::max(lastMessage, msOrZero(d));
  return lastReply < lastMessage ? SupportTicketStatus::waitingSupport
                                 : SupportTicketStatus::answered;
}

std::vector<SupportThreadEntry> SupportTicket::thread() const {
  std::vector<SupportThreadEntry> entries;
  // Needs a date slot for each text, which fromJson() provides.
  for (qsizetype i = 0; i < messageTexts.size(); ++i)
    entries.push_back({false, messageTexts[i], messageDates[size_t(i)], false});
  for (const auto& r : replies) entries.push_back({true, r.text, r.createdAt, r.hasAttachment});
  // Stable: entries without a date keep their place against every other.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SupportThreadEntry& a, const SupportThreadEntry& b) {
                     return a.at && b.at && *a.at < *b.at;
                   });
  return entries;
}

std::map<QString, QString> SupportTickets::clientFields() {
  std::map<QString, QString> fields{{"platform", "windows"}};
  const QString version = ClientIdentity::version;
  // "2.3.1+45" gives app_version "2.3.1" and build "45". Without a plus the whole text is the
  // version and build is left out; an empty version leaves out both.
  const qsizetype plus = version.indexOf(QLatin1Char('+'));
  if (!version.isEmpty()) fields["app_version"] = plus < 0 ? version : version.left(plus);
  if (plus >= 0) fields["build"] = version.mid(plus + 1);
  const QString kind = ClientIdentity::installKind;
  QString channel = QStringLiteral("direct");
  // Both spellings become "app_store", "play" and "testflight" pass unchanged, and any other kind,
  // the empty one included, is reported as "direct".
  if (kind == QLatin1String("appstore") || kind == QLatin1String("app_store"))
    channel = QStringLiteral("app_store");
  else if (kind == QLatin1String("play") || kind == QLatin1String("testflight"))
    channel = kind;
  fields["channel"] = channel;
  return fields;
}

QString SupportTickets::newRequestId() {
  unsigned char b[16];
  // Throws rather than going on with bytes that were not filled with random data.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random source");
  // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits: 0xab
  // becomes 0x4b here, and 0xff becomes 0xbf in the next line.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(b), 16).toHex());
  return hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' +
         hex.mid(20, 12);
}

// Tells a server without this endpoint from one that refuses the request. 405, 501 and 503 count
// whatever the body says; a 404 counts only without an error_code, since a code shows that the
// endpoint itself answered.
bool SupportTickets::endpointMissing(int status, const Json& body) {
  if (status == 405 || status == 501 || status == 503) return true;
  if (status != 404) return false;
  const Json* code = body.is_object() ? json::field(body, "error_code") : nullptr;
  return !code || code->is_null();
}

bool SupportTickets::validNumber(const QString& number) {
  return numberPattern().match(number).hasMatch();
}

std::optional<QString> SupportTickets::ticketFromPayload(const QString& payload) {
  static const QString prefix = QStringLiteral("support_ticket:");
  if (!payload.startsWith(prefix)) return std::nullopt;
  // Blanks around the number are accepted: "support_ticket: S123456 " gives "S123456". A number of
  // another form gives nothing, as does a missing prefix.
  const QString number = payload.mid(prefix.size()).trimmed();
  if (!validNumber(number)) return std::nullopt;
  return number;
}

QString SupportTickets::fallbackText(const QString& label, const QString& message) {
  QString text = label + QStringLiteral(": ") + message.trimmed() + QStringLiteral("\n\nTolvanVPN");
  // Unlike clientFields(), this keeps the version whole and the install kind unmapped, so the text
  // can end in "2.3.1+45 (windows, play)". Empty values are left out together with their
  // separator.
  if (!ClientIdentity::version.isEmpty()) text += ' ' + ClientIdentity::version;
  text += QStringLiteral(" (windows");
  if (!ClientIdentity::installKind.isEmpty()) text += QStringLiteral(", ") + ClientIdentity::installKind;
  return text + ')';
}

async::Task<SupportTickets::Answer> SupportTickets::call(QString method, QString path,
                                                         std::optional<Json> body) {
  if (transport) {
    // A replaced transport gets no scope: the native-session form checks here.
    const ScopePtr scope = MyAPI::captureAccountRequestScope();
    if (!scope->isCurrentNativeSession()) co_return Answer{0, Json()};
    auto sent = transport(std::move(method), std::move(path), std::move(body));
    Answer answer = co_await std::move(sent);
    if (!scope->isCurrentNativeSession()) co_return Answer{0, Json()};
    co_return answer;
  }
  // Captured before sending, so the check after the wait compares with the account the request was
  // made for. If the account changed meanwhile, its answer must not reach the new one.
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  if (!scope->isCurrent()) co_return Answer{0, Json()};
  auto sent = MyAPI::supportTicketsRequest(std::move(body), std::move(method), std::move(path), scope);
  Answer answer = co_await std::move(sent);
  if (!scope->isCurrent()) co_return Answer{0, Json()};
  co_return answer;
}

SupportSendResult SupportTickets::mapSend(const Answer& answer, bool isReply) {
  const auto& [status, body] = answer;
  SupportSendResult result;
  // Comes before the ticket is looked at, so a missing endpoint is reported as unavailable and not
  // as an ordinary failure.
  if (endpointMissing(status, body)) {
    result.outcome = SupportOutcome::unavailable;
    return result;
  }
  if (status == 429) {
    result.outcome = SupportOutcome::rateLimited;
    return result;
  }
  const Json* data = dataOf(body);
  const Json* ticketJson = data ? json::field(*data, "ticket") : nullptr;
  auto ticket = ticketJson ? SupportTicket::fromJson(*ticketJson) : std::nullopt;
  // A 2xx status alone is not enough: without a readable ticket the result keeps its initial
  // outcome.
  if (status < 200 || status > 299 || !ticket) return result;
  result.outcome = SupportOutcome::sent;
  result.ticket = std::move(ticket);
  const Json* created = json::field(*ticketJson, "created");
  // Only an explicit false clears created; a missing or non-boolean value leaves it true.
  result.created = !(created && created->is_boolean() && !created->get<bool>());
  if (const Json* sla = json::field(*ticketJson, "sla_hours"); sla && sla->is_number_integer()) {
    const auto hours = sla->get<std::int64_t>();
    // The cap of 1048576 keeps the conversion to int in range. Values below 1 are ignored: 48 is
    // taken, 0 is not.
    if (hours >= 1) result.slaHours = int(std::min<std::int64_t>(hours, 1 << 20));
  }
  result.maskedEmail = textForm(*data, "masked_email");
  // The second key is tried only for a new ticket and only when the first gave nothing.
  if (result.maskedEmail.isEmpty() && !isReply) result.maskedEmail = textForm(*data, "email_masked");
  if (isReply) result.reopened = exactlyTrue(*data, "reopened");
  return result;
}

namespace {

Json clientJson() {
  Json client = Json::object();
  for (const auto& [k, v] : SupportTickets::clientFields()) client[k.toStdString()] = v.toStdString();
  return client;
}

}  // namespace

async::Task<SupportListResult> SupportTickets::list() {
  auto pending = call(QStringLiteral("GET"), QString(), std::nullopt);
  const Answer answer = co_await std::move(pending);
  SupportListResult result;
  if (endpointMissing(answer.first, answer.second)) {
    result.outcome = SupportOutcome::unavailable;
    co_return result;
  }
  const Json* data = dataOf(answer.second);
  const Json* tickets = data ? json::field(*data, "tickets") : nullptr;
  // An answer without a ticket array is no success, whereas an empty array is: it reaches the end
  // and gives sent with no tickets.
  if (answer.first != 200 || !tickets || !tickets->is_array()) co_return result;
  for (const Json& t : *tickets)
    if (auto ticket = SupportTicket::fromJson(t)) result.tickets.push_back(std::move(*ticket));
  // Newest first. Undated tickets count as 0 and so go behind those dated after the epoch, in the
  // order the server gave.
  std::stable_sort(result.tickets.begin(), result.tickets.end(),
                   [](const SupportTicket& a, const SupportTicket& b) {
                     return msOrZero(a.createdAt) > msOrZero(b.createdAt);
                   });
  result.outcome = SupportOutcome::sent;
  co_return result;
}

async::Task<SupportSendResult> SupportTickets::send(SupportCategory category, QString message,
                                                    QString requestId, SupportSource source) {
  // The caller supplies the request id, so it decides whether a repeated send carries the same id
  // or a new one.
  Json body{{"request_id", requestId.toStdString()},
            {"source", sourceWire(source).toStdString()},
            {"category", categoryName(category).toStdString()},
            {"message", message.trimmed().toStdString()},
            {"client", clientJson()}};
  auto pending = call(QStringLiteral("POST"), QString(), std::move(body));
  const Answer answer = co_await std::move(pending);
  co_return mapSend(answer, false);
}

async::Task<SupportSendResult> SupportTickets::reply(QString message, QString number,
                                                     QString requestId) {
  // Returns before anything is sent, as the number would become part of the path.
  if (!validNumber(number)) co_return SupportSendResult{};
  Json body{{"request_id", requestId.toStdString()},
            {"message", message.trimmed().toStdString()},
            {"client", clientJson()}};
  auto pending = call(QStringLiteral("POST"), '/' + number + QStringLiteral("/reply"), std::move(body));
  const Answer answer = co_await std::move(pending);
  co_return mapSend(answer, true);
}

async::Task<SupportResolveOutcome> SupportTickets::resolve(QString number, SupportSource source) {
  if (!validNumber(number)) co_return SupportResolveOutcome::failed;
  Json body{{"source", sourceWire(source).toStdString()}};
  auto pending =
      call(QStringLiteral("POST"), '/' + number + QStringLiteral("/resolve"), std::move(body));
  const Answer answer = co_await std::move(pending);
  const auto& [status, reply] = answer;
  // Busy needs both the 409 and this error code; a 409 with any other code ends as failed.
  if (status == 409 && reply.is_object() && textForm(reply, "error_code") == "support_ticket_busy")
    co_return SupportResolveOutcome::busy;
  if (endpointMissing(status, reply)) co_return SupportResolveOutcome::unavailable;
  const Json* data = dataOf(reply);
  const Json* ticket = data ? json::field(*data, "ticket") : nullptr;
  // Resolved means that the returned ticket says it is closed. A 200 without such a ticket counts
  // as failed.
  if (status == 200 && ticket && ticket->is_object() && textForm(*ticket, "state") == "closed")
    co_return SupportResolveOutcome::resolved;
  co_return SupportResolveOutcome::failed;
}

async::Task<std::pair<int, models::Json>> MyAPI::supportTicketsRequest(
    std::optional<models::Json> body, QString method, QString path, ScopePtr accountScope,
    Guard isCurrent) {
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  // Joins the account scope with the caller's optional guard. It goes along with the request and
  // is asked again once the reply is there.
  auto current = [scope, isCurrent] { return scope->isCurrent() && (!isCurrent || isCurrent()); };
  try {
    AccountRequestArgs args;
    args.method = method;
    if (body) args.orderedData = *body;
    args.headers = optionsHeaders();
    args.receiveTimeout = std::chrono::seconds(100);
    args.acceptHttpStatus = true;
    args.isCurrent = Guard(current);
    const QString url = ApiEndpoint::current() + QStringLiteral("/support/tickets") + path;
    const http::Response reply = co_await callerAccountRequest(url, scope, args);
    if (!current()) co_return std::pair<int, models::Json>{0, models::Json()};
    models::Json decoded = reply.data;
    // A body that arrives as JSON text is parsed here. Text that is not JSON stays a string, which
    // dataOf() then rejects because it is no object.
    if (decoded.is_string()) {
      auto parsed = models::Json::parse(decoded.get<std::string>(), nullptr, false);
      if (!parsed.is_discarded()) decoded = std::move(parsed);
    }
    co_return std::pair<int, models::Json>{reply.statusCode, std::move(decoded)};
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("\u26a0\ufe0f [SUPPORT] tickets request failed: ")
                       << e.what();
  } catch (...) {
    qDebug().noquote() << QStringLiteral("\u26a0\ufe0f [SUPPORT] tickets request failed");
  }
  // Both handlers end here, so a failed request gives status 0 instead of an exception; no HTTP
  // answer has that status.
  co_return std::pair<int, models::Json>{0, models::Json()};
}

}  // namespace tolvan::services
