#pragma once

// The device's Ed25519 key for the own tunnel protocol, one per account (and
// one per company identity scope), kept in the secure store as
// {"key_id", "seed"}. Every operation runs behind the previous one, so that
// read-modify-write sequences never interleave, and checks the caller's
// currency test before and after each storage step.

#include <QByteArray>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "platform/async/task.h"
#include "platform/sys/secure_store.h"

namespace tolvan::orvix {

// Handed out by value; the holder wipes the seed as soon as it is done.
struct OrvixIdentity {
  QString keyId;
  QString publicKey;  // "ssh-ed25519 " + base64 of the SSH wire form
  std::array<uint8_t, 32> seed{};

  void wipe();
};

// Null, or an answer of true, means the caller still owns the work.
using CurrencyTest = std::function<std::optional<bool>()>;

class OrvixIdentityStore {
 public:
  static constexpr const char* kLegacyName = "tolvan.orvix.device.ed25519.v1";

  struct LoadOptions {
    bool adoptLegacy = true;
    std::optional<QString> corporateScope;
    CurrencyTest isCurrent;
  };
  // The stored identity, made and stored when there is none.
  static async::Task<OrvixIdentity> load(QString owner, LoadOptions options);
  static async::Task<OrvixIdentity> load(QString owner) { return load(std::move(owner), {}); }
  // Deletes the entry while it still holds `keyId` (an empty key id deletes any entry).
  static async::Task<void> rotate(QString owner, QString keyId,
                                  std::optional<QString> corporateScope = std::nullopt,
                                  CurrencyTest isCurrent = {});
  static async::Task<std::optional<OrvixIdentity>> readExisting(
      QString owner, std::optional<QString> corporateScope);
  // The owner's per-account entry (sign-out, account deletion).
  static async::Task<void> forget(QString owner);
  // Throws FormatError("Invalid corporate identity scope") for a scope not of 64 lower-case hex.
  static QString nameFor(const QString& owner,
                         const std::optional<QString>& corporateScope = std::nullopt);

  // The key text of a seed: "ssh-ed25519 " + base64(SSH wire form of the public key).
  static QString publicKeyText(const std::array<uint8_t, 32>& seed);

  static void setStoreForTesting(std::shared_ptr<sys::SecureStore> store);
  // The wait before the one retry of a failed storage step.
  static inline std::chrono::milliseconds retryDelay{150};
  // The secure store the identities live in (the platform's, unless a test set one).
  static sys::SecureStore& secureStore();
};

}  // namespace tolvan::orvix
