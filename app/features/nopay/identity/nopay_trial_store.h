#pragma once

// The trial the server granted, kept in the secure store so that a test
// survives a restart, with its last signed profile.

#include <QString>
#include <memory>
#include <optional>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/models/nopay_json.h"
#include "platform/async/task.h"

namespace tolvan::sys {
class SecureStore;
}

namespace tolvan::nopay {

// The attempt the trial belongs to is the event outbox's alone (it lives in the
// preferences and ends with the attempt), so it is not kept here a second time.
struct NopayStoredTrial {
  std::int64_t trialId = 0;
  QString trialSecret;
  std::optional<QString> flow, arm;
  std::optional<std::int64_t> savedAt;  // wall-clock epoch ms

  NopayTrialCredentials credentials() const { return {trialId, trialSecret}; }
  Json toJson() const;
  static std::optional<NopayStoredTrial> tryParse(const QString& text);
  // The secret is left out.
  QString toString() const { return QStringLiteral("NopayStoredTrial(%1)").arg(trialId); }
};

// Reads of the secure store: none for a missing key and for the empty text.
class NopaySecureKv {
 public:
  virtual ~NopaySecureKv() = default;
  virtual async::Task<std::optional<QString>> read(QString key) = 0;
};

class SecureStorageNopayKv : public NopaySecureKv {
 public:
  explicit SecureStorageNopayKv(std::shared_ptr<sys::SecureStore> store)
      : store_(std::move(store)) {}
  async::Task<std::optional<QString>> read(QString key) override;

 private:
  std::shared_ptr<sys::SecureStore> store_;
};

class NopayTrialStore {
 public:
  static constexpr const char* kTrialKey = "nopay.trial";
  static constexpr const char* kProfileKey = "nopay.trial.profile";

  explicit NopayTrialStore(std::shared_ptr<sys::SecureStore> store);

  async::Task<std::optional<NopayStoredTrial>> load();
  // A write error reaches the caller.
  async::Task<> save(NopayStoredTrial trial);
  async::Task<> clear();
  std::optional<NopayTrialCredentials> credentials() const;
  const std::optional<NopayStoredTrial>& trial() const { return trial_; }
  bool loaded() const { return loaded_; }

  async::Task<> saveProfile(std::int64_t trialId, QString mode, Json envelope);
  struct Profile {
    Json envelope;
    QString mode;
  };
  async::Task<std::optional<Profile>> loadProfile(std::int64_t trialId);

 private:
  std::shared_ptr<sys::SecureStore> store_;
  SecureStorageNopayKv kv_;
  std::optional<NopayStoredTrial> trial_;
  bool loaded_ = false;
};

}  // namespace tolvan::nopay
