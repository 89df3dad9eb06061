#include "app/services/connect/connect_attempts.h"

#include "app/services/connect/call_limit.h"
#include "app/services/my_vpn/my_vpn.h"

namespace tolvan::app {

namespace {

bool testAllows(const Check& test) {
  return !test || test();
}

// The stop of the attempt's own engine attempt; false without one.
async::Task<bool> stopOwnEngineAttempt(ApplyPtr apply, Adopt adoptIntent) {
  if (!apply) co_return false;
  co_return co_await apply->stopOwnedNativeAttempt(adoptIntent);
}

}  // namespace

namespace detail {
void afterLimit(std::chrono::milliseconds limit, std::function<void()> fire) {
  MyVPN::clock().after(limit, std::move(fire));
}
}  // namespace detail

ConnectAttempts::ConnectAttempts(std::shared_ptr<bool> life, std::function<Selection()> selection)
    : state_(std::make_shared<State>()) {
  state_->life = std::move(life);
  state_->selection = std::move(selection);
}

ConnectAttemptPtr ConnectAttempts::begin(ConnectArgs args, Check accountCurrent) {
  auto a = std::make_shared<ConnectAttempt>();
  a->args = std::move(args);
  const Selection now = state_->selection();
  a->protocol = a->args.protocol.value_or(now.protocol);
  a->accountCurrent = std::move(accountCurrent);
  a->selectedId = now.serviceId;
  a->capturedProtocol = now.protocol;
  a->switchSeq = now.switchSeq;
  a->intent = MyVPN::intentRevision;
  if (state_->inFlight) return nullptr;
  return a;
}

void ConnectAttempts::claim(const ConnectAttemptPtr& a) {
  a->start = a->own = nextOperation();
  if (a->args.onOwnOperation) a->args.onOwnOperation(a->start);
  state_->inFlight = true;
  a->admissionPending = true;
  state_->current = attemptCheck(a);
}

void ConnectAttempts::release(State& state, const ConnectAttempt& a) {
  if (state.operation == a.start) state.inFlight = false;
}

Check ConnectAttempts::ownerCheck(StatePtr state, ConnectAttemptPtr a) {
  return [state, a] {
    if (!*state->life || !testAllows(a->accountCurrent)) return false;
    const Selection now = state->selection();
    return now.serviceId == a->selectedId && now.protocol == a->capturedProtocol &&
           now.switchSeq == a->switchSeq && state->operation == a->own &&
           testAllows(a->args.ownerCurrent);
  };
}

Check ConnectAttempts::attemptCheck(StatePtr state, ConnectAttemptPtr a) {
  return [a, owner = ownerCheck(state, a)] {
    return !a->cancelledBeforeAdmission && owner() && MyVPN::intentRevision == a->intent &&
           testAllows(a->args.isCurrent);
  };
}

Check ConnectAttempts::ownerCheck(const ConnectAttemptPtr& a) const {
  return ownerCheck(state_, a);
}

Check ConnectAttempts::attemptCheck(const ConnectAttemptPtr& a) const {
  return attemptCheck(state_, a);
}

Adopt ConnectAttempts::ownIntent(const ConnectAttemptPtr& a) {
  return [a](int r) {
    if (r == a->intent || r == a->intent + 1) {
      a->intent = r;
      if (a->args.onOwnIntent) a->args.onOwnIntent(r);
    }
  };
}

Adopt ConnectAttempts::ownOperation(const ConnectAttemptPtr& a) {
  return [a](int n) {
    if (n == a->own + 1) {
      if (a->args.onOwnOperation) a->args.onOwnOperation(n);
      a->own = n;
    }
  };
}

PreparedStop ConnectAttempts::stop(const ConnectAttemptPtr& a) const {
  return [a, current = attemptCheck(a)] {
    return stopOwnEngineAttempt(current() ? a->apply : nullptr, ownIntent(a));
  };
}

Check ConnectAttempts::admissionCancel(const ConnectAttemptPtr& a) const {
  return [state = state_, a, current = attemptCheck(a)] {
    if (!a->admissionPending) return false;
    const bool owned = current();
    a->admissionPending = false;
    a->cancelledBeforeAdmission = true;
    if (!owned || !*state->life) return false;
    state->inFlight = false;
    return true;
  };
}

Check ConnectAttempts::pendingConnectCancel(const ConnectAttemptPtr& a) const {
  return [state = state_, a, current = attemptCheck(a)] {
    if (!a->pendingCancellable || !a->apply) return false;
    const bool owned = current() && state->selection().switchSeq == a->switchSeq;
    const int before = MyVPN::intentRevision;
    const int op = state->operation;
    if (!a->apply->cancelPendingConnect()) return false;
    const int after = MyVPN::intentRevision;
    if (!(owned && a->connectCalled && after == before + 1)) return false;
    if (!*state->life || state->operation != op || MyVPN::intentRevision != after) return false;
    state->inFlight = false;
    return true;
  };
}

void ConnectAttempts::openApply(const ConnectAttemptPtr& a) {
  a->apply = MyVPN::beginOwnedConfigurationApply(ownerCheck(a));
  a->pendingCancellable = true;
}

async::Task<bool> ConnectAttempts::call(ConnectAttemptPtr a, models::ActiveService service,
                                        std::chrono::milliseconds limit) {
  // After a wait only the shared state is read: the page may be gone.
  const StatePtr state = state_;
  const Check current = attemptCheck(a);
  if (!current() || a->apply->cancelled) {
    if (a->offlineAbort) co_await *a->offlineAbort;
    a->pendingCancellable = false;
    a->apply->finish();
    if (*state->life) release(*state, *a);
    co_return false;
  }
  ConnectOptions options;
  options.protocol = a->protocol;
  options.userInitiated = a->args.userInitiated;
  options.configurationApply = a->apply;
  auto connect = MyVPN::connectService(std::move(service), options);
  a->connectCalled = true;
  if (ownerCheck(a)()) ownIntent(a)(MyVPN::intentRevision);
  const auto settled = [a] { a->pendingCancellable = false; };
  try {
    a->answer = co_await withLimit(std::move(connect), limit, settled);
  } catch (...) {
    a->apply->finish();
    if (*state->life) release(*state, *a);
    throw;
  }
  if (!a->answer)
    MyVPN::trace(QString::fromStdString("connect: " + vpn::valueName(a->protocol) +
                                        " call exceeded " + std::to_string(limit.count() / 1000) +
                                        "s"));
  a->apply->finish();
  if (*state->life) release(*state, *a);
  if (!*state->life || state->operation != a->start) {
    if (a->offlineAbort) co_await *a->offlineAbort;
    co_return false;
  }
  co_return current();
}

}  // namespace tolvan::app
