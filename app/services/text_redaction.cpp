// The redaction of free text (ConnectionEvents::scrub), kept beside the API
// client's diagnostics, which scrub every text they record.

#include <QRegularExpression>

#include "app/services/connection_events.h"

namespace tolvan::app {

namespace {

// Asks for both an ASCII digit and an ASCII letter, so a long plain word or a long number does not
// pass for a key.
bool isKeyLike(QStringView run) {
  bool digit = false;
  bool letter = false;
  for (QChar c : run) {
    digit = digit || (c >= u'0' && c <= u'9');
    letter = letter || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  }
  return digit && letter;
}

// Match positions refer to text, which stays unchanged while out is built. The result of with()
// goes in literally, without expanding \1.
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

const QRegularExpression& longRun() {
  static const QRegularExpression re(QStringLiteral("[A-Za-z0-9+/=_\\-]{24,}"));
  return re;
}

const QRegularExpression& stamp() {
  static const QRegularExpression re(QStringLiteral("^(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) "));
  return re;
}

// Rejects a line for a telling word anywhere in it, or for a long run that isKeyLike accepts. The
// word key counts only on its own before = or :, so "key: x" is caught and "keyboard" is not.
bool looksSecret(const QString& line) {
  static const QRegularExpression words(
      QStringLiteral("private|secret|passw|token|bearer|cookie|authoriz|seed|-----begin|://|"
                     "\\bkey\\s*[=:]"),
      QRegularExpression::CaseInsensitiveOption);
  if (words.match(line).hasMatch()) return true;
  auto it = longRun().globalMatch(line);
  while (it.hasNext())
    if (isKeyLike(it.next().capturedView())) return true;
  return false;
}

}  // namespace

bool ConnectionEvents::journalLineLooksSecret(const QString& line) {
  return looksSecret(line);
}

// Trims first, so the limit of n UTF-16 units is not spent on outer spaces. Blank text gives an
// empty string, not none.
std::optional<QString> ConnectionEvents::cap(const std::optional<QString>& text, int n) {
  if (!text) return std::nullopt;
  QString t = text->trimmed();
  if (t.size() > n) t.truncate(n);
  return t;
}

std::optional<QDateTime> ConnectionEvents::lineTime(const QString& line, const QDateTime& now) {
  const auto m = stamp().match(line);
  if (!m.hasMatch()) return std::nullopt;
  const QTime time(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(5).toInt());
  const int month = m.captured(1).toInt();
  const int day = m.captured(2).toInt();
  QDateTime at(QDate(now.date().year(), month, day), time, now.timeSpec());
  // The stamp has no year. Read on 1 January 2025, "12-31 23:59:50 " first becomes December 2025,
  // more than a day ahead, so it moves to 2024. A stamp up to a day ahead keeps the current year.
  if (at.isValid() && at.secsTo(now) < -86400)
    at = QDateTime(QDate(now.date().year() - 1, month, day), time, now.timeSpec());
  if (!at.isValid()) return std::nullopt;
  return at;
}

QString ConnectionEvents::journalExcerpt(const std::vector<QString>& lines,
                                         const std::optional<QDateTime>& since, int maxChars) {
  const QDateTime at = now();
  std::vector<QString> kept;
  bool stamped = false;
  for (const QString& raw : lines) {
    QString line = raw.trimmed();
    // Checked on the whole line, since the cut to 400 below could shorten a secret until it is no
    // longer recognised.
    if (line.isEmpty() || looksSecret(line)) continue;
    if (line.size() > 400) line.truncate(400);
    stamped = stamped || stamp().match(line).hasMatch();
    kept.push_back(std::move(line));
  }
  std::vector<QString> selected;
  // Without a start time, or with no stamped line to compare with it, the last 30 lines stand in.
  // Otherwise a line without a stamp is left out, as it cannot be placed in time.
  if (!since || !stamped) {
    const size_t from = kept.size() > 30 ? kept.size() - 30 : 0;
    selected.assign(kept.begin() + qsizetype(from), kept.end());
  } else {
    // Stamps hold whole seconds, so an event at 12:00:10.4 stamped 12:00:10 would fall before a
    // since of 12:00:10.3 without this slack.
    const QDateTime from = since->addSecs(-2);
    for (const QString& line : kept) {
      const auto t = lineTime(line, at);
      if (t && *t >= from) selected.push_back(line);
    }
  }
  // Goes from the newest line back and stops at the first that does not fit, so the excerpt has no
  // gaps. With lines of 10, 20 and 30 characters and maxChars 55, the last two go in: 30 + 20 + 1
  // for the line break is 51, and 11 more would make 62.
  qsizetype count = 0;
  size_t first = selected.size();
  while (first > 0) {
    const qsizetype cost = selected[first - 1].size() + (first < selected.size() ? 1 : 0);
    if (count + cost > maxChars) break;
    count += cost;
    --first;
  }
  QStringList taken;
  for (size_t i = first; i < selected.size(); ++i) taken << selected[i];
  return taken.join(QLatin1Char('\n'));
}

// The newest line matching either form wins: "stopping: idle, memory 40 MB" gives "idle", while a
// revoked or carrier down line is returned without its stamp, up to 160 characters.
std::optional<QString> ConnectionEvents::stopReason(const std::vector<QString>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (looksSecret(*it)) continue;
    QString line = *it;
    line.remove(stamp());
    line = line.trimmed();
    const qsizetype at = line.indexOf(QLatin1String("stopping: "));
    if (at >= 0) {
      QString reason = line.mid(at + 10);
      const qsizetype memory = reason.indexOf(QLatin1String(", memory "));
      if (memory >= 0) reason.truncate(memory);
      return cap(reason, 160);
    }
    if (line.contains(QLatin1String("revoked")) || line.contains(QLatin1String("carrier down")))
      return cap(line, 160);
  }
  return std::nullopt;
}

