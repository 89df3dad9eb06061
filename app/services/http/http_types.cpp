/*
 * Implements the header list, the cancel token, the error text and the helpers that copy requests,
 * extend URLs and quote bodies. Header names compare without regard to case, but keep the spelling
 * they were given. HttpError composes its whole text once, from the kind, the message and
 * whichever cause the variant holds.
 */
#include "app/services/http/http_types.h"

#include <algorithm>

namespace tolvan::http {

void Headers::set(const QString& name, const QString& value) {
  // Removing first and appending after moves a replaced header to the end of the list.
  remove(name);
  entries_.append({name, value});
}

void Headers::add(const QString& name, const QString& value) {
  entries_.append({name, value});
}

void Headers::remove(const QString& name) {
  entries_.removeIf([&](const auto& e) { return e.first.compare(name, Qt::CaseInsensitive) == 0; });
}

std::optional<QString> Headers::value(const QString& name) const {
  for (const auto& [n, v] : entries_) {
    if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return std::nullopt;
}

QList<QString> Headers::values(const QString& name) const {
  QList<QString> out;
  for (const auto& [n, v] : entries_) {
    if (n.compare(name, Qt::CaseInsensitive) == 0) out.append(v);
  }
  return out;
}

int Headers::count(const QString& name) const {
  return values(name).size();
}

void Headers::merge(const Headers& other) {
  QList<QString> replaced;
  for (const auto& [n, v] : other.entries_) {
    // Old values go only when a name is first met in other; removing at each entry would lose all
    // but the last of a repeated name. A:1, B:2 merged with a:3, A:4 gives B:2, a:3, A:4.
    if (!replaced.contains(n.toLower())) {
      remove(n);
      replaced.append(n.toLower());
    }
    entries_.append({n, v});
  }
}

void CancelToken::cancel(const QString& reason) {
  // The first call wins: later ones neither change the reason nor signal again. State is set
  // before the signal, so a directly connected slot already sees isCancelled() and the reason.
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = reason;
  Q_EMIT cancelled();
}

bool Extras::flag(const std::string& key) const {
  // The pointer form of any_cast gives null for another type instead of throwing, so a stored int
  // 1 reads as false.
  const bool* v = get<bool>(key);
  return v && *v;
}

const char* errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connectionTimeout:
      return "connectionTimeout";
    case ErrorKind::sendTimeout:
      return "sendTimeout";
    case ErrorKind::receiveTimeout:
      return "receiveTimeout";
    case ErrorKind::badCertificate:
      return "badCertificate";
    case ErrorKind::badResponse:
      return "badResponse";
    case ErrorKind::cancel:
      return "cancel";
    case ErrorKind::connectionError:
      return "connectionError";
    case ErrorKind::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

HttpError::HttpError(ErrorKind kind, QString message, RequestPtr request, Cause cause,
                     std::optional<Response> response)
    : kind_(kind),
      message_(std::move(message)),
      request_(std::move(request)),
      cause_(std::move(cause)),
      response_(std::move(response)) {
  // Built here because what() is noexcept and returns a pointer into this string. The parameters
  // have been moved from, so only members are read. A SocketCause "refused" with errno 111 appends
  // " (SocketException: refused, errno = 111)".
  what_ = std::string("HttpError [") + errorKindName(kind_) + "]: " + message_.toStdString();
  if (const auto* s = std::get_if<SocketCause>(&cause_)) {
    what_ += " (SocketException: " + s->message.toStdString();
    if (s->osError) what_ += ", errno = " + std::to_string(*s->osError);
    what_ += ")";
  } else if (const auto* t = std::get_if<TlsHandshakeCause>(&cause_)) {
    what_ += " (HandshakeException: " + t->message.toStdString() + ")";
  } else if (const auto* t2 = std::get_if<TlsCause>(&cause_)) {
    what_ += " (TlsException: " + t2->message.toStdString() + ")";
  } else if (const auto* h = std::get_if<HttpProtocolCause>(&cause_)) {
    what_ += " (HttpException: " + h->message.toStdString() + ")";
  }
}

QString bodyPrefix(const Json& body) {
  // A dump never fails: bytes that are no UTF-8 become U+FFFD.
  const std::string text = body.is_string()
                               ? body.get<std::string>()
                               : body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Enough bytes for kBodyPrefixChars whole characters, whatever their width.
  const size_t window = 4 * size_t(kBodyPrefixChars) + 4;
  // The window is 804 bytes. It may split the last character, but that damage lies beyond the part
  // kept when the text is cut.
  const QString head = QString::fromUtf8(text.data(), qsizetype(std::min(text.size(), window)));
  if (text.size() <= window && head.size() <= kBodyPrefixChars) return head;
  QString prefix = head.left(kBodyPrefixChars);
  // The limit counts UTF-16 units, so the cut can halve a surrogate pair. "a" and 300 emoji: 200
  // units end in half an emoji, which is dropped, leaving 199 and the mark.
  if (prefix.back().isHighSurrogate()) prefix.chop(1);
  return prefix + QChar(0x2026);
}

RequestPtr copyOptions(const RequestOptions& options) {
  // Headers, data and extras become independent, but cancelToken still points to the same token,
  // so one cancel covers both requests.
  return std::make_shared<RequestOptions>(options);
}

QUrl withQueryParameters(QUrl url, const std::map<QString, QString>& parameters) {
  if (parameters.empty()) return url;
  // QUrlQuery leaves "+" as it is, which servers read as a space.
  QString query = url.query(QUrl::FullyEncoded);
  for (const auto& [name, value] : parameters) {
    if (!query.isEmpty()) query += QLatin1Char('&');
    query += QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=') +
             QString::fromLatin1(QUrl::toPercentEncoding(value));
  }
  // Tolerant mode keeps the escapes made above, where decoded mode would encode their "%" again.
  // "x=1" with q = "a+b" becomes "x=1&q=a%2Bb".
  url.setQuery(query, QUrl::TolerantMode);
  return url;
}

}  // namespace tolvan::http
