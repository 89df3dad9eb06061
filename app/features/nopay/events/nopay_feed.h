#pragma once

// The live picture of a start in progress and of the running trial's
// checks: which servers were probed and how fast, where the test exits,
// whether it runs as a pair, whether the connect succeeded and how each
// check category fared. Every trial event goes through log(), which writes it
// to the outbox first and then reads it here.

#include <QObject>
#include <QString>
#include <map>
#include <optional>
#include <vector>

#include "app/features/nopay/events/nopay_events.h"
#include "app/features/nopay/models/nopay_api_records.h"

namespace tolvan::nopay {

struct NopayPlace {
  QString countryCode, countryName, cityName;
  static NopayPlace of(const NopayRouteNode& node) {
    return {node.country, node.countryName, node.cityName};
  }
  bool operator==(const NopayPlace&) const = default;
};

struct NopayProbeRow {
  NopayPlace place;
  QString kind;  // "single" or "entry"
  std::optional<bool> answer;
  std::optional<std::int64_t> ms;
};

enum class NopayCheckCategory { foreign, video, social, messenger, localDirect, speed };
enum class NopayChipState { pending, ok, failed, unverified, applied };
QString wireWord(NopayCheckCategory category);

struct NopayPickView {
  std::vector<std::pair<QString, NopayProbeRow>> probes;
  bool measured = false;
  std::optional<std::int64_t> slowestProbe;
  bool pair = false;
  std::optional<NopayPlace> exitPlace, entryPlace;
  std::optional<std::int64_t> entryRtt;
  bool connected = false;
  QString countryCode, countryName;
};

class NopayFeed : public QObject {
  Q_OBJECT
 public:
  explicit NopayFeed(NopayEventSink& outbox) : outbox_(outbox) {}

  void log(const QString& name, const Json& props);
  void onStart(const NopayStart& start);
  void onConnect(const NopayConnect& connect);
  void reset();

  const std::vector<std::pair<QString, NopayProbeRow>>& probes() const { return rows_; }
  NopayPickView view(const QString& countryCode, const QString& countryName) const;
  const std::optional<NopayStart>& start() const { return start_; }
  const std::optional<NopayConnect>& lastConnect() const { return lastConnect_; }
  bool pair() const { return pair_; }
  bool measured() const { return measured_; }
  bool connected() const { return connected_; }
  std::optional<std::int64_t> slowestProbe() const { return slowest_; }
  std::optional<NopayPlace> exitPlace() const { return exitPlace_; }
  std::optional<NopayPlace> entryPlace() const { return entryPlace_; }
  std::optional<std::int64_t> entryRtt() const { return entryRtt_; }
  const std::map<NopayCheckCategory, NopayChipState>& chips() const { return chips_; }
  const std::optional<Json>& lastCheckResult() const { return lastCheck_; }

 Q_SIGNALS:
  void changed();

 private:
  bool observe(const QString& name, const Json& props);
  NopayProbeRow* row(const QString& label);
  void add(const QString& label, NopayProbeRow row);

  NopayEventSink& outbox_;
  std::optional<NopayStart> start_;
  std::vector<std::pair<QString, NopayProbeRow>> rows_;
  bool measured_ = false;
  std::optional<std::int64_t> slowest_;
  bool pair_ = false;
  std::optional<NopayPlace> exitPlace_, entryPlace_;
  std::optional<std::int64_t> entryRtt_;
  bool connected_ = false;
  std::map<NopayCheckCategory, NopayChipState> chips_;
  std::optional<NopayConnect> lastConnect_;
  std::optional<Json> lastCheck_;
};

}  // namespace tolvan::nopay
