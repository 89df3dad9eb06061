#pragma once

// The backend's support desk for the signed-in user: list the tickets, open
// one (or add to the open one), reply, resolve. Every request is bound to the
// account current at its start; an answer for another account reads as a
// failure (status 0), which the caller drops by its own account check.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/models/json_read.h"
#include "platform/async/task.h"

namespace tolvan::services {

enum class SupportCategory { connection, billing, account, other };
enum class SupportSource { appSupport, appQel };
enum class SupportOutcome { sent, unavailable, rateLimited, failed };
enum class SupportResolveOutcome { resolved, busy, unavailable, failed };
enum class SupportTicketStatus { waitingSupport, answered, resolved, closed };

QString categoryName(SupportCategory category);
std::optional<SupportCategory> categoryFromName(const QString& name);
QString sourceWire(SupportSource source);
QString outcomeName(SupportOutcome outcome);
QString resolveOutcomeName(SupportResolveOutcome outcome);

struct SupportReply {
  qint64 id = 0;
  QString text;
  std::optional<QDateTime> createdAt;
  bool hasAttachment = false;
};

struct SupportThreadEntry {
  bool fromSupport = false;
  QString text;
  std::optional<QDateTime> at;
  bool hasAttachment = false;
};

struct SupportTicket {
  QString number;
  QString state;
  QString closedReason;
  QString category;
  QString subject;
  std::optional<QDateTime> createdAt;
  bool overdue = false;
  std::vector<SupportReply> replies;
  QStringList messageTexts;
  std::vector<std::optional<QDateTime>> messageDates;
  QString statusText;
  bool resolvedByCustomer = false;
  QString previousNumber;
  bool canResolve = false;

  // None for an entry without a usable number.
  static std::optional<SupportTicket> fromJson(const models::Json& json);
  bool isOpen() const { return state.trimmed() == QLatin1String("open"); }
  SupportTicketStatus status() const;
  std::vector<SupportThreadEntry> thread() const;
};

struct SupportListResult {
  SupportOutcome outcome = SupportOutcome::failed;
  std::vector<SupportTicket> tickets;
};

struct SupportSendResult {
  SupportOutcome outcome = SupportOutcome::failed;
  bool reopened = false;
  std::optional<SupportTicket> ticket;
  bool created = true;
  int slaHours = 24;
  QString maskedEmail;
};

class SupportTickets {
 public:
  using Answer = std::pair<int, models::Json>;
  // Replaceable; the default is MyAPI::supportTicketsRequest under the operation's scope.
  static inline std::function<async::Task<Answer>(QString method, QString path,
                                                  std::optional<models::Json> body)>
      transport;

  static async::Task<SupportListResult> list();
  static async::Task<SupportSendResult> send(SupportCategory category, QString message,
                                             QString requestId, SupportSource source);
  static async::Task<SupportSendResult> reply(QString message, QString number, QString requestId);
  static async::Task<SupportResolveOutcome> resolve(QString number, SupportSource source);

  static std::map<QString, QString> clientFields();
  // A version 4 UUID in lower case from a secure source.
  static QString newRequestId();
  // An absent desk (405, 501, 503, and 404 without an error code), not a real error.
  static bool endpointMissing(int status, const models::Json& body);
  // "support_ticket: S1234567" → "S1234567"; none for anything else.
  static std::optional<QString> ticketFromPayload(const QString& payload);
  static bool validNumber(const QString& number);
  // The text handed to the other channels: the message with the app's build line.
  static QString fallbackText(const QString& label, const QString& message);

 private:
  static async::Task<Answer> call(QString method, QString path, std::optional<models::Json> body);
  static SupportSendResult mapSend(const Answer& answer, bool isReply);
};

}  // namespace tolvan::services
