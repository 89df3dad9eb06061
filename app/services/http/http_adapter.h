#pragma once

// The transport under HttpClient. QtHttpAdapter sends over Qt Network with
// its own connection pool, separate connect, send and receive time-outs,
// cancellation, byte progress and an optional bad-certificate callback.

#include <QPointer>
#include <QSslCertificate>
#include <functional>
#include <map>
#include <memory>

#include "app/services/http/http_types.h"
#include "platform/async/task.h"

class QNetworkAccessManager;

namespace tolvan::http {

class HttpAdapter {
 public:
  virtual ~HttpAdapter() = default;
  // Gives the response for any status; fails with an HttpError without a
  // response when no answer came.
  virtual async::Task<Response> fetch(RequestPtr request) = 0;
  // Ends the pooled connections. Without force, requests in flight finish first.
  virtual void close(bool force = false) = 0;
};

class QtHttpAdapter : public HttpAdapter, public std::enable_shared_from_this<QtHttpAdapter> {
 public:
  // Asked only for a certificate that failed normal validation; true accepts it.
  using BadCertificateCallback =
      std::function<bool(const QSslCertificate& certificate, const QString& host, int port)>;

  explicit QtHttpAdapter(BadCertificateCallback onBadCertificate = {});
  ~QtHttpAdapter() override;

  async::Task<Response> fetch(RequestPtr request) override;
  void close(bool force = false) override;
  bool isClosed() const { return closed_; }

 private:
  void releaseManagerIfIdle();
  void finished(QNetworkAccessManager* used, bool connectTimedOut);

  BadCertificateCallback onBadCertificate_;
  QNetworkAccessManager* manager_;
  int inFlight_ = 0;
  // Requests in flight per manager; a retired manager goes when its last one ends.
  std::map<QNetworkAccessManager*, int> replies_;
  bool closed_ = false;
};

}  // namespace tolvan::http
