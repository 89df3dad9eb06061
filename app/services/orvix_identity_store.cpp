/*
 * Keeps one signing key per account or company scope in the secure store and creates it on first
 * load. The public operations on stored keys take a turn in one shared queue, work out the entry's
 * name with nameFor, and reach the store mostly through a helper that retries once. Where a
 * currency test is given, it is asked again after each suspension, and a lost claim ends the
 * operation with a StateError. Stored text becomes an identity only through decode, which derives
 * the public key from the seed.
 */
#include "app/services/orvix_identity_store.h"

#include <QCoroTimer>
#include <QRegularExpression>
#include <QTimer>

#include "app/services/account_request_scope.h"
#include "app/services/my_api.h"
#include "app/utils/serial_queue.h"
#include "common/crypto/crypto.h"
#include "common/crypto/ssh_public_key.h"
#include "common/json/json_decode.h"
#include "platform/ssh/crypto.h"

namespace tolvan::orvix {

using services::FormatError;
using services::StateError;

namespace {

std::shared_ptr<sys::SecureStore>& identityStoreSlot() {
  static std::shared_ptr<sys::SecureStore> store;
  return store;
}

SerialQueue& queue() {
  static SerialQueue q;
  return q;
}

// Lets the event loop run once before the store is touched, so that a newer request can withdraw
// this one; callers therefore check currency again right afterwards.
async::Task<void> identityYield() {
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

// Not Qt's default coarse timer, which may fire 5 % early.
async::Task<void> preciseSleep(std::chrono::milliseconds delay) {
  auto done = async::Completer<>::create();
  QTimer::singleShot(delay, Qt::PreciseTimer, [done] { done->complete(); });
  co_await *done;
}

// Only an explicit false stops the work; a missing test and an answer of none both count as
// current.
bool current(const CurrencyTest& isCurrent) {
  if (!isCurrent) return true;
  const std::optional<bool> answer = isCurrent();
  return !answer || *answer;
}

void requireCurrent(const CurrencyTest& isCurrent) {
  if (!current(isCurrent)) throw StateError("ORVIX identity ownership changed");
}

bool blank(const std::optional<QString>& entry) {
  return !entry || entry->trimmed().isEmpty();
}

bool validOwner(const QString& owner) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
  return re.match(owner).hasMatch();
}

// Runs a storage step, once more after 150 ms when the store fails.
template <typename T>
async::Task<T> retryStorage(std::function<async::Task<T>()> action, CurrencyTest isCurrent) {
  requireCurrent(isCurrent);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action();
      // The storage step has already taken effect when this throws; the check only keeps the
      // caller from going on to its next step.
      requireCurrent(isCurrent);
      co_return;
    } else {
      T value = co_await action();
      requireCurrent(isCurrent);
      co_return value;
    }
  } catch (const sys::SecureStoreError&) {
  }
  // The wait stands outside the handler because C++ does not allow co_await inside a catch block.
  // Errors other than SecureStoreError never get here, and a second storage failure goes to the
  // caller.
  co_await preciseSleep(OrvixIdentityStore::retryDelay);
  requireCurrent(isCurrent);
  if constexpr (std::is_void_v<T>) {
    co_await action();
    requireCurrent(isCurrent);
  } else {
    T value = co_await action();
    requireCurrent(isCurrent);
    co_return value;
  }
}

async::Task<std::optional<QString>> readEntry(QString name, CurrencyTest isCurrent) {
  std::function<async::Task<std::optional<QString>>()> action = [name] {
    return OrvixIdentityStore::secureStore().read(name);
  };
  co_return co_await retryStorage<std::optional<QString>>(std::move(action), std::move(isCurrent));
}

async::Task<void> writeEntry(QString name, QString value, CurrencyTest isCurrent) {
  // Captured by value, since the action may run a second time after the wait.
  std::function<async::Task<void>()> action = [name, value] {
    return OrvixIdentityStore::secureStore().write(name, value);
  };
  co_await retryStorage<void>(std::move(action), std::move(isCurrent));
}

async::Task<void> removeEntry(QString name, CurrencyTest isCurrent) {
  std::function<async::Task<void>()> action = [name] {
    return OrvixIdentityStore::secureStore().remove(name);
  };
  co_await retryStorage<void>(std::move(action), std::move(isCurrent));
}

