#pragma once

// The web-site base every site link uses: restored at start, chosen by
// fetching each candidate's web manifest (the backend's recommendation
// first), refreshed after 120 s, asking the backend at most every 1800 s.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/services/http/http_types.h"
#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::services {

class SiteEndpoint {
 public:
  static QStringList candidates();
  static QString current();
  static QString url(const QString& path) { return current() + path; }
  static async::Task<void> restore();
  static async::Task<QString> ready();
  static async::Task<QString> select();
  static void accountChanged();
  // A return to the foreground: the next ready() selects and asks again.
  static void clearFreshness();
  static async::Task<bool> probe(QString base);

  static inline std::function<async::Task<std::optional<QString>>()> serverChoiceFetcher;
  static inline std::function<qint64()> nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  static inline http::Duration probeLimit{5000};
  static inline const QString kSelectedKey = QStringLiteral("site_endpoint_selected");
  static inline const QString kServerChoiceKey = QStringLiteral("site_endpoint_server_choice");
  static void resetForTesting();

 private:
  static async::Task<QString> doSelect();
  static async::Task<void> refreshServerChoice(int generation);

  static inline QString current_;
  static inline std::optional<QString> serverChoice_;
  static inline std::optional<qint64> fetchTime_;
  static inline std::optional<qint64> selectionTime_;
  static inline SharedTask<std::monostate> restoring_;
  static inline SharedTask<QString> selecting_;
  static inline int generation_ = 0;
  static inline bool ignoreServerChoice_ = false;
};

}  // namespace tolvan::services
