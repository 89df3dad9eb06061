#pragma once

// Flow B's quiz page: up to four questions while the servers are measured,
// then the plan they make. Its one hand-over (the plan, or the skip plan)
// goes to the quiz session, which releases the waiting picker, and the page
// closes with true. It never closes any other way by itself.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/flow_b/quiz_countries.h"
#include "app/features/nopay/flow_b/quiz_logic.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

Q_DECLARE_METATYPE(std::shared_ptr<tolvan::nopay::NopayQuizSession>)

namespace tolvan::nopay {

class NopayBcEvents;

// The questions to ask, in order: 1, 4 when the entry lies at home, 2 when
// the start names a direct country and the entry answer is not yes, then 3.
std::vector<int> nopayQuizAskOrder(const NopayQuizStarted& start, const NopayQuizAnswers& answers);
// Pair or single on the result screen: the user's choice where a pair can be
// had, else what the answers and the plan make of it.
bool nopayQuizPairMode(const std::optional<NopayB5Plan>& plan, const NopayQuizAnswers& answers,
                       std::optional<bool> pairChoice);

class NopayQuizPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(int step READ step NOTIFY changed)
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit NopayQuizPageState(QObject* parent = nullptr);
  ~NopayQuizPageState() override;

  Q_INVOKABLE void start(QQuickItem* page, QObject* engine, const QVariant& session);
  int step() const { return step_; }
  QVariantMap view() const;

  // A card's tap on question `question` (1 purpose, 2 direct, 3 network, 4 entry)
  // with the value's wire word.
  Q_INVOKABLE void answer(int question, const QString& value);
  Q_INVOKABLE void skip();
  // A back key or gesture: skips on a question, returns to the last one from the result.
  Q_INVOKABLE void back();
  Q_INVOKABLE void change();
  Q_INVOKABLE void choosePair(bool pair);
  Q_INVOKABLE void go();

  // Opens the country sheet over the page; tests answer it themselves.
  static inline std::function<async::Task<std::optional<NopayQuizCountry>>(
      QQuickItem* page, NopayEngine& engine, std::vector<NopayQuizExit> exits,
      QString countryWanted)>
      chooseCountry;

 Q_SIGNALS:
  void changed();

 private:
  NopayQuizStarted start() const;
  std::vector<int> order() const;
  int next(int question) const;
  std::int64_t sinceShown() const;
  NopayBcEvents& log();
  void goTo(int step);
  void shown();
  void after(int step);
  void submit(bool pair, bool skipped);
  async::Task<> pickCountry();
  async::Task<> listenForMeasure(std::shared_ptr<NopayQuizSession::Measured> measured);
  std::optional<NopayB5Plan> plan() const;
  QVariantMap questionView() const;
  QVariantMap resultView() const;

  QPointer<QQuickItem> page_;
  QPointer<NopayEngine> engine_;
  std::shared_ptr<NopayQuizSession> session_;
  std::unique_ptr<NopayBcEvents> log_;
  int step_ = 1;
  NopayQuizAnswers answers_;
  std::optional<NopayQuizMeasure> measure_;
  std::optional<bool> pairChoice_;
  std::int64_t shownAtMs_ = 0;
  bool submitted_ = false;
  bool choosing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The page under the route name "Nopay Quiz Page".
app::PageSpec nopayQuizPage(NopayEngine& engine, std::shared_ptr<NopayQuizSession> session);
// Pushes it; true once it handed over a plan, none when it was removed first.
async::Task<std::optional<bool>> showNopayQuizPage(app::NavigatorState* navigator,
                                                   NopayEngine& engine,
                                                   std::shared_ptr<NopayQuizSession> session);

}  // namespace tolvan::nopay
