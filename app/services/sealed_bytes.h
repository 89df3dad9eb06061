// Sealing for files that hold secrets: AES-256-GCM with a random nonce, bound
// to a purpose text so that a file sealed for one use never opens as another.
// Layout: "TSB1", 12-byte nonce, ciphertext, 16-byte tag.

#pragma once

#include <QByteArray>
#include <optional>

namespace tolvan::services::sealed {

constexpr int kKeyBytes = 32;
constexpr int kOverheadBytes = 4 + 12 + 16;

// 32 random bytes; empty when the system has no randomness to give.
QByteArray newKey();
QByteArray seal(const QByteArray& key, const QByteArray& plaintext, const QByteArray& purpose);
// None when the key, the purpose or any byte differs, or the input is cut short.
std::optional<QByteArray> open(const QByteArray& key, const QByteArray& sealed,
                               const QByteArray& purpose);

}  // namespace tolvan::services::sealed