// Throws FormatError("ORVIX invalid local key") unless the entry holds a key id and a 32-byte
// seed.
OrvixIdentity decode(const QString& entry) {
  const nlohmann::json doc = ::orvix::json::Decode<nlohmann::json>(entry.toStdString());
  OrvixIdentity identity;
  const auto seed = doc.is_object() ? doc.find("seed") : doc.end();
  if (!doc.is_object() || seed == doc.end() || !seed->is_string())
    throw FormatError("ORVIX invalid local key");
  auto bytes = ::orvix::protocol::DecodeBase64Strict(seed->get<std::string>());
  // Valid base64 of another length is refused too, because the copy below fills exactly 32 bytes.
  if (!bytes || bytes.value().size() != 32) {
    if (bytes) std::fill(bytes.value().begin(), bytes.value().end(), 0);
    throw FormatError("ORVIX invalid local key");
  }
  std::copy(bytes.value().begin(), bytes.value().end(), identity.seed.begin());
  std::fill(bytes.value().begin(), bytes.value().end(), 0);
  const auto keyId = doc.find("key_id");
  if (keyId != doc.end() && keyId->is_string())
    identity.keyId = QString::fromStdString(keyId->get<std::string>());
  identity.publicKey = OrvixIdentityStore::publicKeyText(identity.seed);
  return identity;
}

// Used before a legacy entry is copied to an account's name, so that a damaged one is not carried
// over. It requires a text key_id besides a seed that decode accepts.
bool decodable(const std::optional<QString>& entry) {
  if (blank(entry)) return false;
  const nlohmann::json doc = ::orvix::json::Decode<nlohmann::json>(entry->toStdString());
  if (!doc.is_object() || !doc.contains("key_id") || !doc["key_id"].is_string()) return false;
  try {
    OrvixIdentity identity = decode(*entry);
    identity.wipe();
    return true;
  } catch (...) {
    return false;
  }
}

QString freshEntry() {
  const auto keyId = ssh::crypto::randomBytes(16);
  auto seed = ssh::crypto::randomBytes(32);
  // The 16 random bytes become 32 hex digits and the 32-byte seed 44 base64 characters.
  const nlohmann::json entry{{"key_id", ::orvix::protocol::LowerHex(keyId)},
                             {"seed", ::orvix::protocol::EncodeBase64(seed)}};
  std::fill(seed.begin(), seed.end(), 0);
  return QString::fromStdString(entry.dump());
}

}  // namespace

void OrvixIdentity::wipe() {
  seed.fill(0);
}

sys::SecureStore& OrvixIdentityStore::secureStore() {
  auto& slot = identityStoreSlot();
  if (!slot) slot = sys::SecureStore::platformDefault();
  return *slot;
}

void OrvixIdentityStore::setStoreForTesting(std::shared_ptr<sys::SecureStore> store) {
  identityStoreSlot() = std::move(store);
}

QString OrvixIdentityStore::publicKeyText(const std::array<uint8_t, 32>& seed) {
  const auto pub = ssh::crypto::ed25519PublicFromSeed(seed);
  return QString::fromStdString(
      ::orvix::protocol::AuthorizedKey(::orvix::protocol::Ed25519PublicKey(pub)));
}

QString OrvixIdentityStore::nameFor(const QString& owner,
                                    const std::optional<QString>& corporateScope) {
  if (corporateScope) {
    static const QRegularExpression scope(QStringLiteral("^[a-f0-9]{64}$"));
    // Throws rather than falling through, so that a malformed scope cannot resolve to the
    // account's own entry.
    if (!scope.match(*corporateScope).hasMatch())
      throw FormatError("Invalid corporate identity scope");
    return QStringLiteral("tolvan.orvix.corporate.ed25519.v1.") + owner + QLatin1Char('.') +
           *corporateScope;
  }
  // Owner "a1" gives "tolvan.orvix.device.ed25519.v2.a1". An owner outside the pattern, such as "a
  // b", gets the shared legacy name, which readExisting and forget refuse to act on.
  const QString trimmed = owner.trimmed();
  if (validOwner(trimmed)) return QStringLiteral("tolvan.orvix.device.ed25519.v2.") + trimmed;
  return QString::fromLatin1(kLegacyName);
}

