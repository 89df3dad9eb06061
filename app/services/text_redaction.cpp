// The redaction of free text (ConnectionEvents::scrub), kept beside the API
// client's diagnostics, which scrub every text they record.

#include <QRegularExpression>

#include "app/services/connection_events.h"

namespace tolvan::app {

namespace {

bool isKeyLike(QStringView run) {
  bool digit = false;
  bool letter = false;
  for (QChar c : run) {
    digit = digit || (c >= u'0' && c <= u'9');
    letter = letter || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  }
  return digit && letter;
}

QString replaceEach(const QString& text, const QRegularExpression& pattern,
                    const std::function<QString(const QRegularExpressionMatch&)>& with) {
  QString out;
  qsizetype at = 0;
  auto it = pattern.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    out += QStringView(text).mid(at, m.capturedStart() - at);
    out += with(m);
    at = m.capturedEnd();
  }
  out += QStringView(text).mid(at);
  return out;
}

}  // namespace

QString ConnectionEvents::scrub(const QString& input) {
  // A private key block, also one cut off before its end line.
  static const QRegularExpression pem(
      QStringLiteral("-----BEGIN ((?:[A-Z0-9]+ )*PRIVATE KEY|OpenVPN Static key V1)-----"
                     "(?:[\\s\\S]*?-----END \\1-----|[\\s\\S]*\\z)"));
  // A JSON Web Token anywhere: its header always starts with the Base64 of '{"'.
  static const QRegularExpression jwt(
      QStringLiteral("\\beyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]{4,}(?:\\.[A-Za-z0-9_-]*)?"));
  static const QRegularExpression email(QStringLiteral("[\\w.+\\-]+@[\\w\\-]+\\.[\\w.\\-]+"));
  static const QRegularExpression bearer(QStringLiteral("(?i)\\b(bearer)\\s+\\S+"));
  static const QRegularExpression keyValue(
      QStringLiteral("(?i)\\b(token|key|password|secret)\\s*[=:]\\s*\\S+"));
  // Prefixed and quoted names: access_token=, "api_key": "…", \"token\":\"…\", cookie values.
  static const QRegularExpression named(
      QStringLiteral("(?i)\\b([a-z_]*(?:key|token|password|secret)[a-z_]*)((?:\\\\?[\"'])?\\s*[=:]"
                     "\\s*)((?:\\\\?[\"'])?)[^\\s\"'\\\\&;,]+"));
  static const QRegularExpression longRun(QStringLiteral("[A-Za-z0-9+/=_\\-]{24,}"));

  QString s = input;
  s.replace(pem, QStringLiteral("-----BEGIN \\1-----<redacted>-----END \\1-----"));
  s.replace(jwt, QStringLiteral("<jwt>"));
  s.replace(email, QStringLiteral("<email>"));
  s = replaceEach(s, bearer, [](const QRegularExpressionMatch& m) {
    return m.captured(1) + QStringLiteral(" <redacted>");
  });
  s = replaceEach(s, keyValue, [](const QRegularExpressionMatch& m) {
    return m.captured(1) + QStringLiteral("=<redacted>");
  });
  s.replace(named, QStringLiteral("\\1\\2\\3<redacted>"));
  s = replaceEach(s, longRun, [](const QRegularExpressionMatch& m) {
    return isKeyLike(m.capturedView()) ? QStringLiteral("<redacted>") : m.captured();
  });
  return s;
}

}  // namespace tolvan::app
