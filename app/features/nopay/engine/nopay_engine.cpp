/*
 * Supplies the shared parts of the engine interface: names for its enums, counts over the home
 * chips, default answers for the optional operations, and the process-wide slot for the current
 * engine. While that slot is empty, Nopay::engine() falls back to an owned NopayEngineOff.
 * setEngine changes the slot and raises a counter, so code that keeps an engine reference has to
 * watch the counter and ask again.
 */
#include "app/features/nopay/engine/nopay_engine.h"

namespace tolvan::nopay {

QString memberName(NopayHomeStage stage) {
  switch (stage) {
    case NopayHomeStage::hidden:
      return QStringLiteral("hidden");
    case NopayHomeStage::offer:
      return QStringLiteral("offer");
    case NopayHomeStage::picking:
      return QStringLiteral("picking");
    case NopayHomeStage::running:
      return QStringLiteral("running");
    case NopayHomeStage::vpnOff:
      return QStringLiteral("vpnOff");
    case NopayHomeStage::returnWindow:
      return QStringLiteral("returnWindow");
    case NopayHomeStage::failed:
      return QStringLiteral("failed");
    case NopayHomeStage::offline:
      return QStringLiteral("offline");
    case NopayHomeStage::apiDown:
      return QStringLiteral("apiDown");
  }
  // The switch has no default, so a compiler can warn about a stage without a name; a value
  // outside the enum gives an empty string.
  return {};
}

QString memberName(NopayTunnelLook look) {
  switch (look) {
    case NopayTunnelLook::idle:
      return QStringLiteral("idle");
    case NopayTunnelLook::connecting:
      return QStringLiteral("connecting");
    case NopayTunnelLook::connected:
      return QStringLiteral("connected");
    case NopayTunnelLook::disconnecting:
      return QStringLiteral("disconnecting");
    case NopayTunnelLook::reconnecting:
      return QStringLiteral("reconnecting");
  }
  return {};
}

QString memberName(NopayStartResultKind kind) {
  // Indexed by the enumerator's number, so the order here must match NopayStartResultKind: refused
  // is 2 and gives "refused". A kind added there without a name here would read past the array.
  static const char* const names[] = {"connected",       "otherVpn",       "refused",
                                      "busy",            "unreachable",    "pickFailed",
                                      "permissionDenied", "sysextApproval", "sysextLocation",
                                      "cancelled"};
  return QString::fromLatin1(names[static_cast<int>(kind)]);
}

std::vector<NopayCheckCategory> nopayChipOrder(bool directRouting) {
  std::vector<NopayCheckCategory> out{NopayCheckCategory::foreign, NopayCheckCategory::video,
                                      NopayCheckCategory::social, NopayCheckCategory::messenger};
  if (directRouting) out.push_back(NopayCheckCategory::localDirect);
  return out;
}

QString nopayPlaceLabel(const NopayPlace& place) {
  QStringList parts;
  if (!place.countryName.isEmpty()) parts << place.countryName;
  if (!place.cityName.isEmpty()) parts << place.cityName;
  return parts.join(QStringLiteral(" · "));
}

std::optional<NopayChip> NopayHomeView::firstFailed() const {
  for (const NopayChip& c : chips)
    if (c.state == NopayChipState::failed) return c;
  return std::nullopt;
}

// An unverified chip counts in chipsDone but not here: ok, applied, unverified and pending give
// chipsOk 2 and chipsDone 3.
int NopayHomeView::chipsOk() const {
  return int(std::count_if(chips.begin(), chips.end(), [](const NopayChip& c) {
    return c.state == NopayChipState::ok || c.state == NopayChipState::applied;
  }));
}

int NopayHomeView::chipsDone() const {
  return int(std::count_if(chips.begin(), chips.end(),
                           [](const NopayChip& c) { return c.state != NopayChipState::pending; }));
}

NopayHomeView NopayHomeView::hidden() {
  NopayHomeView v;
  v.stage = NopayHomeStage::hidden;
  v.flow = NopayFlow::a;
  v.tunnelLook = NopayTunnelLook::idle;
  v.switchesLeft = 2;
  v.minutes = 10;
  return v;
}

async::Task<std::optional<NopayStartResult>> NopayEngine::ensureOffer() { co_return std::nullopt; }

async::Task<std::optional<Carryover>> NopayEngine::carryover() { co_return std::nullopt; }

// Goes through the virtual carryover(), so an engine that overrides only that one still gets a
// filled snapshot, though without a session.
async::Task<std::optional<NopayCarryoverSnapshot>> NopayEngine::carryoverSnapshot() {
  auto pending = carryover();
  std::optional<Carryover> c = co_await std::move(pending);
  co_return NopayCarryoverSnapshot{std::move(c), std::nullopt};
}

async::Task<NopayKeepResult> NopayEngine::keepSignedIn() { co_return NopayKeepResult::ok; }

async::Task<bool> NopayEngine::noticesAnswered(bool) { co_return false; }

async::Task<std::optional<NopayTestCart>> NopayEngine::testCart() { co_return std::nullopt; }
async::Task<bool> NopayEngine::switchTo(NopayLocationOption) { co_return false; }
async::Task<bool> NopayEngine::setLocalDirect(bool) { co_return false; }
async::Task<bool> NopayEngine::setIpv6(bool) { co_return false; }
async::Task<bool> NopayEngine::setPairEntry(bool) { co_return false; }

async::Task<NopayStartResult> NopayEngineOff::start(QString, bool) {
  co_return NopayStartResult::of(NopayStartResultKind::busy);
}

namespace {
// `current` is not owned, and null stands for the inert engine. Whoever sets a live engine must
// set another one before destroying it.
struct Holder {
  std::unique_ptr<NopayEngineOff> off = std::make_unique<NopayEngineOff>();
  NopayEngine* current = nullptr;
  ValueNotifier<int> changes{0};
};
Holder& holder() {
  // Never deleted, so code that runs during static destruction can still reach the engine and the
  // counter.
  static Holder* h = new Holder();
  return *h;
}
}  // namespace

NopayEngine& Nopay::engine() {
  Holder& h = holder();
  return h.current ? *h.current : *h.off;
}

void Nopay::setEngine(NopayEngine* engine) {
  Holder& h = holder();
  if (engine == &Nopay::engine()) return;
  // The inert engine is stored as null, not by address, so resetForTesting can replace `off`
  // without leaving a dangling pointer.
  h.current = engine == h.off.get() ? nullptr : engine;
  h.changes.setValue(h.changes.value() + 1);
}

ValueNotifier<int>& Nopay::changes() { return holder().changes; }

// References to the former inert engine end here; the change counter keeps its value and its
// listeners.
void Nopay::resetForTesting() {
  Holder& h = holder();
  h.current = nullptr;
  h.off = std::make_unique<NopayEngineOff>();
}

}  // namespace tolvan::nopay
