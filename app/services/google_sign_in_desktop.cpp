/*
 * Runs one browser sign-in from start to finish: signIn opens a loopback server, builds the
 * authorisation URL and suspends until a shared completer is decided. A redirect with a code, a
 * denial or the time limit can decide it. waitForAuthCode returns at once and leaves socket
 * handlers behind that parse requests, answer the browser and then complete the result. The order
 * matters: the server listens before the redirect address is built, and the handlers are in place
 * before the browser opens.
 */
#include "app/services/google_sign_in_desktop.h"

#include <qcoro/qcorotimer.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDebug>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include "app/services/api_deployment.h"
#include "app/services/redirect_request.h"
#include "platform/netcfg/socket_table.h"

namespace tolvan::services {

namespace {

// 32 bytes give 43 characters without padding, all usable in a URL unescaped.
QString base64url(const QByteArray& bytes) {
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString secureRandom(int bytes) {
  // fillRange writes whole 32-bit words, so `bytes` must be a multiple of 4 or the last bytes stay
  // uninitialised; 32 gives 8 words.
  QByteArray raw(bytes, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
  return base64url(raw);
}

// The arguments go into the HTML unescaped, which lets `sign` be an entity; pass fixed texts only.
QByteArray page(const char* sign, const char* colour, const char* message) {
  return QByteArrayLiteral(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>TolvanVPN</title>"
             "<style>body{background:#1a1a2e;color:#fff;font-family:sans-serif;display:flex;"
             "align-items:center;justify-content:center;height:100vh;margin:0;text-align:center}"
             ".sign{font-size:64px}.message{font-size:18px}</style></head><body><div>"
             "<div class=\"sign\" style=\"color:") +
         colour + "\">" + sign + "</div><div class=\"message\">" + message +
         "</div></div><script>setTimeout(function(){window.close()},3000)</script></body></html>";
}

// disconnectFromHost closes the socket only after the queued bytes are written, so the page still
// goes out. A status other than 200 is labelled Not Found.
void answer(QTcpSocket* socket, int status, const QByteArray& type, const QByteArray& body) {
  const QByteArray reason = status == 200 ? "OK" : "Not Found";
  socket->write("HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: " +
                type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  socket->disconnectFromHost();
}

void log(const char* mark, const QString& text) {
  qDebug().noquote() << QString::fromUtf8(mark) + QStringLiteral(" [GOOGLE DESKTOP] ") + text;
}

// Whether the peer's end of this loopback connection is a live socket made
// by the user running the app: any local user can connect, and the `state`
// stands in the browser's command line, which every local user can read.
bool peerIsThisUser(const QTcpSocket& socket) {
  // The peer's address comes first because the entry looked for is the browser's own socket, whose
  // remote end is ours. No match, or an inode of 0, counts as another user.
  const auto peer =
      netcfg::findSocket(6, socket.peerAddress().toString().toStdString(), socket.peerPort(),
                         socket.localAddress().toString().toStdString(), socket.localPort());
  return peer && peer->inode != 0 && peer->uid == ::geteuid();
}

}  // namespace

QString GoogleSignInDesktop::generateCodeVerifier() {
  return secureRandom(32);
}

QString GoogleSignInDesktop::generateCodeChallenge(const QString& verifier) {
  // The hash covers the verifier's text, not the random bytes behind it, because the text is what
  // the exchange later presents.
  return base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QString GoogleSignInDesktop::deploymentClientId() {
  return ApiDeployment::current().googleDesktopClientId;
}

void GoogleSignInDesktop::waitForAuthCode(QTcpServer& server, QString state,
                                          std::shared_ptr<Decision> decided) {
  QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, decided, state] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      if (!peerIsThisUser(*socket)) {
        log("⚠️", QStringLiteral("Refused a connection from another user"));
        // The handler that frees a socket on disconnect is not connected yet, so this one is freed
        // by hand.
        socket->abort();
        socket->deleteLater();
        continue;
      }
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, decided, state] {
        // A request may arrive in pieces, so each read is appended and the whole buffer is parsed
        // again until it is complete.
        buffer->append(socket->readAll());
        const RedirectRequest request = readRedirectRequest(*buffer, state);
        if (request.kind == RedirectRequest::Kind::tooLarge) return socket->abort();
        if (request.kind == RedirectRequest::Kind::incomplete) return;
        // Bytes that arrive later are parsed on their own, so the same request is not answered
        // twice.
        buffer->clear();
        // The page reaches the browser before the result is set: setting it
        // closes the server, which drops every connection still open.
        auto decideOnceAnswered = [socket, decided](std::optional<QString> code) {
          // Once the socket is closed, disconnected will not fire again; connecting to it then
          // would leave signIn waiting for the time limit.
          if (socket->state() == QAbstractSocket::UnconnectedState) {
            decided->complete(code);
            return;
          }
          QObject::connect(socket, &QTcpSocket::disconnected, socket,
                           [decided, code] { decided->complete(code); });
        };
        if (request.kind == RedirectRequest::Kind::denied) {
          answer(socket, 200, "text/html; charset=utf-8",
                 page("&#10007;", "#F44336", "Authorization denied."));
          decideOnceAnswered(std::nullopt);
        } else if (request.kind == RedirectRequest::Kind::code) {
          answer(socket, 200, "text/html; charset=utf-8",
                 page("&#10003;", "#4CAF50", "You can close this window and return to TolvanVPN."));
          decideOnceAnswered(request.code);
        } else {
          // The result stays undecided, so a browser's side request, such as one for an icon, does
          // not end the sign-in.
          answer(socket, 404, "text/plain", "Not found");
        }
      });
    }
  });
}

