/*
 * Sends each store call to the keychain or to the file store, once a single probe has settled
 * which one is used. read, write and remove first await usesKeychain, which runs the probe on the
 * first call and parks callers that arrive meanwhile in waiting_. In keychain mode the file
 * remains a second source: read falls back to it, while write and remove clear the key from it.
 */
#include "platform/sys/fallback_secure_store.h"

namespace tolvan::sys {

FallbackSecureStore::FallbackSecureStore(std::shared_ptr<SecureStore> keychain, Probe keychainAnswers,
                                         std::shared_ptr<SecureStore> file)
    : keychain_(std::move(keychain)), answers_(std::move(keychainAnswers)), file_(std::move(file)) {}

async::Task<bool> FallbackSecureStore::usesKeychain() {
  if (choice_ == Choice::probing) {
    auto done = async::Completer<>::create();
    waiting_.push_back(done);
    co_await *done;
  }
  if (choice_ == Choice::unknown) {
    // Set before the co_await, so that a caller arriving during the probe queues itself instead of
    // starting a second one. A probe that throws counts as no answer.
    choice_ = Choice::probing;
    bool answered = false;
    try {
      answered = co_await answers_();
    } catch (...) {
    }
    choice_ = answered ? Choice::keychain : Choice::file;
    // The choice is settled before the wake-ups, so a resumed caller goes straight to the answer.
    for (auto& w : std::exchange(waiting_, {})) w->complete();
  }
  co_return choice_ == Choice::keychain;
}

// The arguments are copied before the first wait: callers pass temporaries.
async::Task<std::optional<QString>> FallbackSecureStore::read(const QString& keyRef) {
  const QString key = keyRef;
  if (const auto awaited = co_await usesKeychain(); awaited) {
    auto value = co_await keychain_->read(key);
    if (value) co_return value;
  }
  co_return co_await file_->read(key);
}

async::Task<void> FallbackSecureStore::write(const QString& keyRef, const QString& valueRef) {
  const QString key = keyRef, value = valueRef;
  if (const auto awaited = co_await usesKeychain(); !awaited) {
    co_await file_->write(key, value);
    co_return;
  }
  // If this throws, the file's copy has not been touched yet and the old value survives there.
  co_await keychain_->write(key, value);
  try {
    if (const auto awaited = co_await file_->read(key); awaited) co_await file_->remove(key);
  } catch (const SecureStoreError&) {
    // The keychain's value wins on every read; a copy left in the file is only untidy.
  }
}

async::Task<void> FallbackSecureStore::remove(const QString& keyRef) {
  const QString key = keyRef;
  if (const auto awaited = co_await usesKeychain(); awaited) co_await keychain_->remove(key);
  co_await file_->remove(key);
}

}  // namespace tolvan::sys
