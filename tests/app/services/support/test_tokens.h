#pragma once

// Unsigned access tokens for the session tests: the client reads the claims
// and never checks the signature.

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>

namespace tolvan::testing {

inline QString jwt(const nlohmann::json& claims) {
  auto part = [](const std::string& s) {
    return QString::fromLatin1(
        QByteArray::fromStdString(s).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  };
  return part(R"({"alg":"none"})") + "." + part(claims.dump()) + ".sig";
}

// A token of `owner` that expires `expInSecs` from now; `n` tells tokens apart.
inline QString tokenFor(const std::string& owner, int n, qint64 expInSecs = 3600) {
  return jwt({{"client_id", owner}, {"email", owner + "@example.test"}, {"n", n},
              {"exp", QDateTime::currentSecsSinceEpoch() + expInSecs}});
}

}  // namespace tolvan::testing
