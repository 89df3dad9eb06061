#pragma once

// The persistent side of the signed-in session: the access token, the
// refresh token and the saved accounts, in the secure store. Only when the
// secure store fails do values go to `session.json` (0600, in a 0700 folder,
// written atomically and read back). Mutations run one after another; a
// commit is verified as a whole and rolled back as a whole.

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/utils/shared_task.h"
#include "platform/async/task.h"
#include "platform/sys/secure_store.h"

namespace tolvan::services {

class SessionStore {
 public:
  using Guard = std::function<bool()>;
  using Map = nlohmann::ordered_json;  // an object of strings, in insertion order
  static inline const QString kAccess = QStringLiteral("access_token");
  static inline const QString kRefresh = QStringLiteral("refresh_token");
  static inline const QString kSaved = QStringLiteral("saved_account_sessions");
  // Sessions signed out here that the server has not ended yet.
  static inline const QString kRevocations = QStringLiteral("pending_logout_revocations");

  SessionStore(std::shared_ptr<sys::SecureStore> secure, std::function<std::optional<QString>()> supportFolder);

  async::Task<std::optional<QString>> read(QString key);
  async::Task<bool> commitSession(QString accessToken, std::optional<QString> ownerId,
                                  std::optional<nlohmann::ordered_json> savedEntry, Guard isCurrent,
                                  std::function<void()> onCommitted, std::optional<QString> refreshToken);
  async::Task<void> deleteMatching(std::map<QString, std::optional<QString>> expected,
                                   std::optional<QString> accountId = std::nullopt);
  async::Task<void> rememberSession(QString ownerId, nlohmann::ordered_json entry, Guard isCurrent);
  async::Task<void> forgetSession(QString ownerId, QString accessToken, Guard isCurrent);
  // Rewrites one value from what is stored now, in turn with the other
  // mutations; nothing removes it.
  async::Task<bool> update(QString key,
                           std::function<std::optional<QString>(std::optional<QString>)> change);

  bool fileMode() const { return fileMode_; }
  std::optional<QString> file() const;
  int fileWrites() const { return fileWrites_; }

 private:
  async::Task<bool> write(QString key, QString value, Guard isCurrent = {});
  async::Task<bool> remove(QString key, Guard isCurrent = {});
  async::Task<bool> updateFile(std::function<void(Map&)> mutator, Guard isCurrent = {});
  Map readFile();
  async::Task<bool> commitSteps(QString access, std::optional<QString> owner,
                                std::optional<nlohmann::ordered_json> entry, Guard isCurrent,
                                std::function<void()> onCommitted, std::optional<QString> refresh);
  template <typename T>
  async::Task<T> mutate(std::function<async::Task<T>()> action);

  std::shared_ptr<sys::SecureStore> secure_;
  std::function<std::optional<QString>()> supportFolder_;
  bool fileMode_ = false;
  std::optional<Map> fileCache_;
  int fileWrites_ = 0;
  SharedTask<std::monostate> tail_;
};

}  // namespace tolvan::services
