#pragma once

// The country and city list of the change-location page, the one-time slot
// sheet and the gift's redeem page: search, the selection footer with its
// city choice, round-trip labels per row, and the background measurement of
// the listed hosts. It holds no location data of its own: the page hands it
// countries and a selection, and hears of picks.

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/features/best_location/location_latency.h"
#include "app/features/best_location/location_probe.h"
#include "app/features/best_location/location_rtt_label.h"
#include "app/models/vpn_package_model.h"

namespace tolvan::app {

class LocationPickerState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(bool searching READ searching NOTIFY changed)
  // Country rows, or search results while searching: {key, countryId, cityId, title, subtitle,
  // flag, recommended, badge ("ru-warning", "ru-ok" or ""), selected, rtt}.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(int resultCount READ resultCount NOTIFY changed)
  Q_PROPERTY(QString resultCountText READ resultCountText NOTIFY changed)
  // {shown, country, city, showCountry, changeLink, ruOk, ruWarning, cityChoice, cities}.
  Q_PROPERTY(QVariantMap footer READ footer NOTIFY changed)
  Q_PROPERTY(bool scrolled READ scrolled NOTIFY changed)
  Q_PROPERTY(bool showBest READ showBest NOTIFY changed)
  // The best-location card's title and its hint line: the kept result once there is one.
  Q_PROPERTY(QString bestTitle READ bestTitle NOTIFY changed)
  Q_PROPERTY(QString bestHint READ bestHint NOTIFY changed)

 public:
  using ProbeFactory = std::function<
      std::pair<std::function<void()>, std::shared_ptr<best_location::LocationProbe>>()>;
  using Label = std::function<QVariantMap(const models::VpnCountry&, const models::VpnCity*)>;

  explicit LocationPickerState(QObject* parent = nullptr);
  ~LocationPickerState() override;

  // A new list starts a new measurement; the same contents again do not.
  void setCountries(std::vector<models::VpnCountry> countries);
  void setSelection(std::optional<QString> countryId, std::optional<QString> cityId);
  const std::vector<models::VpnCountry>& countries() const { return *countries_; }

  std::function<void(const models::VpnCountry&, const models::VpnCity&)> onSelect;
  std::function<void()> onMeasured;
  // None turns labels off.
  Label rttLabelFor;
  // None turns the background measurement off.
  ProbeFactory probeFactory;
  // None hides the best-location card.
  std::function<void()> onFindBest;
  std::string languageCode() const;

  QString query() const { return query_; }
  bool searching() const { return !query_.trimmed().isEmpty(); }
  QVariantList rows() const;
  int resultCount() const;
  QString resultCountText() const;
  QVariantMap footer() const;
  bool scrolled() const { return scrolled_; }
  bool showBest() const { return static_cast<bool>(onFindBest); }
  // The kept result of the last best-location test, or none.
  void setBest(std::optional<best_location::LocationLatency> best);
  QString bestTitle() const;
  QString bestHint() const;
  bool measuring() const { return measuring_; }
  // The sorted list the rows and the search use.
  std::vector<models::VpnCountry> sorted() const;

  Q_INVOKABLE void setQuery(const QString& text);
  Q_INVOKABLE void clearSearch();
  Q_INVOKABLE void pickCountry(const QString& countryId);
  Q_INVOKABLE void pickResult(const QString& countryId, const QString& cityId);
  Q_INVOKABLE void openCityChoice();
  Q_INVOKABLE void chooseCity(const QString& cityId);
  Q_INVOKABLE void setScrolled(bool scrolled);
  Q_INVOKABLE void findBest();
  // The app went to or came back from the background.
  void setForeground(bool foreground);

  static QVariantMap labelFor(const models::VpnCountry& country, const models::VpnCity* city);
  // A label's view as the rows show it; empty for none.
  static QVariantMap labelView(const std::optional<best_location::RttLabelView>& view);

 Q_SIGNALS:
  void changed();

 private:
  std::optional<models::VpnCountry> selectedCountry() const;
  void measure();
  async::Task<> measure_();

  std::shared_ptr<const std::vector<models::VpnCountry>> countries_;
  std::optional<best_location::LocationLatency> best_;
  std::optional<QString> selectedCountryId_, selectedCityId_;
  QString query_;
  bool cityChoiceOpen_ = false;
  bool scrolled_ = false;
  std::optional<QString> pinnedCountryId_, pickedCountryId_;
  bool foreground_ = true;
  bool started_ = false;
  bool measuring_ = false;
  bool remeasure_ = false;
  std::shared_ptr<const std::vector<models::VpnCountry>> measuringList_;
  int rttListener_ = 0, cacheListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