async::Task<OrvixIdentity> OrvixIdentityStore::load(QString owner, LoadOptions options) {
  SerialQueue::Turn turn = co_await queue().enter();
  const CurrencyTest isCurrent = options.isCurrent;
  requireCurrent(isCurrent);
  co_await identityYield();
  requireCurrent(isCurrent);
  const QString name = nameFor(owner, options.corporateScope);
  std::optional<QString> entry = co_await readEntry(name, isCurrent);
  requireCurrent(isCurrent);
  const QString legacy = QString::fromLatin1(kLegacyName);
  // The legacy key is adopted only when the account has no entry of its own, so an existing
  // account key is never replaced by it.
  if (options.adoptLegacy && !options.corporateScope && blank(entry) && name != legacy) {
    const std::optional<QString> old = co_await readEntry(legacy, isCurrent);
    requireCurrent(isCurrent);
    if (decodable(old)) {
      co_await writeEntry(name, *old, isCurrent);
      requireCurrent(isCurrent);
      entry = old;
    }
    if (current(isCurrent)) {
      try {
        // Runs after the copy is stored, so a failed write leaves the old entry in place. This
        // removal is not retried, and its failure does not stop the load.
        co_await secureStore().remove(legacy);
      } catch (...) {
      }
    }
  }
  // The new key is stored before it is handed out; if the write fails, the caller gets no
  // identity. An entry that is present but damaged is not replaced: decode throws for it.
  if (blank(entry)) {
    requireCurrent(isCurrent);
    entry = freshEntry();
    co_await writeEntry(name, *entry, isCurrent);
  }
  requireCurrent(isCurrent);
  OrvixIdentity identity = decode(*entry);
  // Tested by hand instead of with requireCurrent, because the decoded seed has to be wiped before
  // the throw.
  if (!current(isCurrent)) {
    identity.wipe();
    throw StateError("ORVIX identity ownership changed");
  }
  co_return identity;
}

async::Task<void> OrvixIdentityStore::rotate(QString owner, QString keyId,
                                             std::optional<QString> corporateScope,
                                             CurrencyTest isCurrent) {
  SerialQueue::Turn turn = co_await queue().enter();
  requireCurrent(isCurrent);
  co_await identityYield();
  requireCurrent(isCurrent);
  const QString name = nameFor(owner, corporateScope);
  const std::optional<QString> entry = co_await readEntry(name, isCurrent);
  requireCurrent(isCurrent);
  if (!blank(entry)) {
    QString stored;
    const nlohmann::json doc = ::orvix::json::Decode<nlohmann::json>(entry->toStdString());
    if (doc.is_object() && doc.contains("key_id") && doc["key_id"].is_string())
      stored = QString::fromStdString(doc["key_id"].get<std::string>());
    // If the caller rejects key "aa" but the store already holds "bb", the key was replaced in the
    // meantime and must stay. An empty id on either side skips this protection, and the entry is
    // deleted.
    if (!keyId.isEmpty() && !stored.isEmpty() && keyId != stored) co_return;
  }
  requireCurrent(isCurrent);
  co_await removeEntry(name, isCurrent);
  requireCurrent(isCurrent);
}

async::Task<std::optional<OrvixIdentity>> OrvixIdentityStore::readExisting(
    QString owner, std::optional<QString> corporateScope) {
  SerialQueue::Turn turn = co_await queue().enter();
  // The pattern's "$" also matches before a final newline, so the comparison with the trimmed text
  // is needed to refuse "a1\n".
  if (!validOwner(owner) || owner != owner.trimmed()) co_return std::nullopt;
  const QString name = nameFor(owner, corporateScope);
  if (name == QLatin1String(kLegacyName)) co_return std::nullopt;
  const std::optional<QString> entry = co_await readEntry(name, {});
  if (blank(entry)) co_return std::nullopt;
  co_return decode(*entry);
}

async::Task<void> OrvixIdentityStore::forget(QString owner) {
  SerialQueue::Turn turn = co_await queue().enter();
  const QString name = nameFor(owner);
  // An owner without a valid name of its own would otherwise delete the shared legacy entry.
  if (name == QLatin1String(kLegacyName)) co_return;
  co_await removeEntry(name, {});
}

}  // namespace tolvan::orvix
