#pragma once

// Idempotency keys of order creation: one UUID per order body, for 120 s
// from the body's first request. A key that has not got a definite answer
// (unanswered, or an outcome the app cannot tell) is also written to a
// per-owner file, so that the same cart sent again after a crash or a
// restart carries the same key and the server does not order it twice.

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::services {

class CheckoutKeys {
 public:
  static constexpr qint64 kLifetimeMs = 120'000;

  static CheckoutKeys& instance();

  // The key for `body` (its JSON text exactly as sent) of an owner at an
  // account revision: the one made within the last 120 s, else a new one.
  // A new key reaches the owner's file before the caller sends it.
  QString keyFor(const QString& owner, int revision, const std::string& body);
  // A definite failure: the next attempt with this body gets a new key.
  void forget(const QString& owner, int revision, const std::string& body);
  // A created order: the key stays for a repeat in this process, and the
  // file no longer needs it.
  void settle(const QString& owner, int revision, const std::string& body);

  // Where the owners' files live; none keeps keys in memory only.
  static inline std::function<std::optional<QString>()> folder;
  static inline std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
  // Forgets what this process holds in memory (as a restart does), not the files.
  void dropMemoryForTesting() { entries_.clear(); }

 private:
  struct Entry {
    QString owner;
    int revision = 0;
    std::string body;
    qint64 atMs = 0;
    QString key;
  };
  struct Stored {
    std::string body;
    qint64 atMs = 0;
    QString key;
  };
  std::optional<QString> fileOf(const QString& owner) const;
  std::vector<Stored> readStored(const QString& owner, qint64 nowMs) const;
  void writeStored(const QString& owner, const std::vector<Stored>& stored) const;
  void dropStored(const QString& owner, const std::string& body, qint64 nowMs) const;

  std::vector<Entry> entries_;  // in the order they were made
};

}  // namespace tolvan::services