std::optional<QString> ConnectionEvents::carrierCause(const std::vector<QString>& lines,
                                                      const std::optional<QDateTime>& since) {
  // Going through journalExcerpt applies its secret filter and time selection here too.
  const QString excerpt = journalExcerpt(lines, since, 1048576);
  if (excerpt.isEmpty()) return std::nullopt;
  const QStringList all = excerpt.split(QLatin1Char('\n'));
  static const QLatin1String phrase("carrier down, cause ");
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const qsizetype at = it->indexOf(phrase);
    if (at < 0) continue;
    // "carrier down, cause timeout, first cause dns" gives "timeout".
    QString cause = it->mid(at + phrase.size());
    const qsizetype first = cause.indexOf(QLatin1String(", first cause"));
    if (first >= 0) cause.truncate(first);
    return cause;
  }
  return std::nullopt;
}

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
  // Same pattern as the helper of this name, which it hides inside scrub; the two need to change
  // together to stay alike.
  static const QRegularExpression longRun(QStringLiteral("[A-Za-z0-9+/=_\\-]{24,}"));

  QString s = input;
  s.replace(pem, QStringLiteral("-----BEGIN \\1-----<redacted>-----END \\1-----"));
  s.replace(jwt, QStringLiteral("<jwt>"));
  s.replace(email, QStringLiteral("<email>"));
  s = replaceEach(s, bearer, [](const QRegularExpressionMatch& m) {
    return m.captured(1) + QStringLiteral(" <redacted>");
  });
  // \b does not match after an underscore, so access_token= gets past this pass and is left to the
  // named pattern.
  s = replaceEach(s, keyValue, [](const QRegularExpressionMatch& m) {
    return m.captured(1) + QStringLiteral("=<redacted>");
  });
  // Keeps the separator and the opening quote: in "token":"abc" only abc is replaced. A value the
  // passes above already replaced matches again and comes out the same.
  s.replace(named, QStringLiteral("\\1\\2\\3<redacted>"));
  s = replaceEach(s, longRun, [](const QRegularExpressionMatch& m) {
    // A long run without digits, such as /usr/share/applications/list, stays readable.
    return isKeyLike(m.capturedView()) ? QStringLiteral("<redacted>") : m.captured();
  });
  return s;
}

}  // namespace tolvan::app
