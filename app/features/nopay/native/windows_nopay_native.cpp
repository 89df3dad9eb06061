/*
 * Connects and disconnects the trial tunnel over the core channel and keeps its deadline, pause
 * and spent-profile state between calls. startTrial, stopTrial, pauseTrial and a deadline that has
 * come due advance generation_; a coroutine that wakes from an await and finds another number
 * there knows that a later command took over. running_ and operationId_ are set before the connect
 * call goes out, so a stop arriving meanwhile can name the operation to the core. Two one-second
 * timers drive the rest: one checks the deadline and retries refused disconnects, the other polls
 * the status for listeners.
 */
#include "app/features/nopay/native/windows_nopay_native.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QtDebug>
#include <openssl/crypto.h>

#include "app/services/api_deployment.h"
#include "app/services/shared_preferences.h"
#include "platform/async/channel_call.h"
#include "platform/async/completer.h"
#include "platform/channels/service_calls.h"

namespace tolvan::nopay {

namespace core_calls = channels::core_calls;

using channels::EncodableMap;
using channels::EncodableValue;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

constexpr const char* kCoreChannel = core_calls::kChannel;
// Upper bound for the digests kept in the preference; save() drops from the front of the list
// beyond it.
constexpr std::size_t kEndedKept = 32;

QString sha256Hex(const QString& text) {
  // Hashes the exact UTF-8 text, so the same profile with different spacing or key order counts as
  // another envelope.
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// 16 random bytes as 32 hex digits. The value goes out with connect and again with disconnect,
// which is how a stop names the tunnel it means.
QString newOperationId() {
  QByteArray bytes(16, '\0');
  for (auto& b : bytes) b = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(bytes.toHex());
}

EncodableValue key(const char* k) {
  return EncodableValue(std::string(k));
}

// Overwrites the seed of a "connect" call's arguments with zeros, once the call was sent.
void wipeSeed(EncodableValue& call) {
  auto* map = std::get_if<EncodableMap>(&call);
  if (!map) return;
  const auto it = map->find(key(core_calls::arg::kSeed));
  if (it == map->end()) return;
  // Works on the bytes inside the map, not on a copy. OPENSSL_cleanse is used because a plain
  // memset on a buffer that is not read again may be optimised away.
  if (auto* bytes = std::get_if<channels::ByteList>(&it->second))
    OPENSSL_cleanse(bytes->data(), bytes->size());
}

std::optional<std::int64_t> integerOf(const EncodableValue& v) {
  if (v.isInteger()) return v.longValue();
  if (const auto* text = v.getIf<std::string>()) {
    // The longest 32-bit value, -2147483648, has 11 characters, so every code that osCode() can
    // accept passes this limit.
    if (text->size() > 12) return std::nullopt;
    bool ok = false;
    const qlonglong n = QString::fromStdString(*text).toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

// Returns a pointer into the map, or null when the key is absent; it is valid only while the map
// lives and the entry stays.
const EncodableValue* member(const EncodableMap& map, const char* k) {
  const auto it = map.find(key(k));
  return it == map.end() ? nullptr : &it->second;
}

NopayTunnelEvent stateEvent(bool connected) {
  NopayTunnelEvent e;
  e.connected = connected;
  return e;
}

}  // namespace

NopayNativeException::NopayNativeException(QString c, std::optional<QString> m,
                                           channels::EncodableValue d)
    : std::runtime_error(("NopayNativeException(" + c + ")").toStdString()),
      code(std::move(c)),
      message(std::move(m)),
      details(std::move(d)) {}

// Looks in the details first and in the message text second. Details may be a map with "os_code",
// a map in the schema 2 form with an error list, or a bare value. A candidate that is no integer
// or does not fit 32 bits is dropped and the message is tried, so details of 5000000000 with the
// message "87" give 87.
std::optional<std::int64_t> NopayNativeException::osCode() const {
  std::optional<EncodableValue> taken;
  if (const auto* map = details.getIf<EncodableMap>()) {
    if (const EncodableValue* os = member(*map, "os_code")) {
      taken = *os;
    } else {
      static const std::set<std::string> stages{"start_request", "retry_request",
                                                "provider_disconnect", "other"};
      static const std::set<std::string> domains{"NEVPNConnectionErrorDomain",
                                                 "NEVPNErrorDomain",
                                                 "NSPOSIXErrorDomain",
                                                 "NSOSStatusErrorDomain",
                                                 "NSCocoaErrorDomain",
                                                 "NSURLErrorDomain",
                                                 "TolvanOrvix",
                                                 "other"};
      const EncodableValue* schema = member(*map, "schema");
      const EncodableValue* stage = member(*map, "stage");
      const EncodableValue* errors = member(*map, "errors");
      const auto* list = errors ? errors->getIf<channels::EncodableList>() : nullptr;
      // The whole shape must match before a code is taken: schema 2, a listed stage, and one to
      // four errors. Only the first error counts, and only if its domain is listed too; otherwise
      // the message decides.
      if (schema && schema->isInteger() && schema->longValue() == 2 && stage &&
          stage->getIf<std::string>() && stages.count(*stage->getIf<std::string>()) && list &&
          !list->empty() && list->size() <= 4) {
        if (const auto* first = list->front().getIf<EncodableMap>()) {
          const EncodableValue* domain = member(*first, "domain");
          if (domain && domain->getIf<std::string>() &&
              domains.count(*domain->getIf<std::string>()))
            if (const EncodableValue* c = member(*first, "code")) taken = *c;
        }
      }
    }
  } else if (!details.isNull()) {
    taken = details;
  }
  if (taken) {
    const auto n = integerOf(*taken);
    if (n && *n >= INT32_MIN && *n <= INT32_MAX) return n;
  }
  bool ok = false;
  const qlonglong n = message.value_or(QString()).toLongLong(&ok);
  if (ok && n >= INT32_MIN && n <= INT32_MAX) return n;
  return std::nullopt;
}

void NopayDeadlineKeeper::set(std::optional<std::int64_t> deadlineMs, std::int64_t serverNowMs) {
  if (!deadlineMs) {
    deadlineMs_.reset();
    wallEndMs_.reset();
    monotonicEnd_.reset();
    return;
  }
  // Only the remaining time is carried over to the local clocks, so a wrong computer clock does
  // not matter. With a deadline of 10000, a server time of 4000 and a wall clock at 50000, 6000 ms
  // remain and the wall end is 56000. A deadline already past gives a negative rest and is due at
  // once.
  const std::int64_t remaining = *deadlineMs - serverNowMs;
  deadlineMs_ = deadlineMs;
  wallEndMs_ = wall_() + remaining;
  monotonicEnd_ = stopwatch_() + milliseconds(remaining);
}

void NopayDeadlineKeeper::cap(std::int64_t deadlineMs, std::int64_t serverNowMs) {
  // Without a deadline there is nothing to shorten, and cap() must not create one.
  if (!deadlineMs_) return;
  const std::int64_t remaining = deadlineMs - serverNowMs;
  const std::int64_t wallEnd = wall_() + remaining;
  const Micros monoEnd = stopwatch_() + milliseconds(remaining);
  // Each end moves only towards an earlier time, and each is compared by itself because the clocks
  // may have drifted apart since set(). Capping a deadline of 100000 at 130000 leaves it at
  // 100000; capping it at 80000 lowers it.
  if (!wallEndMs_ || wallEnd < *wallEndMs_) wallEndMs_ = wallEnd;
  if (!monotonicEnd_ || monoEnd < *monotonicEnd_) monotonicEnd_ = monoEnd;
  if (deadlineMs < *deadlineMs_) deadlineMs_ = deadlineMs;
}

bool NopayDeadlineKeeper::due() const {
  // No deadline means not due, so a trial without one runs until something else stops it.
  if (!wallEndMs_ || !monotonicEnd_) return false;
  return !(wall_() < *wallEndMs_ && stopwatch_() < *monotonicEnd_);
}

WindowsNopayNative::WindowsNopayNative(NopayClock& clock, channels::BinaryMessenger& messenger,
                                       Hooks hooks)
    : clock_(clock),
      channel_(std::make_shared<channels::MethodChannel>(messenger, kCoreChannel)),
      hooks_(std::move(hooks)),
      keeper_(hooks_.wallMs ? hooks_.wallMs : NopayDeadlineKeeper::WallMs([] {
                return QDateTime::currentMSecsSinceEpoch();
              }),
              [&clock] { return clock.monotonic(); }) {
  if (!hooks_.wallMs) hooks_.wallMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  if (!hooks_.identity)
    hooks_.identity = [] {
      return orvix::OrvixIdentityStore::load(QStringLiteral("nopay"),
                                             orvix::OrvixIdentityStore::LoadOptions{false, {}, {}});
    };
  if (!hooks_.trustRoots)
    hooks_.trustRoots = [] { return services::ApiDeployment::current().orvixTrustRoots; };
}

WindowsNopayNative::~WindowsNopayNative() {
  *alive_ = false;
}

std::int64_t WindowsNopayNative::serverNowMs() const {
  return clock_.now().toMSecsSinceEpoch();
}

// Reads the expiry out of the base64 payload as milliseconds since the epoch; one minute after the
// epoch gives 60000. Malformed input of any kind yields no ceiling instead of an error. startTrial
// calls this after the core has accepted the profile.
std::optional<std::int64_t> WindowsNopayNative::verifiedCeiling(const QString& envelopeJson) {
  try {
    const Json envelope = Json::parse(envelopeJson.toStdString());
    if (!envelope.is_object() || !envelope.contains("payload") || !envelope["payload"].is_string())
      return std::nullopt;
    const QByteArray raw =
        QByteArray::fromBase64(QByteArray::fromStdString(envelope["payload"].get<std::string>()),
                               QByteArray::AbortOnBase64DecodingErrors);
    if (raw.isEmpty()) return std::nullopt;
    const Json payload = Json::parse(raw.toStdString());
    if (!payload.is_object() || !payload.contains("expires_at") ||
        !payload["expires_at"].is_string())
      return std::nullopt;
    const QDateTime at = QDateTime::fromString(
        QString::fromStdString(payload["expires_at"].get<std::string>()), Qt::ISODateWithMs);
    if (!at.isValid()) return std::nullopt;
    return at.toMSecsSinceEpoch();
  } catch (...) {
    return std::nullopt;
  }
}

void WindowsNopayNative::startDeadlineTimer() {
  // A timer already running is kept, so callers may ask again at will, as a resumed start does
  // before and after its connect call.
  if (deadlineTimer_) return;
  deadlineTimer_ = std::make_unique<QTimer>();
  deadlineTimer_->setInterval(std::chrono::seconds(1));
  std::weak_ptr<bool> alive = alive_;
  QObject::connect(deadlineTimer_.get(), &QTimer::timeout, [this, alive] {
    if (alive.lock() && *alive.lock()) async::detach(checkDeadline());
  });
  deadlineTimer_->start();
}

void WindowsNopayNative::cancelDeadlineTimer() {
  // Only a pending stop keeps the tick: it retries the disconnect.
  if (!stopPending_) deadlineTimer_.reset();
}

// An absent, unreadable or non-object preference reads as an empty object, so callers need no
// error path of their own.
async::Task<Json> WindowsNopayNative::readFile() {
  try {
    app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
    const std::optional<QString> text = prefs->getString(kPreference);
    if (!text) co_return Json::object();
    Json j = Json::parse(text->toStdString());
    co_return j.is_object() ? j : Json::object();
  } catch (...) {
    co_return Json::object();
  }
}

// Stores the current state together with the spent digests. The fields are captured before the
// first await, so the entry describes the moment of the call, while the list of ended envelopes is
// merged when the write's turn comes. Storage errors are swallowed: a failed write does not stop a
// trial from starting or ending.
async::Task<> WindowsNopayNative::save(bool active, std::optional<QString> spentDigest,
                                       std::optional<QString> stoppedBy) {
  // Remembered in memory at once. Even if this write is skipped or fails, spent() refuses the
  // digest in this process and the next successful save includes it.
  if (spentDigest) spentEnvelopes_.insert(*spentDigest);
  const std::int64_t generation = generation_;
  Json object{{"active", active},
              {"deadline_ms", keeper_.deadlineMs() ? Json(*keeper_.deadlineMs()) : Json(nullptr)},
              {"local_end_ms", keeper_.wallEndMs() ? Json(*keeper_.wallEndMs()) : Json(nullptr)},
              {"envelope_sha256", orNull(envelopeSha256_)}};
  if (stoppedBy) object["stopped_by"] = s(*stoppedBy);
  // Writes run one after another, never interleaved.
  auto previous = writeQueue_;
  auto mine = async::Completer<>::create();
  // The new completer takes the tail of the queue before waiting for the old one, so a third save
  // waits for the second and not for the first.
  writeQueue_ = mine;
  if (previous) co_await *previous;
  try {
    const Json stored = co_await readFile();
    // A later command makes this snapshot stale. It is checked again after getInstance(), since
    // that await lets other commands run too.
    if (generation == generation_) {
      Json ended = Json::array();
      std::set<std::string> seen;
      if (stored.contains("ended_envelopes") && stored["ended_envelopes"].is_array())
        for (const auto& e : stored["ended_envelopes"])
          if (e.is_string() && seen.insert(e.get<std::string>()).second) ended.push_back(e);
      for (const QString& d : spentEnvelopes_)
        if (seen.insert(s(d)).second) ended.push_back(s(d));
      while (ended.size() > kEndedKept) ended.erase(ended.begin());
      object["ended_envelopes"] = ended;
      app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
      if (generation == generation_) {
        const std::string key = kPreference;
        const QString text = QString::fromStdString(object.dump());
        auto writing = prefs->setString(key, text);
        co_await std::move(writing);
      }
    }
  } catch (...) {
  }
  // Reached after errors and skipped writes as well; without it every later save would wait
  // forever.
  mine->complete();
}

async::Task<std::set<QString>> WindowsNopayNative::spent() {
  Json stored = co_await readFile();
  if (!restartChecked_) {
    // Set before the awaits below, so a second caller arriving meanwhile does not repeat the
    // restart check.
    restartChecked_ = true;
    if (stored.value("active", false) == true) {
      // An earlier process ended while a trial tunnel was up.
      std::optional<QString> digest;
      if (stored.contains("envelope_sha256") && stored["envelope_sha256"].is_string())
        digest = q(stored["envelope_sha256"].get<std::string>());
      // The profile that was up counts as spent, and "active" is cleared so that the next process
      // does not find it again.
      auto awaited28 = save(false, digest, QStringLiteral("restart"));
      co_await std::move(awaited28);
      stored = co_await readFile();
    }
  }
  std::set<QString> out = spentEnvelopes_;
  if (stored.contains("ended_envelopes") && stored["ended_envelopes"].is_array())
    for (const auto& e : stored["ended_envelopes"])
      if (e.is_string()) out.insert(q(e.get<std::string>()));
  co_return out;
}

// Takes back a start the core did not carry out. A failed resume with time left becomes paused
// again, so the same envelope and mode can be retried; in other cases the deadline is dropped.
// startTrial has already cleared the paused fields, so they are rebuilt from the current ones.
void WindowsNopayNative::undoStart(bool resume) {
  running_ = false;
  connected_ = false;
  cancelDeadlineTimer();
  if (resume && !keeper_.due() && envelopeSha256_) {
    pausedSha256_ = envelopeSha256_;
    pausedMode_ = mode_;
  } else {
    keeper_.clear();
  }
}

// Starts a new trial or resumes the paused one, and throws when refused, cancelled or failed.
// After each wait for something outside, the generation is compared, so a later start, stop or
// pause ends this call with the cancelled code instead of letting it overwrite newer state.
async::Task<> WindowsNopayNative::startTrial(QString envelopeJson, NopayMode mode) {
  const std::int64_t generation = ++generation_;
  auto cancelled = [] {
    return NopayNativeException(QString::fromLatin1(channels::refusal::kConnectCancelled));
  };
  const QString digest = sha256Hex(envelopeJson);
  const std::set<QString> ended = co_await spent();
  if (generation != generation_) throw cancelled();
  // Resuming needs the same envelope, the same mode and a deadline that is still kept. Pausing
  // also records the digest as spent, so this flag alone lets it past the check below: the same
  // envelope in another mode is refused as "trial_expired".
  const bool resume = !running_ && pausedSha256_ == digest && pausedMode_ == mode &&
                      keeper_.deadlineMs().has_value();
  if (!resume && pausedSha256_) {
    pausedSha256_.reset();
    pausedMode_.reset();
    keeper_.clear();
  }
  if (!resume && ended.count(digest)) throw NopayNativeException(QStringLiteral("trial_expired"));
  if (resume && keeper_.due()) throw NopayNativeException(QStringLiteral("trial_expired"));
  // A tunnel the core has not stopped yet must go first.
  if (stopPending_) {
    const bool stopped = co_await retryPendingStop();
    if (!stopped)
      throw NopayNativeException(QStringLiteral("tunnel_failed"),
                                 QStringLiteral("the previous trial tunnel is still up"));
    if (generation != generation_) throw cancelled();
  }
  if (running_) {
    // Ends the running trial first and marks its envelope spent. If the core refuses the
    // disconnect, end() throws and the new start is given up.
    auto ending = end(QStringLiteral("app"));
    co_await std::move(ending);
  }
  if (generation != generation_) throw cancelled();
  const std::int64_t mine = generation;
  orvix::OrvixIdentity identity;
  {
    auto loading = hooks_.identity();
    identity = co_await std::move(loading);
  }
  if (mine != generation_) {
    // The key material was loaded for this call, so each exit before the connect call has to wipe
    // it.
    identity.wipe();
    throw cancelled();
  }
  operationId_ = newOperationId();
  envelopeSha256_ = digest;
  pausedSha256_.reset();
  pausedMode_.reset();
  mode_ = mode;
  // A resumed trial keeps its old deadline locked: setTrialDeadline may then shorten it but not
  // extend it.
  deadlineLocked_ = resume;
  if (!resume) {
    verifiedCeilingMs_.reset();
    keeper_.clear();
  }
  connected_ = false;
  running_ = true;
  // Written as active before the core is asked. If the process dies during the connect, the next
  // one finds the mark and counts the envelope as spent.
  auto awaited30 = save(true);
  co_await std::move(awaited30);
  // The deadline went on running during the pause. If it has passed by now, checkDeadline ends the
  // trial and advances the generation, and the check below reports a cancelled start.
  if (resume) {
    startDeadlineTimer();
    co_await checkDeadline();
  }
  if (mine != generation_) {
    identity.wipe();
    throw cancelled();
  }
  EncodableMap args;
  args[key(core_calls::arg::kProfile)] = EncodableValue(envelopeJson.toStdString());
  args[key(core_calls::arg::kSeed)] =
      EncodableValue(channels::ByteList(identity.seed.begin(), identity.seed.end()));
  args[key(core_calls::arg::kKeyId)] = EncodableValue(identity.keyId.toStdString());
  args[key(core_calls::arg::kTrustRoots)] = EncodableValue(hooks_.trustRoots().toStdString());
  args[key(core_calls::arg::kOperationId)] = EncodableValue(operationId_->toStdString());
  // The arguments now hold their own copy of the seed, so the identity can be wiped before the
  // call.
  identity.wipe();
  std::optional<EncodableValue> reply;
  // Kept for use after the try block, because C++ does not allow co_await inside a catch handler.
  std::optional<NopayNativeException> failure;
  try {
    // The arguments stay in this frame, not in a copy the call would keep: the channel encodes
    // them as it is called, and the seed in them is zeroed at once.
    EncodableValue call(std::move(args));
    const std::string channelName = channel_->name();
    auto answered = async::Completer<channels::MethodResponse>::create();
    channel_->invokeMethod(
        core_calls::kConnect, call,
        [answered](channels::MethodResponse response) { answered->complete(std::move(response)); });
    wipeSeed(call);
    channels::MethodResponse response = co_await *answered;
    channels::throwIfFailed(response, channelName, "connect");
    reply = std::move(response.result);
  } catch (const channels::PlatformException& e) {
    failure = NopayNativeException(
        QString::fromStdString(e.code()),
        e.message() ? std::optional<QString>(QString::fromStdString(*e.message())) : std::nullopt,
        e.details());
  } catch (const channels::MissingPluginException&) {
    failure = NopayNativeException(QStringLiteral("unsupported"));
  }
  if (failure) {
    // If a later command took over, the fields belong to it and undoStart must not touch them.
    if (mine != generation_) throw cancelled();
    undoStart(resume);
    // No digest is passed, so a fresh envelope whose start failed is not recorded as spent and may
    // be tried again.
    auto awaited32 = save(false, std::nullopt, QStringLiteral("failed"));
    co_await std::move(awaited32);
    if (mine != generation_) throw cancelled();
    throw *failure;
  }
  // Connecting may have taken longer than the time that was left, so the deadline is checked again
  // before success is reported.
  if (resume) co_await checkDeadline();
  if (mine != generation_) throw cancelled();
  // Only a boolean true counts as started; an empty reply or another type is handled like a
  // refusal.
  const bool up = reply && reply->getIf<bool>() && *reply->getIf<bool>();
  if (!up) {
    undoStart(resume);
    auto awaited33 = save(false, std::nullopt, QStringLiteral("failed"));
    co_await std::move(awaited33);
    throw NopayNativeException(QStringLiteral("tunnel_failed"));
  }
  if (!resume) {
    verifiedCeilingMs_ = verifiedCeiling(envelopeJson);
    // Until a deadline is handed over, the profile's own expiry ends it.
    if (verifiedCeilingMs_ && !keeper_.deadlineMs()) {
      keeper_.set(*verifiedCeilingMs_, serverNowMs());
      auto awaited34 = save(true);
      co_await std::move(awaited34);
    }
  }
  connected_ = true;
  startDeadlineTimer();
  notify(stateEvent(true));
}

// Asks the core again to end an operation whose disconnect failed. Returns true when nothing is
// pending any more, and false when the core refused again or another retry is still under way.
async::Task<bool> WindowsNopayNative::retryPendingStop() {
  if (!stopPending_ || retrying_) co_return !stopPending_;
  retrying_ = true;
  // A copy, because the member may change while the call is awaited.
  const PendingStop pending = *stopPending_;
  bool stopped = false;
  try {
    EncodableMap args;
    args[key(core_calls::arg::kOperationId)] = EncodableValue(pending.operationId.toStdString());
    auto calling =
        async::invokeMethod(*channel_, core_calls::kDisconnect, EncodableValue(std::move(args)));
    co_await std::move(calling);
    stopped = true;  // any answer: the core holds the operation no longer or stopped it
  } catch (const channels::PlatformException& e) {
    // The core does not know the operation, so there is no tunnel left to stop.
    stopped = e.code() == channels::refusal::kOperationUnknown;
  } catch (const channels::MissingPluginException&) {
    stopped = true;
  }
  retrying_ = false;
  if (!stopped) co_return false;
  qDebug().noquote() << "[nopay] the core stopped the trial tunnel after a failed disconnect";
  stopPending_.reset();
  // Finishes what end() left open when it threw: paused state, deadline, stored entry and events.
  // If a trial is running, these belong to it and stay as they are.
  if (!running_) {
    deadlineTimer_.reset();
    pausedSha256_.reset();
    pausedMode_.reset();
    keeper_.clear();
    auto awaited36 = save(false, std::nullopt, pending.stoppedBy);
    co_await std::move(awaited36);
    notify(stateEvent(false));
    if (pending.stoppedBy == u"daemon")
      notify({NopayTunnelEvent::Kind::selfStopped, false, false, 0, pending.stoppedBy});
  }
  co_return true;
}

// Disconnects the trial and records its envelope as spent, also when pausing. Digest and mode are
// copied first, since a new start may replace the members during the awaits. Throws if the core
// refuses the disconnect; the stop is then pending if the operation was known.
async::Task<> WindowsNopayNative::end(QString stoppedBy, bool pause) {
  const std::int64_t generation = generation_;
  const std::optional<QString> digest = envelopeSha256_;
  const std::optional<NopayMode> mode = mode_;
  // Cleared before the first await, so a deadline tick or a second stop during the disconnect does
  // not start another end().
  running_ = false;
  connected_ = false;
  cancelDeadlineTimer();
  const std::optional<QString> operation = std::exchange(operationId_, std::nullopt);
  bool stopped = false;
  std::optional<channels::PlatformException> failure;
  try {
    EncodableMap args;
    if (operation)
      args[key(core_calls::arg::kOperationId)] = EncodableValue(operation->toStdString());
    auto calling =
        async::invokeMethod(*channel_, core_calls::kDisconnect, EncodableValue(std::move(args)));
    const EncodableValue reply = co_await std::move(calling);
    stopped = reply.getIf<bool>() && *reply.getIf<bool>();
  } catch (const channels::PlatformException& e) {
    // An unknown operation is no failure, since the core carries nothing under that name.
    // `stopped` stays false, though, so a pause becomes a full stop.
    if (e.code() != channels::refusal::kOperationUnknown) failure = e;
  } catch (const channels::MissingPluginException&) {
  }
  if (failure) {
    // The core may still carry the trial's traffic: keep the operation and
    // retry on every tick, and report the tunnel active until it stopped.
    if (operation) {
      stopPending_ = PendingStop{*operation, stoppedBy};
      startDeadlineTimer();
    }
    if (generation == generation_ || (!running_ && !operationId_)) {
      // With a pending stop the entry stays active, so a process that dies before the core gives
      // in still leaves the restart mark.
      auto awaited38 = save(stopPending_.has_value(), digest, stoppedBy);
      co_await std::move(awaited38);
    }
    throw NopayNativeException(
        QString::fromStdString(failure->code()),
        failure->message() ? std::optional<QString>(QString::fromStdString(*failure->message()))
                           : std::nullopt,
        failure->details());
  }
  // A newer start already owns the state. Only the old digest is added to the spent list, and no
  // disconnected event is sent that could be taken for the new trial's.
  if (generation != generation_ && (running_ || operationId_)) {
    auto awaited39 = save(running_, digest);
    co_await std::move(awaited39);
    co_return;
  }
  auto awaited40 = save(false, digest, stoppedBy);
  co_await std::move(awaited40);
  if (generation == generation_) {
    // A pause holds only if the core confirmed the stop and time is left. The keeper is then not
    // cleared, so the deadline runs on while paused.
    if (pause && stopped && digest && keeper_.deadlineMs() && !keeper_.due()) {
      pausedSha256_ = digest;
      pausedMode_ = mode;
    } else {
      pausedSha256_.reset();
      pausedMode_.reset();
      keeper_.clear();
    }
    notify(stateEvent(false));
  }
}

async::Task<> WindowsNopayNative::stopTrial() {
  // Cancels a start still in its early awaits, before running_ is set, where there is no tunnel to
  // end yet.
  ++generation_;
  pausedSha256_.reset();
  pausedMode_.reset();
  if (running_) {
    auto awaited41 = end(QStringLiteral("app"));
    co_await std::move(awaited41);
  } else {
    keeper_.clear();
    if (stopPending_) co_await retryPendingStop();
  }
}

async::Task<> WindowsNopayNative::pauseTrial() {
  // Without a running trial this only cancels a start in progress; an existing pause and its
  // deadline stay.
  ++generation_;
  if (running_) {
    auto ending = end(QStringLiteral("app"), true);
    co_await std::move(ending);
  }
}

async::Task<> WindowsNopayNative::setTrialDeadline(std::int64_t deadlineMs) {
  if (!running_) throw NopayNativeException(QStringLiteral("not_running"));
  // Never past the profile's own signed expiry.
  if (verifiedCeilingMs_) deadlineMs = std::min(deadlineMs, *verifiedCeilingMs_);
  if (deadlineLocked_)
    keeper_.cap(deadlineMs, serverNowMs());
  else
    keeper_.set(deadlineMs, serverNowMs());
  auto awaited42 = save(true);
  co_await std::move(awaited42);
  // A deadline already in the past thus ends the trial within this call instead of at the next
  // tick.
  co_await checkDeadline();
}

// The one way to extend a locked deadline, for a running or a paused trial whose time is not up
// yet. Unlike setTrialDeadline it refuses a value beyond the ceiling instead of clipping it, and
// also one that is not in the future by server time. Afterwards the deadline is locked, so
// setTrialDeadline can only shorten it.
async::Task<> WindowsNopayNative::authorizeTrialDeadline(std::int64_t deadlineMs) {
  const bool resumable = pausedSha256_ && pausedSha256_ == envelopeSha256_ && pausedMode_ == mode_;
  if ((running_ || resumable) && keeper_.deadlineMs() && !keeper_.due()) {
    if (!verifiedCeilingMs_ || *verifiedCeilingMs_ < deadlineMs || serverNowMs() >= deadlineMs)
      throw NopayNativeException(QStringLiteral("deadline_not_authorized"));
    keeper_.set(deadlineMs, serverNowMs());
    deadlineLocked_ = true;
    auto awaited43 = save(running_);
    co_await std::move(awaited43);
    co_await checkDeadline();
    co_return;
  }
  throw NopayNativeException(QStringLiteral("trial_expired"));
}

async::Task<NopayTunnelState> WindowsNopayNative::trialState() {
  if (!running_ && !stopPending_) co_return NopayTunnelState{};
  const std::int64_t generation = generation_;
  // If the status call fails, this default stands: the trial is reported as active but not
  // connected.
  QString status = QStringLiteral("disconnected");
  try {
    auto asking = async::invokeMethod(*channel_, core_calls::kStatus);
    const EncodableValue reply = co_await std::move(asking);
    if (const auto* text = reply.getIf<std::string>()) status = QString::fromStdString(*text);
  } catch (...) {
  }
  // Until the core has given in the tunnel counts as active, although running_ is already false.
  if (stopPending_) co_return NopayTunnelState{true, status == u"connected", {}, {}};
  if (running_ && generation == generation_)
    co_return NopayTunnelState{true, status == u"connected", {}, {}};
  co_return NopayTunnelState{};
}

// Called on every deadline tick, by the poller and after deadline changes. A pending stop goes
// first, and its retry uses up the call.
async::Task<> WindowsNopayNative::checkDeadline() {
  if (stopPending_) {
    co_await retryPendingStop();
    co_return;
  }
  if (!running_ || !keeper_.due()) co_return;
  const std::int64_t generation = ++generation_;
  try {
    auto awaited45 = end(QStringLiteral("daemon"));
    co_await std::move(awaited45);
  } catch (const NopayNativeException& e) {
    qDebug().noquote() << "[nopay] ending the trial tunnel at its deadline failed:" << e.code;
  }
  // A stop the core refused reports itself once it went through.
  if (generation == generation_ && !stopPending_)
    notify({NopayTunnelEvent::Kind::selfStopped, false, false, 0, QStringLiteral("daemon")});
}

void WindowsNopayNative::notify(const NopayTunnelEvent& event) {
  // Iterates over a copy, because a listener may subscribe or unsubscribe while it is called. One
  // removed during the round can still receive this event.
  const auto listeners = listeners_;
  for (const auto& l : listeners) l.second(event);
}

NopayNative::Subscription WindowsNopayNative::listen(Listener listener) {
  const int id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  // Only the first listener triggers an immediate poll. One that joins later hears nothing until
  // the state changes or an event is sent.
  if (!pollTimer_) {
    pollTimer_ = std::make_unique<QTimer>();
    pollTimer_->setInterval(std::chrono::seconds(1));
    QObject::connect(pollTimer_.get(), &QTimer::timeout, [this] { async::detach(poll()); });
    pollTimer_->start();
    async::detach(poll());
  }
  std::weak_ptr<bool> alive = alive_;
  // The pointer itself is null and only its deleter matters: it runs when the last copy is
  // dropped. A subscription therefore tests false as a condition even while it is active.
  return std::shared_ptr<void>(nullptr, [this, id, alive](void*) {
    const auto a = alive.lock();
    if (!a || !*a) return;
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
    if (listeners_.empty()) {
      pollTimer_.reset();
      // Forgotten, so the next first listener gets the current state even if it has not changed
      // since.
      lastReported_.reset();
    }
  });
}

async::Task<std::optional<NopayTunnelState>> WindowsNopayNative::pollState() {
  const std::int64_t generation = generation_;
  co_await checkDeadline();
  const NopayTunnelState state = co_await trialState();
  // If the deadline check ended the trial or another command came in, this answer is outdated and
  // the round is dropped; the next tick asks again.
  if (generation != generation_) co_return std::nullopt;
  co_return state;
}

async::Task<> WindowsNopayNative::poll() {
  // A status call may take longer than the one-second interval; ticks that come meanwhile are
  // skipped rather than piled up.
  if (pollBusy_) co_return;
  pollBusy_ = true;
  // Held in the coroutine's own frame, so it can still be read after the object is gone.
  std::weak_ptr<bool> alive = alive_;
  try {
    const std::optional<NopayTunnelState> state = co_await pollState();
    const auto a = alive.lock();
    if (a && *a && state && !listeners_.empty()) {
      const bool connected = state->active ? state->connected : false;
      // An empty lastReported_ differs from both values, so the first round reports. Events sent
      // directly by startTrial or end() are not noted here, so listeners may get the same state
      // twice.
      if (lastReported_ != connected) {
        lastReported_ = connected;
        notify(stateEvent(connected));
      }
    }
  } catch (...) {
  }
  const auto a = alive.lock();
  // Reset after errors as well, otherwise polling would stop for good; skipped if the object was
  // destroyed during the await.
  if (a && *a) pollBusy_ = false;
}

}  // namespace tolvan::nopay
