#include "app/features/nopay/identity/nopay_trial_store.h"

#include "platform/sys/secure_store.h"

namespace tolvan::nopay {

Json NopayStoredTrial::toJson() const {
  Json j{{"trial_id", trialId}, {"trial_secret", s(trialSecret)}};
  if (flow) j["flow"] = s(*flow);
  if (arm) j["arm"] = s(*arm);
  if (savedAt) j["saved_at"] = *savedAt;
  return j;
}

std::optional<NopayStoredTrial> NopayStoredTrial::tryParse(const QString& text) {
  const Json j = Json::parse(s(text), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto id = jInt(j, "trial_id");
  const auto secret = jString(j, "trial_secret");
  if (!id || !secret || secret->isEmpty()) return std::nullopt;
  auto wrongType = [&](const char* key, bool text) {
    const Json& v = jMember(j, key);
    if (v.is_null()) return false;
    return text ? !v.is_string() : !v.is_number();
  };
  if (wrongType("flow", true) || wrongType("arm", true) || wrongType("saved_at", false))
    return std::nullopt;
  NopayStoredTrial t;
  t.trialId = *id;
  t.trialSecret = *secret;
  t.flow = jString(j, "flow");
  t.arm = jString(j, "arm");
  t.savedAt = jInt(j, "saved_at");
  return t;
}

async::Task<std::optional<QString>> SecureStorageNopayKv::read(QString key) {
  auto value = co_await store_->read(key);
  if (!value || value->isEmpty()) co_return std::nullopt;
  co_return value;
}

NopayTrialStore::NopayTrialStore(std::shared_ptr<sys::SecureStore> store)
    : store_(store), kv_(std::move(store)) {}

async::Task<std::optional<NopayStoredTrial>> NopayTrialStore::load() {
  bool unreadable = false;
  bool rewrite = false;
  try {
    const auto text = co_await kv_.read(QString::fromLatin1(kTrialKey));
    trial_.reset();
    if (text) {
      trial_ = NopayStoredTrial::tryParse(*text);
      unreadable = !trial_;
      // An earlier version kept the attempt id here too: the stored form drops it.
      const Json stored = Json::parse(s(*text), nullptr, false);
      rewrite = trial_ && stored.is_object() && stored.contains("attempt_id");
    }
  } catch (...) {
    trial_.reset();
  }
  loaded_ = true;
  if (rewrite) {
    const QString trialKey = QString::fromLatin1(kTrialKey);
    const QString trialText = q(trial_->toJson().dump());
    try {
      auto writing = store_->write(trialKey, trialText);
      co_await std::move(writing);
    } catch (...) {
    }
  }
  if (unreadable) {
    try {
      co_await store_->remove(QString::fromLatin1(kTrialKey));
    } catch (...) {
    }
  }
  co_return trial_;
}

async::Task<> NopayTrialStore::save(NopayStoredTrial trial) {
  trial_ = trial;
  loaded_ = true;
  co_await store_->write(QString::fromLatin1(kTrialKey), q(trial.toJson().dump()));
}

async::Task<> NopayTrialStore::clear() {
  trial_.reset();
  loaded_ = true;
  for (const char* key : {kTrialKey, kProfileKey}) {
    try {
      co_await store_->remove(QString::fromLatin1(key));
    } catch (...) {
    }
  }
}

std::optional<NopayTrialCredentials> NopayTrialStore::credentials() const {
  if (!trial_) return std::nullopt;
  return trial_->credentials();
}

async::Task<> NopayTrialStore::saveProfile(std::int64_t trialId, QString mode, Json envelope) {
  try {
    const Json j{{"trial_id", trialId}, {"mode", s(mode)}, {"envelope", std::move(envelope)}};
    co_await store_->write(QString::fromLatin1(kProfileKey), q(j.dump()));
  } catch (...) {
  }
}

async::Task<std::optional<NopayTrialStore::Profile>> NopayTrialStore::loadProfile(
    std::int64_t trialId) {
  try {
    const auto text = co_await kv_.read(QString::fromLatin1(kProfileKey));
    if (!text) co_return std::nullopt;
    const Json j = Json::parse(s(*text), nullptr, false);
    if (!j.is_object() || jInt(j, "trial_id") != trialId) co_return std::nullopt;
    const auto mode = jString(j, "mode");
    const auto envelope = jObject(j, "envelope");
    if (!mode || !envelope) co_return std::nullopt;
    co_return Profile{*envelope, *mode};
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace tolvan::nopay
