#include "app/features/nopay/pick/nopay_probe_measure.h"

#include <QTimer>

#include "platform/async/completer.h"

namespace tolvan::nopay {

NopayProbeMeasure::NopayProbeMeasure(SshBannerProbeRunner& runner) : runner_(runner) {}

namespace {

struct Run {
  std::int64_t seq = 0;
  std::map<QString, QString> kindOf;
  std::map<QString, int> targetsOf;  // kind → targets
  std::map<QString, ProbeResult> results;
  std::int64_t enough = 0;
  bool graceOver = false;
  std::shared_ptr<async::Completer<>> done = async::Completer<>::create();

  bool enoughNow() const {
    if (results.size() >= kindOf.size()) return true;
    if (graceOver)
      for (const auto& [cid, r] : results)
        if (r.ok) return true;
    if (enough < 1) return false;
    for (const auto& [kind, total] : targetsOf) {
      int answered = 0, ok = 0;
      for (const auto& [cid, r] : results)
        if (kindOf.at(cid) == kind) {
          ++answered;
          if (r.ok) ++ok;
        }
      if (answered < total && ok < std::min<std::int64_t>(enough, total)) return false;
    }
    return true;
  }
};

}  // namespace

async::Task<std::vector<ProbeResult>> NopayProbeMeasure::measure(std::vector<ProbeTarget> targets,
                                                                 NopayProbeSpec spec) {
  auto core = core_;
  auto run = std::make_shared<Run>();
  run->seq = ++core->seq;
  run->enough = spec.enough;
  for (const auto& t : targets) {
    run->kindOf[t.cid] = t.kind;
    ++run->targetsOf[t.kind];
  }
  QTimer grace;
  grace.setSingleShot(true);
  // A coarse timer may fire 5 % early: the grace time is a floor.
  grace.setTimerType(Qt::PreciseTimer);
  if (spec.grace.count() >= 1) {
    QObject::connect(&grace, &QTimer::timeout, [run] {
      run->graceOver = true;
      if (!run->done->isCompleted() && run->enoughNow()) run->done->complete();
    });
    grace.start(spec.grace);
  }
  auto onResult = [run, core](const ProbeResult& r) {
    if (core->seq != run->seq) return;
    if (run->done->isCompleted()) {
      core->late.push_back(r);
      return;
    }
    run->results.emplace(r.cid, r);
    if (run->enoughNow()) run->done->complete();
  };
  auto whenAll = [](SshBannerProbeRunner* runner, std::vector<ProbeTarget> targets,
                    NopayProbeSpec spec, SshBannerProbeRunner::OnResult onResult,
                    std::shared_ptr<Run> run) -> async::Task<> {
    try {
      auto awaited1 = runner->probeAll(targets, spec, onResult);
      const std::vector<ProbeResult> all = co_await std::move(awaited1);
      if (run->done->isCompleted()) co_return;
      for (const auto& r : all) run->results.emplace(r.cid, r);
      run->done->complete();
    } catch (...) {
      run->done->fail(std::current_exception());
    }
  };
  async::detach(whenAll(&runner_, targets, spec, onResult, run));
  co_await *run->done;
  grace.stop();
  for (auto& r : core->late) run->results.emplace(r.cid, r);
  core->late.clear();
  std::vector<ProbeResult> out;
  for (const auto& t : targets)
    if (auto it = run->results.find(t.cid); it != run->results.end()) out.push_back(it->second);
  co_return out;
}

std::vector<ProbeResult> NopayProbeMeasure::takeLate() {
  std::vector<ProbeResult> late;
  late.swap(core_->late);
  return late;
}

}  // namespace tolvan::nopay
