/*
 * Reads a service's IPv4 and IPv6 preference and changes one family at a time. load() fills
 * preference_, from which both tiles are drawn; toggle() checks the wish against it, sends it,
 * polls for the outcome through confirmApplied() and asks for a reconnect. pendingFamily_ is held
 * from the request until the outcome is known, and phase_ carries the progress text. Coroutines
 * keep a copy of life_ to learn after a wait whether the model still exists.
 */
#include "app/widgets/settings/ip_family_section.h"

#include "app/localization/translations.h"

namespace tolvan::app {

namespace {

// The codes are compared as text, not as pointers. An unknown code falls back to the general
// error.
QString refusalKey(const char* code) {
  if (QLatin1String(code) == QLatin1String("at_least_one_family_required"))
    return QStringLiteral("ip_family_error_at_least_one_required");
  if (QLatin1String(code) == QLatin1String("ipv4_disable_unsupported"))
    return QStringLiteral("ip_family_error_ipv4_disable_unsupported");
  if (QLatin1String(code) == QLatin1String("ipv6_not_available"))
    return QStringLiteral("ip_family_error_ipv6_not_available");
  return QStringLiteral("unexpected_error");
}

}  // namespace

// Returns a translation key, not a text, and is empty when the wish may be sent. IPv4 alone always
// passes. The order decides which reason is given: for IPv6 alone, when neither switching IPv4 off
// nor IPv6 is available, the IPv4 reason wins.
std::optional<QString> ipFamilyLocalRefusal(const models::IpFamilyPreference& shown, bool ipv4,
                                            bool ipv6) {
  if (!ipv4 && !ipv6) return refusalKey("at_least_one_family_required");
  if (ipv4 && ipv6 && !shown.ipv6Available) return refusalKey("ipv6_not_available");
  if (!ipv4 && !shown.ipv4DisableAvailable) return refusalKey("ipv4_disable_unsupported");
  if (!ipv4 && ipv6 && !shown.ipv6Available) return refusalKey("ipv6_not_available");
  return std::nullopt;
}

IpFamilySectionModel::IpFamilySectionModel(
    QString serviceId, bool sharedOnly, IpFamilyPorts ports, int verifyAttempts,
    std::chrono::milliseconds verifyInterval,
    std::function<void(const models::IpFamilyPreference&)> onChanged)
    : serviceId_(std::move(serviceId)),
      sharedOnly_(sharedOnly),
      ports_(std::move(ports)),
      verifyAttempts_(verifyAttempts),
      verifyInterval_(verifyInterval),
      onChanged_(std::move(onChanged)) {}

IpFamilySectionModel::~IpFamilySectionModel() {
  *life_ = false;
}

// An empty map until a preference is there. A running change locks both switches, but only the
// family being changed shows as busy.
QVariantMap IpFamilySectionModel::ipv4Tile() const {
  if (!preference_) return {};
  const auto& p = *preference_;
  return {{"label", QStringLiteral("IPv4")},
          {"value", p.ipv4Enabled},
          {"switchable", !pending() && p.ipv4DisableAvailable},
          {"busy", pendingFamily_ == QStringLiteral("ipv4")},
          {"hint", p.ipv4DisableAvailable ? QString()
                                          : app::tr(QStringLiteral("ip_family_ipv4_required_hint"))}};
}

QVariantMap IpFamilySectionModel::ipv6Tile() const {
  if (!preference_) return {};
  const auto& p = *preference_;
  // The active state wins over the stored setting when the service reports one: enabled but not
  // active shows as off.
  return {{"label", QStringLiteral("IPv6")},
          {"value", p.ipv6Active.value_or(p.ipv6Enabled)},
          {"switchable", !pending() && p.ipv6Available},
          {"busy", pendingFamily_ == QStringLiteral("ipv6")},
          {"hint", p.ipv6Available ? QString()
                                   : app::tr(QStringLiteral("ip_family_ipv6_unavailable_hint"))}};
}

QString IpFamilySectionModel::phase() const {
  if (!phase_) return {};
  return *phase_ == Phase::applying ? QStringLiteral("applying") : QStringLiteral("applied");
}

// enabling_ and familyLabel_ are set together with the applying phase, so they are read only while
// phase_ has a value.
QString IpFamilySectionModel::applyStatusText() const {
  if (!phase_) return {};
  const char* key = *phase_ == Phase::applying
                        ? (enabling_ ? "ip_family_applying_on" : "ip_family_applying_off")
                        : (enabling_ ? "ip_family_applied_on" : "ip_family_applied_off");
  return app::tr(QString::fromLatin1(key), {{"family", familyLabel_}});
}

void IpFamilySectionModel::load() {
  async::detach(loadNow());
}

async::Task<> IpFamilySectionModel::loadNow() {
  auto life = life_;
  loading_ = true;
  loadError_.reset();
  Q_EMIT changed();
  auto reading = ports_.fetch(serviceId_);
  const IpFamilyResult read = co_await std::move(reading);
  if (!*life) co_return;
  loading_ = false;
  // A failed read sets only the error, so tiles from an earlier load stay.
  if (read.isSuccess())
    preference_ = read.data;
  else
    loadError_ = read.message;
  Q_EMIT changed();
  // The callback runs after the new state is stored and announced, and only when the read brought
  // a preference.
  if (read.isSuccess() && read.data && onChanged_) onChanged_(*read.data);
}

void IpFamilySectionModel::toggle(bool ipv4, bool value) {
  async::detach(toggleNow(ipv4, value));
}

async::Task<> IpFamilySectionModel::toggleNow(bool ipv4, bool value) {
  // Without a loaded preference there is no value for the other family, and a second change must
  // not overlap a running one.
  if (!preference_ || pending()) co_return;
  auto life = life_;
  // The request always carries both families, so the one not toggled keeps its stored setting. For
  // IPv6 that is ipv6Enabled, not the active state that the tile may show.
  const bool wantIpv4 = ipv4 ? value : preference_->ipv4Enabled;
  const bool wantIpv6 = ipv4 ? preference_->ipv6Enabled : value;
  // A local refusal shows its text and sends nothing; pendingFamily_ was not set yet, so nothing
  // needs undoing.
  if (const auto refused = ipFamilyLocalRefusal(*preference_, wantIpv4, wantIpv6)) {
    toggleError_ = app::tr(*refused);
    Q_EMIT changed();
    co_return;
  }
  const QString family = ipv4 ? QStringLiteral("ipv4") : QStringLiteral("ipv6");
  // Set before the wait, so that the switches lock as soon as changed() is handled.
  pendingFamily_ = family;
  toggleError_.reset();
  phase_.reset();
  Q_EMIT changed();
  auto writing = ports_.update(serviceId_, wantIpv4, wantIpv6);
  const IpFamilyResult written = co_await std::move(writing);
  if (!*life) co_return;
  // The preference was not touched, so the switch goes on showing the old value beside the
  // message.
  if (!written.isSuccess()) {
    pendingFamily_.reset();
    toggleError_ = written.message;
    Q_EMIT changed();
    co_return;
  }
  // This port may be left empty; fetch, update, sleep and reconnect are called without a test and
  // must be set.
  if (ports_.recordSetting)
    ports_.recordSetting(family.toStdString(), value, serviceId_.toStdString());
  phase_ = Phase::applying;
  familyLabel_ = ipv4 ? QStringLiteral("IPv4") : QStringLiteral("IPv6");
  enabling_ = value;
  Q_EMIT changed();
  // Turning IPv6 off reconnects before the polling, every other change only after a match. The
  // flag keeps a matched IPv6-off change from reconnecting twice.
  const bool reconnectedEarly = !ipv4 && !value;
  if (reconnectedEarly) ports_.reconnect(serviceId_.toStdString());
  auto confirming = confirmApplied(wantIpv4, wantIpv6);
  const IpFamilyConfirmation confirmed = co_await std::move(confirming);
  if (!*life) co_return;
  pendingFamily_.reset();
  if (confirmed.matched) {
    toggleError_.reset();
    preference_ = confirmed.latest;
    phase_ = Phase::applied;
    Q_EMIT changed();
    if (!reconnectedEarly) ports_.reconnect(serviceId_.toStdString());
    if (onChanged_ && confirmed.latest) onChanged_(*confirmed.latest);
    co_return;
  }
  phase_.reset();
  // The last state read replaces the old one even without a match; if every read failed, the old
  // one stays.
  if (confirmed.latest) preference_ = confirmed.latest;
  const bool ipv6On = !ipv4 && value;
  if (ipv6On && confirmed.finishedWithoutApplying)
    toggleError_ = app::tr(QStringLiteral("ip_family_error_ipv6_not_available"));
  else
    toggleError_ = app::tr(value ? QStringLiteral("ip_family_verify_timeout_enable")
                                 : QStringLiteral("ip_family_verify_timeout_disable"),
                           {{"family", familyLabel_}});
  Q_EMIT changed();
}

// Reads at most verifyAttempts_ times. A failed read uses up an attempt and leaves the latest
// known state as it was.
async::Task<IpFamilyConfirmation> IpFamilySectionModel::confirmApplied(bool ipv4, bool ipv6) {
  auto life = life_;
  IpFamilyConfirmation out;
  bool applyingSeen = false;
  for (int attempt = 1; attempt <= verifyAttempts_; ++attempt) {
    auto reading = ports_.fetch(serviceId_);
    const IpFamilyResult read = co_await std::move(reading);
    if (!*life) co_return out;
    if (read.isSuccess() && read.data) {
      const models::IpFamilyPreference& s = *read.data;
      const bool wanted = s.ipv4Enabled == ipv4 && s.ipv6Enabled == ipv6;
      if (wanted && !s.ipFamilyApplying && (!s.ipv6Active || *s.ipv6Active == s.ipv6Enabled))
        co_return IpFamilyConfirmation{false, s, true};
      if (s.ipFamilyApplying) applyingSeen = true;
      if (wanted && !s.ipFamilyApplying && applyingSeen)
        co_return IpFamilyConfirmation{true, s, false};
      out.latest = s;
    }
    // Sleeps only between reads: 5 attempts wait at most 4 intervals, and the last read is
    // followed by the return at once.
    if (attempt < verifyAttempts_) {
      co_await ports_.sleep(verifyInterval_);
      // The model may have gone during the sleep, and the next round would use ports_ and
      // serviceId_.
      if (!*life) co_return out;
    }
  }
  co_return out;
}

}  // namespace tolvan::app
