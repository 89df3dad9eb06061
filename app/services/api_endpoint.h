#pragma once

// The API base every request uses: restored at start, chosen by probing the
// candidates' "/health" in priority order, failed over (once per failed
// base, shared by every request that hit it) into a 900 s quarantine, and
// widened by the emergency doors the trial discovers.

#include <QDateTime>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>

#include "app/services/http/http_client.h"
#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::services {

class ApiEndpoint {
 public:
  using BaseHook = std::function<std::optional<QStringList>()>;
  using Guard = std::function<bool()>;

  static QStringList candidates();
  static QStringList hosts();
  static QStringList allKnownHosts();
  static QString current();

  static async::Task<void> restore();
  static async::Task<QString> ready();
  static async::Task<QString> select(bool force = false, Guard isCurrent = {});
  static async::Task<std::optional<QString>> switchAfterFailure(const QString& failedBase);
  static std::optional<QString> matchingBase(const QUrl& uri);
  static QString replaceBase(const QUrl& url, const QString& oldBase, const QString& newBase);
  static async::Task<std::optional<QString>> reachableCandidate();
  static async::Task<bool> currentEndpointReachable();
  static void configureMirrorHttpClient(http::HttpClient& client);
  // The bad-certificate policy of every API client (true accepts): pinned keys
  // of direct subdomains of the mirror domains on port 443.
  static bool acceptsMirrorSubdomainCertificate(const QSslCertificate& certificate, const QString& host, int port);
  static std::shared_ptr<http::HttpAdapter> mirrorAdapter();

  static inline BaseHook candidateHook;
  static inline BaseHook doorHook;
  static inline BaseHook fallbackDoorHook;

  // Wall clock in ms, replaceable by tests.
  static inline std::function<qint64()> nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  static inline http::Duration probeLimit{5000};
  static bool isQuarantined(const QString& base);
  static void resetForTesting();

  static inline const QString kPreferenceKey = QStringLiteral("api_endpoint_selected");
  static constexpr qint64 kQuarantineMs = 900'000;

 private:
  static QStringList emergencyDoors();
  static QStringList allKnownBases();
  static async::Task<bool> probe(QString base);
  static SharedTask<bool> selectionProbe(const QString& base);
  static async::Task<std::optional<int>> firstAnsweredInPriority(std::vector<SharedTask<bool>> probes,
                                                                 std::function<bool(int)> accept);
  static async::Task<void> doRestore();
  static async::Task<QString> doSelect();
  static async::Task<QString> selectOwned(Guard isCurrent);
  static async::Task<void> adopt(QString base, Guard isCurrent = {});
  static async::Task<std::optional<QString>> doSwitch(QString failed);
  static async::Task<std::optional<QString>> race(QStringList bases);
  static async::Task<std::monostate> persistStep(SharedTask<std::monostate> previous, QString base, Guard guard,
                                                 int generation);

  static inline QString current_;
  static inline std::optional<QString> restoredBase_;
  static inline SharedTask<std::monostate> restoring_;
  static inline SharedTask<QString> selecting_;
  static inline bool selectedOnce_ = false;
  static inline int generation_ = 0;
  static inline std::map<QString, qint64> failedUntil_;
  static inline std::map<QString, SharedTask<std::optional<QString>>> switching_;
  static inline std::map<QString, SharedTask<bool>> selectionProbes_;
  static inline SharedTask<std::monostate> persisting_;
};

}  // namespace tolvan::services
