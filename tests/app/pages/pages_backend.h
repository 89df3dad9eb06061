/*
 * SetUp builds the surroundings in order: translations, trust for the test certificates, an API
 * override bound to the local server, and last the request handler. Each request then goes to
 * `answer`, or gets a 404 while a test has set none. Tests sign in with a made-up token and can
 * look up received requests by path. The free functions at the end make import payloads and links
 * for the same tests.
 */
#pragma once

// A real local HTTPS backend for the screens' tests: the API client points
// at it, sessions go to an in-memory secure store, and each test answers the
// device-link and claim requests through `answer`.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/localization/translations.h"
#include "app/services/api_deployment.h"
#include "app/services/external_server_links.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"

namespace tolvan::testing {

// An unsigned token whose payload names its owner; the client reads only the claims.
inline QString unsignedToken(const std::string& owner, int n) {
  // The expiry is an hour ahead of the clock, so the claims stay current while a test runs; `n`
  // lets two tokens of one owner differ.
  const nlohmann::json claims = {{"client_id", owner},
                                 {"email", owner + "@example.test"},
                                 {"n", n},
                                 {"exp", QDateTime::currentSecsSinceEpoch() + 3600}};
  const auto b64 = [](const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  };
  return b64(R"({"alg":"none"})") + "." + b64(QByteArray::fromStdString(claims.dump())) + ".sig";
}

inline nlohmann::json bodyOf(const ServerRequest& r) {
  // With exceptions off, a malformed body gives a discarded value instead of a throw.
  return nlohmann::json::parse(r.body.toStdString(), nullptr, false);
}

template <typename Base = ::testing::Test>
class PagesBackendOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    TestPki::instance().trustInDefaultConfiguration();
    api.emplace(QStringList{server.base() + "/api"},
                ApiBaseOverride::memorySessions(dir.path(), secure));
    services::ExternalServerLinks::instance().setStoreForTesting(secure);
    server.handler = [this](const ServerRequest& r) {
      if (answer) return answer(r);
      return ServerReply::json(404, {{"status", "error"}});
    };
  }
  void TearDown() override {
    // Ends the override while the server and the directory it was built from still exist.
    api.reset();
    Base::TearDown();
  }

  void signIn(const std::string& owner = "owner-1") {
    services::MyAPI::accessToken = unsignedToken(owner, 1);
    // Raised after the token is set, so code that reacts to the new revision finds the new token.
    services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  }
  QList<ServerRequest> requestsTo(const QString& path) const {
    QList<ServerRequest> out;
    for (const auto& r : server.requests)
      if (r.path == path) out << r;
    return out;
  }

  QTemporaryDir dir;
  // One store backs both the API sessions and the external server links.
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  TestServer server;
  std::optional<ApiBaseOverride> api;
  // Looked up on each request, so a test may replace it midway.
  std::function<ServerReply(const ServerRequest&)> answer;
};
using PagesBackend = PagesBackendOn<>;

// The bootstrap object of an import link, and its payload text.
inline nlohmann::json importObject(const std::string& host = "203.0.113.7") {
  // Built anew on each call, so a test can change a field and encode the result with payloadOf.
  return {{"version", 1}, {"provider", "justhost"},        {"port", 9444},
          {"host", host}, {"token", std::string(43, 'T')}, {"sha256", std::string(64, 'a')}};
}
inline QString payloadOf(const nlohmann::json& object) {
  return QString::fromLatin1(
      QByteArray::fromStdString(object.dump())
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}
inline QString importPayload(const std::string& host = "203.0.113.7") {
  return payloadOf(importObject(host));
}
inline QString importLink(const QString& payload = importPayload()) {
  // The payload sits in the fragment, which HTTP clients do not send to the site.
  return "https://" + services::ApiDeployment::current().siteHost + "/connect#" + payload;
}

}  // namespace tolvan::testing
