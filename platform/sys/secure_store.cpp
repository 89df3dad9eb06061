/*
 * Keeps secrets as one JSON object in a private file, picks the default store, and offers an
 * in-memory store with switchable failures. The file store holds no values between calls: each
 * read, write or remove loads the whole file, and changes go back through save as a complete
 * replacement.
 */
#include "platform/sys/secure_store.h"

#include "platform/sys/fallback_secure_store.h"
#include "platform/sys/keychain_secure_store.h"
#include "platform/sys/private_file.h"

#include <QFile>
#include <QStandardPaths>
#include <nlohmann/json.hpp>
#include "common/json/json_decode.h"

namespace tolvan::sys {

std::shared_ptr<SecureStore> SecureStore::platformDefault() {
  using namespace std::chrono_literals;
  // Built on the first call and shared by later ones, so callers in the process work on one store
  // object.
  static const auto store = [] {
    auto keychain = std::make_shared<KeychainSecureStore>(QStringLiteral("Tolvan VPN"));
    auto file = std::make_shared<FileSecureStore>(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
        QStringLiteral("/secure"));
    // The lambda holds its own reference to the keychain, so the check can run later, after this
    // function has returned.
    return std::make_shared<FallbackSecureStore>(
        keychain, [keychain] { return keychain->answers(3s); }, file);
  }();
  return store;
}

FileSecureStore::FileSecureStore(QString folder) : folder_(std::move(folder)) {}

QString FileSecureStore::path() const {
  return folder_ + QStringLiteral("/secure_store.json");
}

std::map<QString, QString> FileSecureStore::load() const {
  QFile f(path());
  // A missing file is an empty store, but an unreadable one throws: taken for empty, the next
  // write would replace the other secrets with its single key.
  if (!f.exists()) return {};
  if (!f.open(QIODevice::ReadOnly)) throw SecureStoreError("cannot read the secure store");
  const QByteArray bytes = f.readAll();
  // nlohmann refuses text that is not valid UTF-8 (a lone surrogate escape
  // included): a damaged value is an error, never a changed secret.
  const auto doc = ::orvix::json::DecodeBytes<nlohmann::json>(bytes);
  if (doc.is_discarded() || !doc.is_object()) throw SecureStoreError("secure store is damaged");
  std::map<QString, QString> out;
  // Values that are not strings are left out of the map.
  for (const auto& [key, value] : doc.items())
    if (value.is_string())
      out[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
  return out;
}

void FileSecureStore::save(const std::map<QString, QString>& values) const {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : values) o[k.toStdString()] = v.toStdString();
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8. That happens before the file is touched, so the
    // old contents stay.
    text = o.dump();
  } catch (const nlohmann::json::exception&) {
    throw SecureStoreError("a secure store value is not valid text");
  }
  if (!writePrivateFile(path(), QByteArray::fromStdString(text)))
    throw SecureStoreError("cannot write the secure store");
}

async::Task<std::optional<QString>> FileSecureStore::read(const QString& key) {
  const auto values = load();
  auto it = values.find(key);
  co_return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
}

async::Task<void> FileSecureStore::write(const QString& key, const QString& value) {
  auto values = load();
  values[key] = value;
  save(values);
  co_return;
}

async::Task<void> FileSecureStore::remove(const QString& key) {
  auto values = load();
  // Removing an absent key writes nothing.
  if (values.erase(key)) save(values);
  co_return;
}

async::Task<std::optional<QString>> MemorySecureStore::read(const QString& key) {
  if (failReads) throw SecureStoreError("read refused");
  auto it = values.find(key);
  co_return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
}

async::Task<void> MemorySecureStore::write(const QString& key, const QString& value) {
  // Counts attempts: refused and dropped writes are included.
  ++writes;
  if (failWrites) throw SecureStoreError("write refused");
  if (!dropWrites) values[key] = value;
  co_return;
}

async::Task<void> MemorySecureStore::remove(const QString& key) {
  // failWrites covers removal too, and the value then stays.
  if (failWrites) throw SecureStoreError("delete refused");
  values.erase(key);
  co_return;
}

}  // namespace tolvan::sys
