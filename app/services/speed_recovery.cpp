/*
 * Each public call waits for its turn, then runs its InTurn half while TurnEnd holds the queue. A
 * reservation settles whatever record the store still holds, writes and reads back its own, and
 * only then sends the request. A release sends its request first and removes the record once the
 * receipt is valid. known_ describes the lease granted to this object and is lost with it, while
 * the stored record remains, so a release compares the two. The owner is checked again after
 * waits, because the account can change while a coroutine is suspended.
 */
#include "app/services/speed_recovery.h"

#include <QCryptographicHash>
#include <algorithm>

#include "common/json/json_decode.h"

namespace tolvan::services {

using Json = SpeedRecoveryJournal::Json;

// An owner with no guard set fails just like one whose guard returns false, so a default-built
// owner cannot pass.
void SpeedRecoveryOwner::requireCurrent() const {
  if (!guard || !guard()) throw SpeedRecoveryFailure(QStringLiteral("account_changed"));
}

namespace {

SpeedRecoveryFailure failure(const char* code) { return SpeedRecoveryFailure(QLatin1String(code)); }

// The length counts digits, so 32 means 16 bytes and 64 means 32 bytes. Upper-case digits fail
// because the proof hashes the text itself: "AB" and "ab" are the same byte but give different
// proofs.
bool lowerHex(const Json& v, size_t length) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != length) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool regionCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A measurement region ("^[a-z][a-z0-9-]{1,24}$"), or the lower-case host
// name that the best-location test leases under: a package's location is the
// host it measured. Neither form holds a line feed, so the proof stays
// unambiguous.
bool validRegion(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The size test comes first, so s[0] is read only from a string that has at least two
  // characters.
  if (s.size() < 2 || s.size() > 253 || s[0] < 'a' || s[0] > 'z') return false;
  if (s.find('.') == std::string::npos) {
    if (s.size() > 25) return false;
    for (const char c : s)
      if (!regionCharacter(c)) return false;
    return true;
  }
  size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: for "ab." the first label ends
  // at 2, start becomes 3, and the second pass finds a label of length 0 and fails. For "a.b"
  // start ends at 4, past the size of 3, and the loop stops.
  while (start <= s.size()) {
    const size_t dot = std::min(s.find('.', start), s.size());
    const size_t length = dot - start;
    // The zero-length test must stay first, as s[start] and s[dot - 1] name characters of the
    // label only when it has one.
    if (length == 0 || length > 63 || s[start] == '-' || s[dot - 1] == '-') return false;
    for (size_t i = start; i < dot; ++i)
      if (!regionCharacter(s[i])) return false;
    start = dot + 1;
  }
  return true;
}

// A missing member, or an object that is not one, gives a shared null value instead of an
// exception, so callers can test the type directly. Otherwise the reference points into the object
// and is valid only as long as that object lives.
const Json& at(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// Missing and non-string members both read as "", so a comparison of two results means something
// only after the records have been validated.
std::string text(const Json& object, const char* key) {
  const Json& v = at(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool validRecord(const Json& r) {
  if (!r.is_object() || !at(r, "v").is_number_integer() || at(r, "v").get<std::int64_t>() != 1)
    return false;
  if (!at(r, "owner_binding").is_string() || !lowerHex(at(r, "device_id"), 32) ||
      !validRegion(at(r, "region")) || !lowerHex(at(r, "recovery_key"), 64) ||
      !lowerHex(at(r, "recovery_id"), 64))
    return false;
  const Json& deadline = at(r, "recovery_not_after");
  if (!deadline.is_number_integer() || deadline.get<std::int64_t>() <= 0) return false;
  // The proof is computed again from the stored members, so a changed device, region, deadline or
  // key makes the record invalid. The owner binding is not part of the hash; recoverPending_ and
  // releaseInTurn compare it themselves.
  return text(r, "recovery_id") ==
         SpeedRecoveryJournal::proofId(text(r, "device_id"), text(r, "region"),
                                       deadline.get<std::int64_t>(), text(r, "recovery_key"));
}

// The version and the owner binding stay on the device: the request body carries just the five
// members named here.
Json wire(const Json& record) {
  Json body = Json::object();
  for (const char* key :
       {"device_id", "region", "recovery_id", "recovery_key", "recovery_not_after"})
    body[key] = at(record, key);
  return body;
}

// Ends the turn on every way out.
struct TurnEnd {
  std::shared_ptr<async::Completer<>> done;
  // Runs when an exception leaves the coroutine too; without it the next caller in the queue would
  // wait forever.
  ~TurnEnd() { done->complete(); }
};

}  // namespace

std::string SpeedRecoveryJournal::proofId(const std::string& deviceId, const std::string& region,
                                          qint64 deadline, const std::string& key) {
  // The line feeds keep neighbouring members apart: without them region "us1" with deadline 2 and
  // region "us" with deadline 12 would both hash as "us12".
  const std::string input = std::string(kDomainTag) + "\n" + deviceId + "\n" + region + "\n" +
                            std::to_string(deadline) + "\n" + key;
  return QCryptographicHash::hash(QByteArray::fromStdString(input), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// Accepts only the JSON value true; a missing member, 1 or "true" is no receipt.
bool SpeedRecoveryJournal::validReceipt(const Json& reply) {
  const Json& released = at(reply, "released");
  return released.is_boolean() && released.get<bool>();
}

async::Task<std::shared_ptr<async::Completer<>>> SpeedRecoveryJournal::takeTurn() {
  auto previous = tail_;
  auto mine = async::Completer<>::create();
  // The tail is replaced before the wait, so callers form a chain: with A running, B waits for A
  // and C waits for B, not for A as well.
  tail_ = mine;
  if (previous) co_await *previous;
  co_return mine;
}

// Returns nothing for an empty store and a validated record otherwise; a failed read or an invalid
// record throws.
async::Task<std::optional<Json>> SpeedRecoveryJournal::pending_() {
  std::optional<QString> stored;
  try {
    auto reading = wiring_.read();
    stored = co_await std::move(reading);
  } catch (...) {
    throw failure("journal_unavailable");
  }
  if (!stored) co_return std::nullopt;
  Json record = ::orvix::json::Decode<Json>(stored->toStdString());
  if (validRecord(record)) co_return record;
  // A record that does not validate can prove nothing to the backend; kept,
  // it would fail every reservation and release for the life of the install.
  try {
    // The call fails whether or not the removal works, so its error is dropped. After a successful
    // removal the next call finds the store empty and can go on.
    auto removing = wiring_.remove();
    co_await std::move(removing);
  } catch (...) {
  }
  throw failure("journal_unavailable");
}

async::Task<void> SpeedRecoveryJournal::clear_(const SpeedRecoveryOwner& owner,
                                               const Json& record) {
  owner.requireCurrent();
  const std::optional<Json> stored = co_await pending_();
  owner.requireCurrent();
  if (stored) {
    // The store is read again here, and a record with another proof or owner is left alone, so
    // clearing one lease cannot erase the trace of another.
    if (text(*stored, "recovery_id") != text(record, "recovery_id") ||
        text(*stored, "owner_binding") != text(record, "owner_binding"))
      throw failure("release_pending");
    try {
      auto removing = wiring_.remove();
      co_await std::move(removing);
    } catch (...) {
      throw failure("release_pending");
    }
    owner.requireCurrent();
    // A removal counts only when a second read finds nothing. Until then known_ stays set, so the
    // same release can be tried again.
    std::optional<QString> after;
    try {
      auto reading = wiring_.read();
      after = co_await std::move(reading);
    } catch (...) {
      throw failure("release_pending");
    }
    if (after) throw failure("release_pending");
    owner.requireCurrent();
  }
  known_.reset();
}

async::Task<void> SpeedRecoveryJournal::recoverPending_(const SpeedRecoveryOwner& owner,
                                                        const std::string& deviceId) {
  owner.requireCurrent();
  // A grant still in memory is a lease in use, not a leftover, so it must be released before
  // another reservation can pass.
  if (known_) throw failure("release_pending");
  const std::optional<Json> record = co_await pending_();
  owner.requireCurrent();
  if (!record) co_return;
  // A record of another account or device is neither sent nor removed; it blocks the reservation
  // and stays in the store.
  if (text(*record, "owner_binding") != owner.binding.toStdString() ||
      text(*record, "device_id") != deviceId)
    throw failure("release_pending");
  auto recovering = wiring_.recoveryRelease(wire(*record), owner);
  const Json reply = co_await std::move(recovering);
  owner.requireCurrent();
  // Without a receipt the record is kept, so the next reservation tries the same recovery again.
  if (!validReceipt(reply)) throw failure("release_pending");
  co_await clear_(owner, *record);
}

async::Task<Json> SpeedRecoveryJournal::reserve(QString deviceId, SpeedRecoveryOwner owner,
                                                Request reserveRequest, QString region,
                                                std::optional<Json> previous) {
  auto done = co_await takeTurn();
  // Lives until the inner coroutine has finished, so the turn covers every wait inside it.
  const TurnEnd turn{done};
  co_return co_await reserveInTurn(std::move(deviceId), std::move(owner), std::move(reserveRequest),
                                   std::move(region), std::move(previous));
}

async::Task<Json> SpeedRecoveryJournal::reserveInTurn(QString deviceId, SpeedRecoveryOwner owner,
                                                      Request reserveRequest, QString region,
                                                      std::optional<Json> previous) {
  owner.requireCurrent();
  const std::string device = deviceId.toStdString();
  const std::string where = region.toStdString();
  // Bad arguments are refused before the store or the backend is touched.
  if (!lowerHex(device, 32) || !validRegion(where)) throw failure("invalid_request");
  if (previous && (!lowerHex(at(*previous, "id"), 32) || !lowerHex(at(*previous, "token"), 64)))
    throw failure("invalid_request");
  co_await recoverPending_(owner, device);
  owner.requireCurrent();
  // Comes before deadline() is read below, because the deadline is counted in server time.
  auto refreshing = wiring_.freshClock(owner);
  co_await std::move(refreshing);
  owner.requireCurrent();

  // 32 random bytes become 64 lower-case hex digits, the form validRecord demands when the record
  // is read back later.
  const std::string key = QString::fromLatin1(wiring_.random(32).toHex()).toStdString();
  const qint64 deadline = wiring_.deadline();
  // The ordered type keeps the members in the order they are set here, where plain Json would sort
  // them by name.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["v"] = 1;
  record["owner_binding"] = owner.binding.toStdString();
  record["device_id"] = device;
  record["region"] = where;
  record["recovery_key"] = key;
  record["recovery_not_after"] = deadline;
  record["recovery_id"] = proofId(device, where, deadline, key);
  const QString written = QString::fromStdString(record.dump());
  // Written before the request, so a lease whose reply is lost can be given back.
  try {
    auto writing = wiring_.write(written);
    co_await std::move(writing);
  } catch (...) {
    throw failure("journal_unavailable");
  }
  owner.requireCurrent();
  std::optional<QString> readBack;
  try {
    auto reading = wiring_.read();
    readBack = co_await std::move(reading);
  } catch (...) {
    throw failure("journal_unavailable");
  }
  // The text must come back character for character; otherwise the lease could not be recovered,
  // and no request is sent.
  if (!readBack || *readBack != written) throw failure("journal_unavailable");
  owner.requireCurrent();

  Json body = wire(Json::parse(written.toStdString()));
  if (previous) {
    body["id"] = at(*previous, "id");
    body["token"] = at(*previous, "token");
  }
  auto requesting = reserveRequest(std::move(body));
  const Json reply = co_await std::move(requesting);
  owner.requireCurrent();
  const Json& supported = at(reply, "recovery_supported");
  // The record stays in the store when the reply is refused here, so the next reservation gives
  // back a lease the backend may have opened.
  if (!supported.is_boolean() || !supported.get<bool>() || !lowerHex(at(reply, "id"), 32) ||
      !lowerHex(at(reply, "token"), 64))
    throw failure("recovery_unavailable");
  known_ = Grant{text(reply, "id"), text(reply, "token"), record["recovery_id"].get<std::string>(),
                 owner.binding.toStdString()};
  co_return reply;
}

async::Task<void> SpeedRecoveryJournal::release(QString leaseId, SpeedRecoveryOwner owner,
                                                std::function<async::Task<Json>()> releaseRequest,
                                                QString token) {
  auto done = co_await takeTurn();
  const TurnEnd turn{done};
  co_await releaseInTurn(std::move(leaseId), std::move(owner), std::move(releaseRequest),
                         std::move(token));
}

async::Task<void> SpeedRecoveryJournal::releaseInTurn(
    QString leaseId, SpeedRecoveryOwner owner, std::function<async::Task<Json>()> releaseRequest,
    QString token) {
  owner.requireCurrent();
  const std::string id = leaseId.toStdString();
  const std::string secret = token.toStdString();
  const std::string binding = owner.binding.toStdString();
  // With a grant in memory, owner, id and token must all match it. Without one this test passes,
  // and the stored record decides below.
  if (known_ && (known_->binding != binding || known_->id != id || known_->token != secret))
    throw failure("release_pending");
  const std::optional<Json> record = co_await pending_();
  owner.requireCurrent();
  // Only the lease this process reserved under that record can be released here; any other
  // record goes back through a reservation's recovery.
  if (record && (!known_ || text(*record, "owner_binding") != binding ||
                 text(*record, "recovery_id") != known_->proofId))
    throw failure("release_pending");
  auto releasing = releaseRequest();
  const Json reply = co_await std::move(releasing);
  owner.requireCurrent();
  // A refused receipt leaves both the grant and the record in place for another try.
  if (!validReceipt(reply)) throw failure("release_pending");
  // clear_ drops the grant itself, after the removal is confirmed; with no record there is nothing
  // to remove, so the grant is dropped at once.
  if (record)
    co_await clear_(owner, *record);
  else
    known_.reset();
}

}  // namespace tolvan::services
