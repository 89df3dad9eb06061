#pragma once

// The process-wide hook through which every plain HTTP transport of the
// process is made and each request's proxy is chosen. Without a hook a
// transport is a QtHttpAdapter and a request takes Qt's application proxy
// (direct unless the process set one), as it does when the hook has no choice.
//
//   HttpOverrides::setCurrent(std::make_shared<MyOverrides>(HttpOverrides::current()));
//   auto adapter = http::createAdapter();   // through MyOverrides::createAdapter

#include <QNetworkProxy>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "app/services/http/http_adapter.h"

namespace tolvan::http {

class HttpOverrides {
 public:
  virtual ~HttpOverrides() = default;
  // None: the default transport.
  virtual std::shared_ptr<HttpAdapter> createAdapter(
      const QtHttpAdapter::BadCertificateCallback& onBadCertificate);
  // "DIRECT", "PROXY host:port" or "PROXY user:secret@host:port"; none: the default choice.
  virtual std::optional<QString> findProxy(const QUrl& url);

  static std::shared_ptr<HttpOverrides> current();
  static void setCurrent(std::shared_ptr<HttpOverrides> hook);
};

// A plain transport through the current hook, else a QtHttpAdapter.
std::shared_ptr<HttpAdapter> createAdapter(
    QtHttpAdapter::BadCertificateCallback onBadCertificate = {});

// The hook's proxy for a request to `url`, asked while the request's task
// runs; none: the transport's default (Qt's application proxy).
std::optional<QNetworkProxy> chosenProxy(const QUrl& url);
// A directive as findProxy answers it; none when it is neither form.
std::optional<QNetworkProxy> parseProxyDirective(const QString& directive);

}  // namespace tolvan::http
