#pragma once

// Secure key-value storage. Reads tell an absent key (nullopt) from a
// failure (SecureStoreError). KeychainSecureStore is the desktop's Secret
// Service. FileSecureStore keeps the values in a 0600
// file inside a 0700 folder, written atomically; MemorySecureStore is for
// tests and can be told to fail or to drop writes.

#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/async/task.h"

namespace tolvan::sys {

class SecureStoreError : public std::runtime_error {
 public:
  explicit SecureStoreError(const std::string& what) : std::runtime_error(what) {}
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  virtual async::Task<std::optional<QString>> read(const QString& key) = 0;
  virtual async::Task<void> write(const QString& key, const QString& value) = 0;
  virtual async::Task<void> remove(const QString& key) = 0;

  // The store of this user: the Secret Service where one answers, else the
  // file store in the app's private data folder (FallbackSecureStore).
  static std::shared_ptr<SecureStore> platformDefault();
};

class FileSecureStore : public SecureStore {
 public:
  explicit FileSecureStore(QString folder);
  async::Task<std::optional<QString>> read(const QString& key) override;
  async::Task<void> write(const QString& key, const QString& value) override;
  async::Task<void> remove(const QString& key) override;
  QString path() const;

 private:
  std::map<QString, QString> load() const;
  void save(const std::map<QString, QString>& values) const;
  QString folder_;
};

class MemorySecureStore : public SecureStore {
 public:
  async::Task<std::optional<QString>> read(const QString& key) override;
  async::Task<void> write(const QString& key, const QString& value) override;
  async::Task<void> remove(const QString& key) override;

  std::map<QString, QString> values;
  bool failReads = false;
  bool failWrites = false;
  bool dropWrites = false;  // writes report success but keep nothing
  int writes = 0;
};

}  // namespace tolvan::sys
