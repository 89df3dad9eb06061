#pragma once

// The best-location page's state: one view per phase of its test (intro,
// measuring or downloading, the results as one location or as an entry with
// its exits, the failure), the page's switches, and the choice handed back
// to the opener through its callbacks. The rules of the results are static
// so that they are checked without a page.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/features/best_location/best_location_controller.h"
#include "app/services/http/http_types.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct DirectCountry {
  QString code;  // two lower-case letters
  QString name;
  // The home country of a split-intent answer ({"data": {"home_country", "home_country_name"}}).
  static std::optional<DirectCountry> fromResponse(const std::optional<http::Json>& response);
};

struct RuleCountry {
  QString code;
  QString name;
};

struct BestLocationSetup {
  std::set<std::string> owned;  // package ids the account has a service on
  std::optional<DirectCountry> home;
  std::vector<RuleCountry> ruleCountries;
};

struct BestLocationExit {
  QString country;  // rule country code
  best_location::LocationLatency location;
};

// What the opener hands the page.
struct BestLocationPageInputs {
  std::shared_ptr<best_location::BestLocationController> controller;
  best_location::BestLocationMode initialMode = best_location::BestLocationMode::entryAndExit;
  // Loads (and reloads on retry) the setup; none when it failed.
  std::function<async::Task<std::optional<BestLocationSetup>>()> prepareSetup;
  std::function<async::Task<std::optional<DirectCountry>>()> loadHome;
  std::function<void(best_location::LocationLatency, bool homeDirect)> onPick;
  std::function<void(best_location::LocationLatency, bool homeDirect)> onUseOwned;
  std::function<void(best_location::LocationLatency entry,
                     std::vector<best_location::LocationLatency> exits, bool homeDirect,
                     std::vector<BestLocationExit> customExits,
                     std::vector<best_location::LocationLatency> toTake)>
      onPair;
};

// One choice of the pick sheet: a rule's country or its exit.
struct PickOption {
  QString key;
  QString flag;
  QString label;
  QString note;
  QString right;
  QString rightColor;
};

// A location of the round-trip cache shown as an earlier result.
struct EarlierResult {
  models::VpnCountry country;
  models::VpnPackage package;
  services::LocationRtt row;
};

// The pair view's legs.
struct BestLocationPair {
  std::optional<best_location::LocationLatency> entry;
  std::optional<best_location::LocationLatency> exit;
  std::vector<best_location::LocationLatency> further;  // at most three
  std::vector<best_location::LocationLatency> newExits;
  std::vector<best_location::LocationLatency> toBuy;
  std::vector<BestLocationExit> customExits;
};

class BestLocationPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // A std::shared_ptr<BestLocationPageInputs>.
  Q_PROPERTY(QVariant inputs READ inputs WRITE setInputs NOTIFY changed)
  // "intro", "measuring", "download", "preparing", "single", "pair" or "failed".
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(QString mode READ modeName NOTIFY changed)
  Q_PROPERTY(bool fullCheck READ fullCheck NOTIFY changed)
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(QString startLabel READ startLabel NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
  // The measuring view's subtitle, by the chosen mode.
  Q_PROPERTY(QString measuringSubtitle READ measuringSubtitle NOTIFY changed)
  // Rows: {key, label, flag, ms, color}.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  // {stage, speed, amount, progress, indeterminate, locations, label}.
  Q_PROPERTY(QVariantMap download READ download NOTIFY changed)
  // {shown, rows: [{label, text, color}], fallback}.
  Q_PROPERTY(QVariantMap summary READ summary NOTIFY changed)
  // Choice cards: {key, label, flag, ms, color, badge, rank}.
  Q_PROPERTY(QVariantList choices READ choices NOTIFY changed)
  // {shown, label, flag, ms, color}.
  Q_PROPERTY(QVariantMap ownedFit READ ownedFitCard NOTIFY changed)
  // {shown, entry: {...}, exit: {...}, further: [{key, label, ms, color, ticked}], button,
  // buttonKey, ownedToggle, ownedToggleShown}.
  Q_PROPERTY(QVariantMap pair READ pairCard NOTIFY changed)
  // {shown, on, flag, name, text, title, badge, body}.
  Q_PROPERTY(QVariantMap home READ homeCard NOTIFY changed)
  // The intro's earlier results, at most five: {key, flag, label, ms, color, age}.
  Q_PROPERTY(QVariantList earlier READ earlier NOTIFY changed)
  // The pair view's custom rules: {shown, rows: [{id, key, country, countryPicked, exit,
  // exitPicked, exitMs, exitColor}]}.
  Q_PROPERTY(QVariantMap customRules READ customRules NOTIFY changed)
  // The open pick sheet: {open, title, hint, query, options: [{key, flag, label, note, right,
  // rightColor, selected}]}.
  Q_PROPERTY(QVariantMap pickSheet READ pickSheet NOTIFY changed)
  Q_PROPERTY(QString setupStatus READ setupStatus NOTIFY changed)
  Q_PROPERTY(bool setupRetryShown READ setupFailed NOTIFY changed)
  // The setup failure counts as seen while it shows for the current account, once per load.
  Q_PROPERTY(bool setupFailureNoticed READ setupFailureNoticed NOTIFY changed)
  Q_PROPERTY(int setupGeneration READ setupGeneration NOTIFY changed)

 public:
  explicit BestLocationPageState(QObject* parent = nullptr);
  ~BestLocationPageState() override;

  QVariant inputs() const;
  void setInputs(const QVariant& value);
  void setInputs(std::shared_ptr<BestLocationPageInputs> inputs);

  QString view() const;
  QString modeName() const;
  bool fullCheck() const;
  bool running() const;
  QString startLabel() const;
  double progress() const;
  QString progressText() const;
  QString measuringSubtitle() const;
  QVariantList rows() const;
  QVariantMap download() const;
  QVariantMap summary() const;
  QVariantList choices() const;
  QVariantMap ownedFitCard() const;
  QVariantMap pairCard() const;
  QVariantMap homeCard() const;
  QString setupStatus() const;
  bool setupFailed() const { return setupFailed_; }
  bool setupFailureNoticed() const;
  int setupGeneration() const { return setupGen_; }
  QVariantList earlier() const;
  QVariantMap customRules() const;
  QVariantMap pickSheet() const;

  Q_INVOKABLE void setMode(const QString& mode);
  Q_INVOKABLE void setFullCheck(bool on);
  Q_INVOKABLE void start();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void retrySetup();
  Q_INVOKABLE void cancelSpeed();
  Q_INVOKABLE void pickChoice(int index);
  Q_INVOKABLE void useOwnedFit();
  Q_INVOKABLE void toggleExtra(const QString& location);
  Q_INVOKABLE void toggleOwned();
  Q_INVOKABLE void setHomeDirect(bool on);
  Q_INVOKABLE void takePair();
  // The pick sheet of the pair's entry (answered locations only) or of its exit (any location
  // but the entry); the chosen key becomes the controller's entryId or exitId.
  Q_INVOKABLE void changeEntry();
  Q_INVOKABLE void changeExit();
  // The custom rules: a new row with the current exit, a row removed, and the pick sheet of a
  // row's country or exit, whose chosen key the row keeps.
  Q_INVOKABLE void addRule();
  Q_INVOKABLE void removeRule(int id);
  Q_INVOKABLE void pickRuleCountry(int id);
  Q_INVOKABLE void pickRuleExit(int id);
  Q_INVOKABLE void setPickQuery(const QString& query);
  Q_INVOKABLE void choosePick(const QString& key);
  Q_INVOKABLE void closePick();
  // The page leaves the screen.
  Q_INVOKABLE void dispose();

  // --- rules
  static QString latencyColor(std::optional<int> ms);
  static std::optional<best_location::LocationLatency> ownedFit(
      const best_location::BestLocationResult& outcome, const std::set<std::string>& owned);
  static std::optional<best_location::LocationLatency> entryFor(
      const best_location::BestLocationResult& outcome, const std::set<std::string>& owned);
  static std::vector<best_location::LocationLatency> exitsFrom(
      const best_location::BestLocationResult& outcome,
      const best_location::LocationLatency& entry);
  static BestLocationPair pairOf(const best_location::BestLocationResult& outcome,
                                 const std::set<std::string>& owned,
                                 const std::optional<std::string>& entryId,
                                 const std::optional<std::string>& exitId,
                                 const std::set<std::string>& extraExits,
                                 const std::vector<best_location::CustomExitRow>& rows);
  // "best_location_buy_n." and the plural category of `n` in `locale`.
  static QString buyLabelKey(int n, const QString& locale);
  static int nextRowId(const std::vector<best_location::CustomExitRow>& rows);
  // The rule countries row `rowId` may take: none another row uses, and not the home country
  // while home traffic goes direct.
  static std::vector<RuleCountry> rowCountries(
      const std::vector<best_location::CustomExitRow>& rows, int rowId,
      const std::vector<RuleCountry>& ruleCountries, const std::optional<QString>& homeCode);

  // Per country and city the fastest location the round-trip cache holds a row for, at most
  // five, fastest first; `rowOf` answers a location's valid row.
  static std::vector<EarlierResult> earlierOf(
      const std::vector<models::VpnCountry>& countries,
      const std::function<std::optional<services::LocationRtt>(const QString&)>& rowOf);
  // The options whose label, note or key holds the trimmed, lower-cased query.
  static std::vector<PickOption> matching(const std::vector<PickOption>& options,
                                          const QString& query);

  const std::optional<BestLocationSetup>& setup() const { return setup_; }
  bool homeDirectOn() const;

 Q_SIGNALS:
  void changed();
  // The page asks its navigator to close it.
  void closeRequested();

 private:
  void attach();
  void detach();
  async::Task<> loadSetup();
  async::Task<> loadHome();
  std::set<std::string> owned() const;
  std::optional<DirectCountry> homeCountry() const;
  bool isOwned(const best_location::LocationLatency& e) const;
  QString labelOf(const best_location::LocationLatency& e) const;
  QVariantMap rowOf(const best_location::LocationLatency& e) const;
  BestLocationPair currentPair() const;
  best_location::BestLocationMode mode() const;

  std::shared_ptr<BestLocationPageInputs> in_;
  std::optional<best_location::BestLocationMode> mode_;
  bool homeDirect_ = true;
  bool ignoreOwned_ = false;
  std::set<std::string> extraExits_;
  std::optional<BestLocationSetup> setup_;
  std::optional<DirectCountry> homeCountry_;
  bool setupFailed_ = false;
  int setupGen_ = 0;
  int homeGen_ = 0;
  bool gateHeld_ = false;
  int rttListener_ = 0;
  QMetaObject::Connection controllerConnection_;
  enum class PickKind { ruleCountry, ruleExit, entryLeg, exitLeg };
  // One option per location of the outcome; `except` is left out, and without it so is every
  // location that did not answer.
  std::vector<PickOption> legOptions(const std::optional<best_location::LocationLatency>& except) const;
  void openLegPick(PickKind kind, const QString& selected,
                   const std::optional<best_location::LocationLatency>& except);
  struct Pick {
    PickKind kind = PickKind::ruleCountry;
    int rowId = 0;
    QString title;
    QString hint;
    QString selected;
    std::vector<PickOption> options;
  };
  std::optional<Pick> pick_;
  QString pickQuery_;
  QString tracedView_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app

Q_DECLARE_METATYPE(std::shared_ptr<tolvan::app::BestLocationPageInputs>)
