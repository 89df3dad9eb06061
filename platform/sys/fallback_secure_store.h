#pragma once

// The secure store of this user: the keychain when it answers at first use,
// else the private file. The choice holds for the process. In keychain mode a
// key that only the file holds (written in a run without a keychain) is still
// read from there, and a verified keychain write removes that copy.

#include <functional>
#include <memory>
#include <vector>

#include "platform/async/completer.h"
#include "platform/sys/secure_store.h"

namespace tolvan::sys {

class FallbackSecureStore : public SecureStore {
 public:
  using Probe = std::function<async::Task<bool>()>;
  FallbackSecureStore(std::shared_ptr<SecureStore> keychain, Probe keychainAnswers, std::shared_ptr<SecureStore> file);

  async::Task<std::optional<QString>> read(const QString& key) override;
  async::Task<void> write(const QString& key, const QString& value) override;
  async::Task<void> remove(const QString& key) override;

  // Whether the keychain was chosen; probes on first call.
  async::Task<bool> usesKeychain();

 private:
  enum class Choice { unknown, probing, keychain, file };
  std::shared_ptr<SecureStore> keychain_;
  Probe answers_;
  std::shared_ptr<SecureStore> file_;
  Choice choice_ = Choice::unknown;
  std::vector<std::shared_ptr<async::Completer<>>> waiting_;
};

}  // namespace tolvan::sys
