#pragma once

// Points the API client at local servers for as long as it lives: the
// deployment's bases replaced, a fresh endpoint choice and API client, and
// (when given) the session store the client reads its tokens from. Its end
// puts the bases it replaced back (the tests' own deployment's, never the
// shipped hosts) and forgets the client's state, so no test leaks its server
// or its session into the next one.
//
//   std::optional<ApiBaseOverride> api;
//   api.emplace(QStringList{server.base() + "/api"}, ApiBaseOverride::memorySessions(dir.path()));

#include <QString>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/session_store.h"
#include "platform/sys/secure_store.h"

namespace tolvan::testing {

class ApiBaseOverride {
 public:
  explicit ApiBaseOverride(QStringList bases,
                           std::unique_ptr<services::SessionStore> sessions = nullptr)
      : ownsSessions_(sessions != nullptr),
        replaced_(
            std::exchange(services::ApiDeployment::current().baseOverride, std::move(bases))) {
    services::ApiEndpoint::resetForTesting();
    services::MyAPI::resetForTesting();
    if (sessions) services::MyAPI::setSessionStoreForTesting(std::move(sessions));
  }
  ~ApiBaseOverride() {
    services::ApiDeployment::current().baseOverride = replaced_;
    services::ApiEndpoint::resetForTesting();
    if (ownsSessions_) services::MyAPI::setSessionStoreForTesting(nullptr);
    services::MyAPI::resetForTesting();
  }
  ApiBaseOverride(const ApiBaseOverride&) = delete;
  ApiBaseOverride& operator=(const ApiBaseOverride&) = delete;

  // Sessions in `secure` (a fresh in-memory store by default), with `folder`
  // for the file the store falls back to.
  static std::unique_ptr<services::SessionStore> memorySessions(
      const QString& folder,
      std::shared_ptr<sys::SecureStore> secure = std::make_shared<sys::MemorySecureStore>()) {
    return std::make_unique<services::SessionStore>(
        std::move(secure), [folder]() -> std::optional<QString> { return folder; });
  }

  // Puts a session ({"access_token", "refresh_token"}, as a backend issued
  // it) in force, as a sign-in does.
  static void signIn(const nlohmann::ordered_json& session) {
    services::MyAPI::accessToken =
        QString::fromStdString(session["access_token"].get<std::string>());
    services::MyAPI::currentRefreshToken =
        QString::fromStdString(session["refresh_token"].get<std::string>());
    services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  }

 private:
  bool ownsSessions_;
  QStringList replaced_;
};

}  // namespace tolvan::testing
