#pragma once

// The trial's HTTP transport. It knows nothing of trial semantics: it builds
// the URL, sends a JSON body under one time-out, gives status, headers and
// the decoded body for every status, and reports failures without an answer
// as NopayTransportException with a coarse kind. NopayClientHttp sends to
// pinned doors through a client of its own whose TLS trusts no authority at
// all, so that only the pinned key lets a door in; everything else goes
// through the main API's mirror client.

#include <QString>
#include <QUrl>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/features/nopay/api/nopay_response.h"
#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/models/nopay_json.h"
#include "app/services/http/http_client.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayDoorPins;

struct NopayHttpRequest {
  QString method = QStringLiteral("GET");
  QString baseUrl;  // https, optional path, no trailing slash
  QString path;     // begins with "/"
  // In the order given.
  std::optional<std::vector<std::pair<QString, QString>>> query;
  std::map<QString, QString> headers;
  std::optional<Json> body;
  std::chrono::milliseconds timeout{5000};
  QUrl uri() const;
};

enum class NopayTransportKind { dns, timeout, refused, tls, pin, other };
QString memberName(NopayTransportKind kind);

class NopayTransportException : public std::runtime_error {
 public:
  NopayTransportException(NopayTransportKind kind, QString message = {});
  NopayTransportKind kind;
  QString message;
  QString toString() const;
};

class NopayHttp {
 public:
  virtual ~NopayHttp() = default;
  virtual async::Task<NopayHttpResponse> send(NopayHttpRequest request) = 0;
};

class NopayClientHttp : public NopayHttp {
 public:
  // `plain` is built with the main API's mirror set-up unless a test gives its own.
  explicit NopayClientHttp(std::shared_ptr<NopayDoorPins> pins,
                           std::shared_ptr<http::HttpAdapter> plain = nullptr);
  ~NopayClientHttp() override;
  async::Task<NopayHttpResponse> send(NopayHttpRequest request) override;

 private:
  std::shared_ptr<NopayDoorPins> pins_;
  http::HttpClient plain_;
  http::HttpClient door_;
  // The pins the door client's connections were made under.
  int pinsRevision_ = -1;
};

// The failure kind of a client error to `host` (pinned or not).
NopayTransportKind transportKindOf(const http::HttpError& error, bool pinned);

}  // namespace tolvan::nopay
