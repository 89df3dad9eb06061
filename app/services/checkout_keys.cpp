/*
 * Gives each checkout body of an owner a UUID key and returns the same key when that body comes
 * again within its lifetime. Keys live in memory, bound to an account revision, and in one JSON
 * file per owner, which outlives the process. keyFor tries memory, then the file, and only then
 * makes a key and stores it in both. If the file cannot be read or written, keys still work from
 * memory.
 */
#include "app/services/checkout_keys.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/sys/private_file.h"

namespace tolvan::services {

namespace {

using Json = nlohmann::json;

bool expired(qint64 atMs, qint64 nowMs) {
  // An entry exactly kLifetimeMs old is still valid, and one dated in the future never counts as
  // expired.
  return nowMs - atMs > CheckoutKeys::kLifetimeMs;
}

std::optional<QString> defaultFolder() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) return std::nullopt;
  return base + QStringLiteral("/checkout_keys");
}

}  // namespace

CheckoutKeys& CheckoutKeys::instance() {
  static CheckoutKeys keys;
  return keys;
}

std::optional<QString> CheckoutKeys::fileOf(const QString& owner) const {
  const std::optional<QString> dir = folder ? folder() : defaultFolder();
  if (!dir || dir->isEmpty()) return std::nullopt;
  // The owner id is the server's: a digest keeps it out of the path's grammar.
  const QByteArray digest =
      QCryptographicHash::hash(owner.toUtf8(), QCryptographicHash::Sha256).toHex();
  return *dir + QLatin1Char('/') + QString::fromLatin1(digest) + QStringLiteral(".json");
}

std::vector<CheckoutKeys::Stored> CheckoutKeys::readStored(const QString& owner,
                                                           qint64 nowMs) const {
  std::vector<Stored> out;
  const auto path = fileOf(owner);
  if (!path) return out;
  QFile file(*path);
  if (!file.open(QIODevice::ReadOnly)) return out;
  // Parsing without exceptions turns damaged text into a discarded value, which is no array and so
  // reads as no keys.
  const Json list = Json::parse(file.readAll().toStdString(), nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    const auto body = e.find("body");
    const auto key = e.find("key");
    const auto at = e.find("at_ms");
    if (body == e.end() || key == e.end() || at == e.end() || !body->is_string() ||
        !key->is_string() || !at->is_number_integer())
      continue;
    const QString text = QString::fromStdString(key->get<std::string>());
    // Unusable and expired entries are skipped one by one; they leave the file at the next write,
    // which holds only what was read here.
    if (QUuid::fromString(text).isNull() || expired(at->get<qint64>(), nowMs)) continue;
    out.push_back({body->get<std::string>(), at->get<qint64>(), text});
  }
  return out;
}

void CheckoutKeys::writeStored(const QString& owner, const std::vector<Stored>& stored) const {
  const auto path = fileOf(owner);
  if (!path) return;
  if (stored.empty()) {
    QFile::remove(*path);
    return;
  }
  Json list = Json::array();
  for (const auto& s : stored)
    list.push_back({{"body", s.body}, {"key", s.key.toStdString()}, {"at_ms", s.atMs}});
  if (!sys::writePrivateFile(*path, QByteArray::fromStdString(list.dump())))
    qDebug().noquote() << QStringLiteral("[API] checkout keys could not be stored");
}

void CheckoutKeys::dropStored(const QString& owner, const std::string& body, qint64 nowMs) const {
  std::vector<Stored> stored = readStored(owner, nowMs);
  const auto before = stored.size();
  std::erase_if(stored, [&](const Stored& s) { return s.body == body; });
  // Rewritten only when the body was found, so a call for an unknown body costs no write.
  if (stored.size() != before) writeStored(owner, stored);
}

QString CheckoutKeys::keyFor(const QString& owner, int revision, const std::string& body) {
  const qint64 nowMs = clock().toMSecsSinceEpoch();
  std::erase_if(entries_, [&](const Entry& e) { return expired(e.atMs, nowMs); });
  // The revision must match in memory but is not kept in the file, so after a change from revision
  // 3 to 4 the key is found again through the file.
  for (const auto& e : entries_)
    if (e.revision == revision && e.owner == owner && e.body == body) return e.key;
  // Another process of this owner (this one before a restart) may have sent the body already.
  std::vector<Stored> stored = readStored(owner, nowMs);
  for (const auto& s : stored) {
    if (s.body != body) continue;
    // Keeps the stored time, so reuse does not extend the key's lifetime.
    entries_.push_back({owner, revision, body, s.atMs, s.key});
    return s.key;
  }
  const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
  entries_.push_back({owner, revision, body, nowMs, key});
  // Added to the entries just read, so the write keeps the keys of the owner's other bodies.
  stored.push_back({body, nowMs, key});
  writeStored(owner, stored);
  return key;
}

void CheckoutKeys::forget(const QString& owner, int revision, const std::string& body) {
  std::erase_if(entries_, [&](const Entry& e) {
    return e.revision == revision && e.owner == owner && e.body == body;
  });
  // The file entry goes whatever the revision; otherwise the next keyFor would bring the forgotten
  // key back.
  dropStored(owner, body, clock().toMSecsSinceEpoch());
}

// The memory entry stays, so this process keeps returning the key for that revision until it
// expires or is forgotten, while a restarted one makes a new key.
void CheckoutKeys::settle(const QString& owner, int revision, const std::string& body) {
  (void)revision;
  dropStored(owner, body, clock().toMSecsSinceEpoch());
}

}  // namespace tolvan::services
