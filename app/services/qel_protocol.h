#pragma once

// The assistant's records and failures as the "/assistant/" area of the
// backend sends them: messages with their actions, the failure of a request
// with the key it shows, and the ids that make posts idempotent.

#include <QDateTime>
#include <QString>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::app {

class QelRequestFailure : public std::exception {
 public:
  QelRequestFailure(std::optional<int> statusCode, std::optional<std::string> errorCode,
                    bool connectionFailed)
      : statusCode(statusCode), errorCode(std::move(errorCode)), connectionFailed(connectionFailed) {}

  // No answer: the connection was refused or timed out while connecting.
  static const QelRequestFailure& connection();
  static QelRequestFailure fromResponse(std::optional<int> statusCode, const models::Json& body);

  std::string messageKey() const;
  // The server refused the request as it stood and did nothing with it.
  bool rejectedBeforeExecution() const;
  const char* what() const noexcept override { return "QelRequestFailure"; }

  std::optional<int> statusCode;
  std::optional<std::string> errorCode;
  bool connectionFailed = false;
};

struct QelAction {
  std::string id, kind, title, description, status;
  bool requiresConfirmation = false;
  models::Json parameters = models::Json::object();
  QDateTime expiresAt;
  models::Json result = models::Json::object();

  bool isPending() const;
  bool isDeviceKind() const;
  // Throws FormatException "Unsupported Qel action" or "Invalid Qel response".
  static QelAction fromJson(const models::Json& json);
  models::Json toJson() const;
};

struct QelMessage {
  std::string id, role, text;
  std::vector<QelAction> actions;

  // Throws FormatException "Invalid Qel response" or "Invalid Qel role"; a
  // single unusable action is left out.
  static QelMessage fromJson(const models::Json& json);
};

// The member `key` of an object; null for anything else.
const models::Json& qelField(const models::Json& object, const char* key);

// A random version-4 UUID in lower case.
QString qelRequestId();

// What the client offers beyond plain replies, sent with every message.
const std::vector<std::string>& qelClientActions();
// The screens "app_open_screen" may name.
const std::vector<std::string>& qelScreens();

// The key a thrown assistant error shows: a failure's own key, a format
// error's "qel_" message, else "qel_unavailable".
std::string qelErrorKey(std::exception_ptr error);

}  // namespace tolvan::app
