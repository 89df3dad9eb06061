#pragma once

// Values in the desktop's Secret Service, through QtKeychain. Every call is
// bounded in time: a keyring that never answers must not hold up sign-in.
// Never uses QtKeychain's plain-text fallback; where no Secret Service
// answers, FallbackSecureStore picks the private file instead.

#include <chrono>

#include "platform/sys/secure_store.h"

namespace tolvan::sys {

class KeychainSecureStore : public SecureStore {
 public:
  explicit KeychainSecureStore(QString service, std::chrono::milliseconds limit = std::chrono::seconds(10));
  async::Task<std::optional<QString>> read(const QString& key) override;
  async::Task<void> write(const QString& key, const QString& value) override;
  async::Task<void> remove(const QString& key) override;

  // True when a Secret Service keeps a value: a probe write, read back and
  // delete, each within `limit`.
  async::Task<bool> answers(std::chrono::milliseconds limit);

 private:
  QString service_;
  std::chrono::milliseconds limit_;
};

}  // namespace tolvan::sys
