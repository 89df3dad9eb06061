#pragma once

// Google sign-in in the user's own browser: the authorisation-code flow with
// PKCE (S256) and a redirect to a loopback server on a port the system
// picks. Only the authorisation code is taken; the backend exchanges it
// together with the verifier and the same redirect address.
//
// The redirect is taken only from GET "/" carrying the `state` this sign-in
// sent: any other page the user has open could otherwise end the sign-in or
// slip in a code of its own account. Everything else gets 404 and the wait
// goes on. A connection whose peer socket another user made is dropped
// unread. The redirect address is the IPv4 literal the server listens on,
// so that no other user's server on [::1] can take the code.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::services {

struct GoogleSignInDesktopResult {
  QString code;
  QString redirectUri;
  QString codeVerifier;
};

class GoogleSignInDesktop {
 public:
  GoogleSignInDesktop(QString clientId, QStringList scopes)
      : clientId(std::move(clientId)), scopes(std::move(scopes)) {}

  QString clientId;
  QStringList scopes;

  // None: cancelled, denied, timed out or failed.
  async::Task<std::optional<GoogleSignInDesktopResult>> signIn();

  static QString generateCodeVerifier();
  static QString generateCodeChallenge(const QString& verifier);
  // The client id of the deployment ("google_desktop_client_id").
  static QString deploymentClientId();

  // Opens the URL in the system browser; true when it opened. The app
  // points it at its https-only launcher.
  static inline std::function<async::Task<bool>(QString url)> openBrowser;
  // How long the redirect is waited for, and the wait itself; tests replace the wait.
  static constexpr std::chrono::milliseconds kRedirectWait{180'000};
  static inline std::function<async::Task<void>(std::chrono::milliseconds)> wait;

 private:
  using Decision = async::Completer<std::optional<QString>>;
  // Serves the loopback redirect on `server`; the first request that decides
  // completes `decided` (the code, or none for a denial).
  static void waitForAuthCode(QTcpServer& server, QString state, std::shared_ptr<Decision> decided);
};

}  // namespace tolvan::services