async::Task<std::optional<GoogleSignInDesktopResult>> GoogleSignInDesktop::signIn() {
  QTcpServer server;
  auto closeServer = [&server] {
    server.close();
    // Accepted sockets are children of the server, and close() only stops the listening, so they
    // are dropped here.
    for (QTcpSocket* s : server.findChildren<QTcpSocket*>()) s->abort();
  };
  if (!server.listen(QHostAddress::LocalHost, 0)) {
    log("❌", QStringLiteral("Error: ") + server.errorString());
    co_return std::nullopt;
  }
  const QString redirectUri = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
  const QString verifier = generateCodeVerifier();
  const QString state = secureRandom(32);
  QUrl url(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
  QUrlQuery query;
  auto add = [&](const char* key, const QString& value) {
    // Values are encoded beforehand because QUrlQuery leaves a plus sign as it is, and the
    // receiver could read that as a space.
    query.addQueryItem(QString::fromLatin1(key),
                       QString::fromLatin1(QUrl::toPercentEncoding(value)));
  };
  add("client_id", clientId);
  add("redirect_uri", redirectUri);
  add("response_type", QStringLiteral("code"));
  add("scope", scopes.join(QLatin1Char(' ')));
  add("code_challenge", generateCodeChallenge(verifier));
  add("code_challenge_method", QStringLiteral("S256"));
  add("access_type", QStringLiteral("offline"));
  add("state", state);
  url.setQuery(query);

  // Armed before the browser opens: opening waits for the opener, and a
  // quick browser's redirect may come meanwhile.
  auto code = Decision::create();
  waitForAuthCode(server, state, code);
  log("🤖", QStringLiteral("Opening browser for auth..."));
  // An unset openBrowser counts as a browser that did not open.
  const bool opened = openBrowser && co_await openBrowser(url.toString(QUrl::FullyEncoded));
  if (!opened) {
    log("❌", QStringLiteral("Failed to open browser"));
    closeServer();
    co_return std::nullopt;
  }
  // The completer is passed as a parameter, not captured: the lambda object is gone after this
  // statement, while the coroutine keeps its own copy until the wait ends. An earlier result does
  // not cancel the wait, so complete is then called on a completer already decided.
  async::detach([](std::shared_ptr<Decision> done) -> async::Task<> {
    if (wait)
      co_await wait(kRedirectWait);
    else
      co_await QCoro::sleepFor(kRedirectWait);
    done->complete(std::nullopt);
  }(code));
  const std::optional<QString> received = co_await *code;
  closeServer();
  if (!received) {
    log("⚠️", QStringLiteral("No auth code received"));
    co_return std::nullopt;
  }
  log("✅", QStringLiteral("Auth code received"));
  co_return GoogleSignInDesktopResult{*received, redirectUri, verifier};
}

}  // namespace tolvan::services
