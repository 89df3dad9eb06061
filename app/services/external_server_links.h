#pragma once

// The pending external-server import link. A link is accepted only when it
// has exactly the expected shape; its payload (the link's fragment) stays
// pending, in memory and in the secure store, until the user has dealt with
// it, also across a restart.

#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"
#include "platform/sys/secure_store.h"

namespace tolvan::services {

class ExternalServerLinks {
 public:
  static inline const QString kStoreKey = QStringLiteral("external_server_pending_v1");

  static ExternalServerLinks& instance();

  // The pending payload; empty at every start until a link is considered.
  ValueNotifier<std::optional<QString>> pendingLink;

  // Stores the payload of an acceptable link and announces it; false and no
  // change for anything else. Secure-store errors reach the caller.
  async::Task<bool> consider(QString text);
  async::Task<std::optional<QString>> pending();
  async::Task<void> clear();

  // The payload of a valid import link, none for anything else. Never throws.
  static std::optional<QString> payloadFromText(const QString& text);
  // The server address a payload names; throws std::invalid_argument when
  // the payload does not decode to an object with a text "host".
  static QString host(const QString& payload);

  void setStoreForTesting(std::shared_ptr<sys::SecureStore> store);

 private:
  sys::SecureStore& store();
  std::shared_ptr<sys::SecureStore> store_;
};

}  // namespace tolvan::services
