#include "app/services/session_store.h"

#include "app/services/account_request_scope.h"
#include "app/utils/app_errors.h"
#include "platform/sys/private_file.h"

#include <QDebug>
#include <QFile>
#include "common/json/json_decode.h"

namespace tolvan::services {

namespace {

using OrderedJson = nlohmann::ordered_json;

void warn(const QString& text) {
  qDebug().noquote() << QStringLiteral("\u26a0\ufe0f ") + text;
}

QString errorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

bool current(const SessionStore::Guard& g) {
  return !g || g();
}

// Parses the saved-accounts text: an object, or nothing.
std::optional<OrderedJson> parseSaved(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  OrderedJson j = ::orvix::json::Decode<OrderedJson>(text->toStdString());
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<QString> textMember(const OrderedJson& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return std::nullopt;
  return QString::fromStdString(o[key].get<std::string>());
}

}  // namespace

SessionStore::SessionStore(std::shared_ptr<sys::SecureStore> secure,
                           std::function<std::optional<QString>()> supportFolder)
    : secure_(std::move(secure)), supportFolder_(std::move(supportFolder)) {}

std::optional<QString> SessionStore::file() const {
  const auto folder = supportFolder_ ? supportFolder_() : std::nullopt;
  if (!folder || folder->isEmpty()) {
    warn(QStringLiteral("[SESSION] no application support directory: not available"));
    return std::nullopt;
  }
  return *folder + QStringLiteral("/session.json");
}

template <typename T>
async::Task<T> SessionStore::mutate(std::function<async::Task<T>()> action) {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto result = std::make_shared<std::optional<Stored>>();
  auto failure = std::make_shared<std::exception_ptr>();
  SharedTask<std::monostate> step(
      [](SharedTask<std::monostate> previous, std::function<async::Task<T>()> run,
         std::shared_ptr<std::optional<Stored>> out,
         std::shared_ptr<std::exception_ptr> err) -> async::Task<std::monostate> {
        if (previous.valid()) co_await previous.get();  // a step never fails
        try {
          if constexpr (std::is_void_v<T>) {
            co_await run();
            out->emplace();
          } else {
            out->emplace(co_await run());
          }
        } catch (...) {
          *err = std::current_exception();
        }
        co_return std::monostate{};
      }(tail_, std::move(action), result, failure));
  tail_ = step;
  co_await step.get();
  if (tail_ == step) tail_ = {};
  if (*failure) std::rethrow_exception(*failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(**result);
}

SessionStore::Map SessionStore::readFile() {
  if (fileCache_) return *fileCache_;
  const auto path = file();
  Map parsed = Map::object();
  if (path && QFile::exists(*path)) {
    QFile f(*path);
    OrderedJson j = f.open(QIODevice::ReadOnly)
                        ? ::orvix::json::DecodeBytes<OrderedJson>(f.readAll())
                        : OrderedJson();
    if (j.is_object()) {
      for (auto& [k, v] : j.items())
        if (v.is_string()) parsed[k] = v;
    } else {
      warn(QStringLiteral("[SESSION] unreadable file store: not a JSON object"));
    }
  }
  // The file is read without waiting, so no write can start in between.
  if (!fileCache_) fileCache_ = parsed;
  return *fileCache_;
}

async::Task<std::optional<QString>> SessionStore::read(QString key) {
  if (!fileMode_) {
    try {
      auto v = co_await secure_->read(key);
      if (v && !v->isEmpty()) co_return v;
    } catch (...) {
      warn(QStringLiteral("[SESSION] keychain read failed for ") + key + QStringLiteral(": ") +
           errorText(std::current_exception()));
    }
  }
  const Map m = readFile();
  const auto v = textMember(m, key.toStdString().c_str());
  if (!v || v->isEmpty()) co_return std::nullopt;
  co_return v;
}

async::Task<bool> SessionStore::updateFile(std::function<void(Map&)> mutator, Guard isCurrent) {
  if (!current(isCurrent)) co_return false;
  Map copy = readFile();
  if (!current(isCurrent)) co_return false;
  mutator(copy);
  const auto path = file();
  if (!path || !current(isCurrent)) co_return false;
  fileCache_.reset();
  try {
    if (copy.empty()) {
      const bool exists = QFile::exists(*path);
      if (!current(isCurrent)) co_return false;
      if (exists) {
        ++fileWrites_;
        QFile::remove(*path);
      }
      if (QFile::exists(*path)) co_return false;
      fileCache_ = Map::object();
      co_return current(isCurrent);
    }
    const std::string text = copy.dump();
    ++fileWrites_;
    // The tokens are secrets: a private folder, a private file, written whole.
    if (!sys::writePrivateFile(*path, QByteArray::fromStdString(text)))
      throw std::runtime_error("cannot write");
    QFile back(*path);
    if (!back.open(QIODevice::ReadOnly) || back.readAll().toStdString() != text) co_return false;
    fileCache_ = copy;
    co_return current(isCurrent);
  } catch (const std::exception& e) {
    warn(QStringLiteral("[SESSION] file store write failed: ") +
         QString::fromStdString(app::errorTypeName(std::current_exception())));
    co_return false;
  }
}

async::Task<bool> SessionStore::write(QString key, QString value, Guard isCurrent) {
  if (!current(isCurrent)) co_return false;
  if (!fileMode_) {
    bool failed = false;
    std::optional<QString> back;
    try {
      co_await secure_->write(key, value);
      if (!current(isCurrent)) co_return false;
      back = co_await secure_->read(key);
    } catch (...) {
      failed = true;
      warn(QStringLiteral("[SESSION] keychain write failed for ") + key + QStringLiteral(": ") +
           errorText(std::current_exception()));
    }
    if (!failed && back == value) {
      if (!current(isCurrent)) co_return false;
      const bool held = readFile().contains(key.toStdString());
      if (!current(isCurrent)) co_return false;
      const std::string k = key.toStdString();
      const std::function<void(Map&)> drop = [k](Map& m) { m.erase(k); };
      const bool removed = co_await updateFile(drop, isCurrent);
      if (held && !removed) co_return false;
      co_return current(isCurrent);
    }
    if (!failed)
      warn(QStringLiteral("[SESSION] keychain did not keep ") + key +
           QStringLiteral("; using the file store"));
    if (!current(isCurrent)) co_return false;
    fileMode_ = true;
  }
  const std::string k = key.toStdString(), v = value.toStdString();
  const std::function<void(Map&)> put = [k, v](Map& m) { m[k] = v; };
  co_return co_await updateFile(put, isCurrent);
}

async::Task<bool> SessionStore::remove(QString key, Guard isCurrent) {
  if (!current(isCurrent)) co_return false;
  const bool held = readFile().contains(key.toStdString());
  if (!current(isCurrent)) co_return false;
  bool confirmed = false;
  try {
    co_await secure_->remove(key);
    if (!current(isCurrent)) co_return false;
    confirmed = !(co_await secure_->read(key)).has_value();
  } catch (const std::exception& e) {
    warn(QStringLiteral("[SESSION] keychain delete failed for ") + key + QStringLiteral(": ") +
         QString::fromStdString(app::errorTypeName(std::current_exception())));
  }
  if (!current(isCurrent)) co_return false;
  const std::string k = key.toStdString();
  const std::function<void(Map&)> drop = [k](Map& m) { m.erase(k); };
  const bool updated = co_await updateFile(drop, isCurrent);
  if (!current(isCurrent)) co_return false;
  if (confirmed && (updated || !held)) co_return true;
  co_return fileMode_ ? updated : false;
}

async::Task<bool> SessionStore::commitSession(QString access, std::optional<QString> owner,
                                              std::optional<nlohmann::ordered_json> entry,
                                              Guard isCurrent, std::function<void()> onCommitted,
                                              std::optional<QString> refresh) {
  const std::function<async::Task<bool>()> steps = [this, access, owner, entry, isCurrent,
                                                    onCommitted, refresh]() {
    return commitSteps(access, owner, entry, isCurrent, onCommitted, refresh);
  };
  co_return co_await mutate<bool>(steps);
}

async::Task<bool> SessionStore::commitSteps(QString access, std::optional<QString> owner,
                                            std::optional<nlohmann::ordered_json> entry,
                                            Guard isCurrent, std::function<void()> onCommitted,
                                            std::optional<QString> refresh) {
  if (!current(isCurrent)) co_return false;
  const bool snapMode = fileMode_;
  const int snapWrites = fileWrites_;
  const Map snapFile = readFile();
  if (!current(isCurrent)) co_return false;
  const auto prevAccess = co_await read(kAccess);
  if (!current(isCurrent)) co_return false;
  const auto prevRefresh = co_await read(kRefresh);
  if (!current(isCurrent)) co_return false;
  const auto prevSaved = co_await read(kSaved);
  if (!current(isCurrent)) co_return false;
  if (refresh && refresh->isEmpty()) refresh.reset();

  bool accessStarted = false, refreshStarted = false, savedStarted = false;
  bool ok = true;
  accessStarted = true;
  ok = (co_await write(kAccess, access, isCurrent)) && current(isCurrent);
  if (ok) {
    refreshStarted = true;
    if (refresh) {
      ok = co_await write(kRefresh, *refresh, isCurrent);
    } else {
      ok = co_await remove(kRefresh, isCurrent);
    }
    ok = ok && current(isCurrent);
  }
  if (ok && owner) {
    const auto savedText = co_await read(kSaved);
    ok = current(isCurrent);
    if (ok) {
      OrderedJson saved = parseSaved(savedText).value_or(OrderedJson::object());
      saved[owner->toStdString()] = entry.value_or(OrderedJson::object());
      savedStarted = true;
      ok = (co_await write(kSaved, QString::fromStdString(saved.dump()), isCurrent)) &&
           current(isCurrent);
    }
  }
  if (ok) {
    // Read back as a new process would: the secure store first, then the file on disk.
    SessionStore fresh(secure_, supportFolder_);
    ok = (co_await fresh.read(kAccess)) == access && current(isCurrent);
    ok = ok && (co_await fresh.read(kRefresh)) == refresh && current(isCurrent);
    if (ok && owner) {
      const auto saved = parseSaved(co_await fresh.read(kSaved));
      const std::string o = owner->toStdString();
      ok = saved && saved->contains(o) && (*saved)[o].is_object() &&
           textMember((*saved)[o], "access") == access &&
           textMember((*saved)[o], "refresh") == refresh;
    }
    ok = ok && current(isCurrent);
  }
  if (ok) {
    onCommitted();
    co_return true;
  }

  // Rollback: put back what this commit changed, where nobody changed it since.
  bool confirmed = true;
  auto restoreKey = [&](const QString& key, std::optional<QString> wrote,
                        std::optional<QString> previous) -> async::Task<void> {
    try {
      const auto now = co_await secure_->read(key);
      if (now == wrote) {
        if (previous)
          co_await secure_->write(key, *previous);
        else
          co_await secure_->remove(key);
        if (const bool met = (co_await secure_->read(key)) != previous; met) confirmed = false;
      }
    } catch (...) {
      confirmed = false;
    }
  };
  if (accessStarted) co_await restoreKey(kAccess, access, prevAccess);
  if (refreshStarted) co_await restoreKey(kRefresh, refresh, prevRefresh);
  const std::string o = owner.value_or(QString()).toStdString();
  if (savedStarted && owner) {
    try {
      auto stored = parseSaved(co_await secure_->read(kSaved));
      if (stored && stored->contains(o) && textMember((*stored)[o], "access") == access) {
        OrderedJson previous = parseSaved(prevSaved).value_or(OrderedJson::object());
        if (previous.contains(o))
          (*stored)[o] = previous[o];
        else
          stored->erase(o);
        const QString text = QString::fromStdString(stored->dump());
        co_await secure_->write(kSaved, text);
        if (const bool met = (co_await secure_->read(kSaved)) != text; met) confirmed = false;
      }
    } catch (...) {
      confirmed = false;
    }
  }
  if (fileWrites_ != snapWrites) {
    bool equal = false;
    const auto path = file();
    if (path) {
      QFile f(*path);
      if (!f.exists()) {
        equal = snapFile.empty();
      } else if (f.open(QIODevice::ReadOnly)) {
        OrderedJson disk = ::orvix::json::DecodeBytes<OrderedJson>(f.readAll());
        equal = disk.is_object() && disk.size() == snapFile.size();
        for (auto& [k, v] : snapFile.items()) equal = equal && disk.contains(k) && disk[k] == v;
      }
    }
    if (equal) {
      fileCache_ = snapFile;
    } else {
      const std::function<void(Map&)> back = [snapFile](Map& m) { m = snapFile; };
      const bool written = co_await updateFile(back);
      if (!written) confirmed = false;
    }
  }
  fileMode_ = snapMode;
  SessionStore fresh(secure_, supportFolder_);
  if (const bool met = (co_await fresh.read(kAccess)) != prevAccess; met) confirmed = false;
  if (const bool met = (co_await fresh.read(kRefresh)) != prevRefresh; met) confirmed = false;
  if (savedStarted && owner) {
    const auto now = parseSaved(co_await fresh.read(kSaved));
    const auto before = parseSaved(prevSaved).value_or(OrderedJson::object());
    if (const bool met = !now && (co_await fresh.read(kSaved)); met) {
      confirmed = false;
    } else {
      const OrderedJson nowObj = now.value_or(OrderedJson::object());
      const std::string a = nowObj.contains(o) ? nowObj[o].dump() : "";
      const std::string b = before.contains(o) ? before[o].dump() : "";
      if (a != b) confirmed = false;
    }
  }
  if (!confirmed) throw StateError("session_store_rollback_unconfirmed");
  co_return false;
}

async::Task<void> SessionStore::deleteMatching(std::map<QString, std::optional<QString>> expected,
                                               std::optional<QString> accountId) {
  const std::function<async::Task<void>()> action = [this, expected,
                                                     accountId]() -> async::Task<void> {
    if (expected.empty()) co_return;
    auto want = [&](const QString& k) {
      auto it = expected.find(k);
      return it == expected.end() ? std::optional<QString>() : it->second;
    };
    if (const bool met = (co_await read(kAccess)) != want(kAccess) ||
                         (co_await read(kRefresh)) != want(kRefresh);
        met)
      co_return;
    for (const QString& key : {kAccess, kRefresh}) {
      auto it = expected.find(key);
      if (const bool met = it != expected.end() && it->second && !(co_await remove(key)); met)
        throw StateError("session_store_cleanup_unconfirmed");
    }
    if (accountId && !accountId->isEmpty()) {
      auto saved = parseSaved(co_await read(kSaved));
      if (!saved) co_return;
      const std::string id = accountId->toStdString();
      if (saved->contains(id) && textMember((*saved)[id], "access") == want(kAccess) &&
          textMember((*saved)[id], "refresh") == want(kRefresh)) {
        saved->erase(id);
        if (const auto awaited = co_await write(kSaved, QString::fromStdString(saved->dump()));
            !awaited)
          throw StateError("session_store_cleanup_unconfirmed");
      }
    }
  };
  co_await mutate<void>(action);
}

async::Task<void> SessionStore::rememberSession(QString ownerId, nlohmann::ordered_json entry,
                                                Guard isCurrent) {
  const std::function<async::Task<void>()> action = [this, ownerId, entry,
                                                     isCurrent]() -> async::Task<void> {
    if (!current(isCurrent)) co_return;
    const auto text = co_await read(kSaved);
    if (!current(isCurrent)) co_return;
    OrderedJson saved = parseSaved(text).value_or(OrderedJson::object());
    saved[ownerId.toStdString()] = entry;
    co_await write(kSaved, QString::fromStdString(saved.dump()), isCurrent);
  };
  co_await mutate<void>(action);
}

async::Task<bool> SessionStore::update(
    QString key, std::function<std::optional<QString>(std::optional<QString>)> change) {
  const std::function<async::Task<bool>()> action = [this, key, change]() -> async::Task<bool> {
    auto reading = read(key);
    const std::optional<QString> now = co_await std::move(reading);
    const std::optional<QString> next = change(now);
    if (next == now) co_return true;
    if (!next) {
      auto removing = remove(key);
      const bool removed = co_await std::move(removing);
      co_return removed;
    }
    const QString value = *next;
    auto writing = write(key, value);
    const bool written = co_await std::move(writing);
    co_return written;
  };
  auto mutating = mutate<bool>(action);
  const bool done = co_await std::move(mutating);
  co_return done;
}

async::Task<void> SessionStore::forgetSession(QString ownerId, QString accessToken,
                                              Guard isCurrent) {
  const std::function<async::Task<void>()> action = [this, ownerId, accessToken,
                                                     isCurrent]() -> async::Task<void> {
    if (!current(isCurrent)) co_return;
    const auto text = co_await read(kSaved);
    if (!current(isCurrent)) co_return;
    auto saved = parseSaved(text);
    if (!saved) co_return;
    const std::string o = ownerId.toStdString();
    if (saved->contains(o) && textMember((*saved)[o], "access") == accessToken) {
      saved->erase(o);
      co_await write(kSaved, QString::fromStdString(saved->dump()), isCurrent);
    }
  };
  co_await mutate<void>(action);
}

}  // namespace tolvan::services
