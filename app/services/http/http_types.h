#pragma once

// The value types of the generic HTTP client: request options with their
// per-request extras, responses with multi-valued headers, and the client
// error with its kind and cause. Nothing here knows the backend.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace tolvan::http {

using Json = nlohmann::json;
using Duration = std::chrono::milliseconds;

// What a reply body may hold when neither the request nor the client says:
// every API answer fits many times over.
inline constexpr qint64 kDefaultMaxResponseBytes = 4 * 1024 * 1024;
// How much of a body a message or a log line may quote.
inline constexpr int kBodyPrefixChars = 200;

// Header list that keeps order and repeated names (Set-Cookie).
class Headers {
 public:
  void set(const QString& name, const QString& value);  // replaces every earlier value
  void add(const QString& name, const QString& value);
  void remove(const QString& name);
  std::optional<QString> value(const QString& name) const;  // first value
  QList<QString> values(const QString& name) const;
  int count(const QString& name) const;
  bool contains(const QString& name) const { return count(name) > 0; }
  const QList<std::pair<QString, QString>>& entries() const { return entries_; }
  void merge(const Headers& other);  // other's values replace same-named ones

 private:
  QList<std::pair<QString, QString>> entries_;
};

enum class ResponseType { json, plain };

// Cancels the requests that carry it; one token may serve several requests.
class CancelToken : public QObject {
  Q_OBJECT
 public:
  void cancel(const QString& reason = {});
  bool isCancelled() const { return cancelled_; }
  const QString& reason() const { return reason_; }
 Q_SIGNALS:
  void cancelled();

 private:
  bool cancelled_ = false;
  QString reason_;
};

// Per-request extras: values the interceptors read and write, never sent.
class Extras {
 public:
  bool flag(const std::string& key) const;  // true only for a stored bool true
  void set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  void remove(const std::string& key) { values_.erase(key); }
  bool contains(const std::string& key) const { return values_.count(key) > 0; }
  template <typename T>
  const T* get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  void merge(const Extras& other) {
    for (const auto& [k, v] : other.values_) values_[k] = v;
  }

 private:
  std::map<std::string, std::any> values_;
};

struct RequestOptions {
  QString method = QStringLiteral("GET");
  QUrl url;
  Headers headers;
  std::optional<Json> data;           // sent as JSON
  std::optional<QByteArray> rawData;  // sent as is (wins over data)
  Extras extra;
  std::optional<Duration> connectTimeout;
  std::optional<Duration> sendTimeout;
  std::optional<Duration> receiveTimeout;
  // The whole request, from its send to the last byte of the reply; the
  // time-outs above count per phase and between bytes only.
  std::optional<Duration> deadline;
  // When the deadline falls, fixed by the first send: a re-send of a copy
  // (another base) shares it, so that the caller's wait stays bounded.
  std::optional<std::chrono::steady_clock::time_point> deadlineAt;
  // A longer reply body ends the request with an error; nothing past it is read.
  std::optional<qint64> maxResponseBytes;
  std::optional<bool> followRedirects;
  std::optional<ResponseType> responseType;
  // When set, every status counts as a valid answer, not only 2xx.
  std::optional<bool> acceptAnyStatus;
  std::shared_ptr<CancelToken> cancelToken;
  std::function<void(qint64 sent, qint64 total)> onSendProgress;
  std::function<void(qint64 received, qint64 total)> onReceiveProgress;
};
using RequestPtr = std::shared_ptr<RequestOptions>;

struct Response {
  int statusCode = 0;
  Headers headers;
  Json data;  // decoded JSON, a string for text, null for no body
  RequestPtr request;
};

enum class ErrorKind {
  connectionTimeout,
  sendTimeout,
  receiveTimeout,
  badCertificate,
  badResponse,
  cancel,
  connectionError,
  unknown,
};
const char* errorKindName(ErrorKind kind);

// Causes of a failure without a response.
struct SocketCause {
  QString message;
  std::optional<int> osError;  // errno
};
struct TlsHandshakeCause {
  QString message;
};
struct TlsCause {  // any other TLS failure
  QString message;
};
struct HttpProtocolCause {
  QString message;
  bool redirect = false;  // too many, or an unsafe, redirect
};
using Cause =
    std::variant<std::monostate, SocketCause, TlsHandshakeCause, TlsCause, HttpProtocolCause>;

class HttpError : public std::exception {
 public:
  HttpError(ErrorKind kind, QString message, RequestPtr request, Cause cause = {},
            std::optional<Response> response = std::nullopt);

  ErrorKind kind() const { return kind_; }
  const QString& message() const { return message_; }
  const Cause& cause() const { return cause_; }
  const std::optional<Response>& response() const { return response_; }
  const RequestPtr& request() const { return request_; }
  const char* what() const noexcept override { return what_.c_str(); }

  template <typename C>
  const C* causeAs() const {
    return std::get_if<C>(&cause_);
  }

 private:
  ErrorKind kind_;
  QString message_;
  RequestPtr request_;
  Cause cause_;
  std::optional<Response> response_;
  std::string what_;
};

// At most kBodyPrefixChars of a body's text (a text as it is, else its JSON),
// marked with "…" when cut.
QString bodyPrefix(const Json& body);

// Deep copy of options, for a re-send that may change them independently.
RequestPtr copyOptions(const RequestOptions& options);

// The URL with the parameters appended to its query, each name and value
// percent-encoded whole: "+", "&", "=" and "#" arrive as the text they are.
QUrl withQueryParameters(QUrl url, const std::map<QString, QString>& parameters);

}  // namespace tolvan::http
