#include "app/services/nopay_spki.h"

#include <openssl/sha.h>

namespace tolvan::nopay {

namespace {

struct Element {
  int tag;
  qsizetype start;  // of the content
  qsizetype end;
};

// One DER element at `p`; none when it does not fit the data.
std::optional<Element> readElement(const QByteArray& d, qsizetype p) {
  if (p < 0 || d.size() - p < 2) return std::nullopt;
  const int tag = static_cast<unsigned char>(d[p]);
  if ((tag & 0x1F) == 0x1F) return std::nullopt;  // high tag numbers are not used here
  const int first = static_cast<unsigned char>(d[p + 1]);
  qsizetype at = p + 2;
  quint64 length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    const int count = first & 0x7F;
    if (count < 1 || count > 4 || d.size() - at < count) return std::nullopt;
    for (int i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(d[at++]);
  }
  if (length > quint64(d.size() - at)) return std::nullopt;
  return Element{tag, at, at + qsizetype(length)};
}

}  // namespace

std::optional<QByteArray> NopaySpki::extract(const QByteArray& der) {
  const auto cert = readElement(der, 0);
  if (!cert || cert->tag != 0x30) return std::nullopt;
  const auto tbs = readElement(der, cert->start);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  const qsizetype end = tbs->end;
  qsizetype p = tbs->start;
  if (const auto version = readElement(der, p); version && version->tag == 0xA0) p = version->end;
  for (int i = 0; i < 5; ++i) {  // serial, signature, issuer, validity, subject
    const auto e = readElement(der, p);
    if (!e || e->end > end) return std::nullopt;
    p = e->end;
  }
  const auto spki = readElement(der, p);
  if (!spki || spki->tag != 0x30 || spki->end > end) return std::nullopt;
  return der.mid(p, spki->end - p);
}

std::optional<QString> NopaySpki::sha256Base64(const QByteArray& der) {
  const auto spki = extract(der);
  if (!spki) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki->constData()), size_t(spki->size()), digest);
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toBase64());
}

bool NopaySpki::samePin(const QString& a, const QString& b) {
  auto norm = [](const QString& s) {
    QString t = s.trimmed();
    while (t.endsWith('=')) t.chop(1);
    return t;
  };
  const QString x = norm(a), y = norm(b);
  if (x.size() != y.size()) return false;
  unsigned diff = 0;
  for (qsizetype i = 0; i < x.size(); ++i) diff |= unsigned(x[i].unicode() ^ y[i].unicode());
  return diff == 0;
}

}  // namespace tolvan::nopay
