#pragma once

// The quiz's country sheet: the service's countries with a search, each
// marked with whether the test can run there or which test exit stands in
// for it. It answers the chosen country, or none when dismissed.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/flow_b/quiz_countries.h"
#include "app/features/nopay/flow_b/quiz_logic.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

// The loaded countries, the first of each code kept, with the test exits'
// countries the list lacks; exit countries first, then by name in code order.
std::vector<NopayQuizCountry> nopayQuizCountryMerge(const std::vector<NopayQuizCountry>& loaded,
                                                    const std::vector<NopayQuizExit>& exits);
// The query, trimmed and in lower case, is empty or in the name or a city.
bool nopayQuizCountryMatches(const NopayQuizCountry& country, const QString& query);

class NopayQuizCountryState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool canChoose READ canChoose NOTIFY changed)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  explicit NopayQuizCountryState(QObject* parent = nullptr) : QObject(parent) {}
  ~NopayQuizCountryState() override { *alive_ = false; }

  // `exits` as the sheet was given them (a list of {cid, country, countryName}).
  Q_INVOKABLE void start(QObject* engine, const QVariantList& exits, const QString& countryWanted);
  bool loading() const { return !countries_; }
  QVariantList rows() const;
  bool canChoose() const;
  QString query() const { return query_; }
  // {title, search, choose}
  QVariantMap texts() const;
  void setQuery(const QString& query);
  Q_INVOKABLE void select(const QString& code);
  // The selected country as the sheet answers it: {code, name, cities}.
  Q_INVOKABLE QVariantMap chosen() const;

  // The service's countries in `language`; the live engine's list by default.
  static inline std::function<async::Task<std::vector<NopayQuizCountry>>(NopayEngine&, QString)>
      load;

 Q_SIGNALS:
  void changed();

 private:
  async::Task<> loadCountries(QString language);
  const NopayQuizCountry* selectedCountry() const;

  QPointer<NopayEngine> engine_;
  std::vector<NopayQuizExit> exits_;
  std::optional<std::vector<NopayQuizCountry>> countries_;
  QString query_, selected_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

QVariantList nopayQuizExitsVariant(const std::vector<NopayQuizExit>& exits);

async::Task<std::optional<NopayQuizCountry>> showNopayQuizCountrySheet(
    QQuickItem* context, NopayEngine& engine, std::vector<NopayQuizExit> exits,
    QString countryWanted);

}  // namespace tolvan::nopay
