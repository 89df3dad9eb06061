/*
 * Backs a TV page where the user picks the automatic choice or one fixed protocol. The rows, the
 * hint and the first focus are computed from values fixed at construction. choose turns a tapped
 * row into a protocol and starts choose_, which may wait for a confirmation before it emits done.
 * The answer travels as a string made by toVariant, and fromVariant reads it back.
 */
#include "app/pages/settings/tv_protocol_page.h"

#include <algorithm>

#include "app/localization/translations.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

namespace {

QString nameOf(vpn::VPNProtocolType protocol) {
  return QString::fromStdString(vpn::displayName(protocol));
}

QString wireOf(vpn::VPNProtocolType protocol) {
  return QString::fromStdString(vpn::backendName(protocol));
}

}  // namespace

QVariant TvProtocolChoice::toVariant() const {
  return protocol ? wireOf(*protocol) : QStringLiteral("auto");
}

// The invalid value of a page closed without a choice fails the type test and gives nothing. That
// keeps it apart from the automatic choice, which is a present TvProtocolChoice with an empty
// protocol.
std::optional<TvProtocolChoice> TvProtocolChoice::fromVariant(const QVariant& value) {
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  const QString wire = value.toString();
  if (wire == QLatin1String("auto")) return TvProtocolChoice{};
  const auto type = vpn::VPNProtocolFactory::typeFromBackendName(wire.toStdString());
  if (!type) return std::nullopt;
  return TvProtocolChoice{type};
}

TvProtocolPageModel::TvProtocolPageModel(std::vector<vpn::VPNProtocolType> protocols,
                                         vpn::VPNProtocolType current, bool automatic,
                                         bool connected, LabelBuilder labelBuilder, Confirm confirm)
    : protocols_(std::move(protocols)),
      current_(current),
      automatic_(automatic),
      connected_(connected),
      labelBuilder_(std::move(labelBuilder)),
      confirm_(confirm ? std::move(confirm) : Confirm(&TvProtocolPageModel::confirmDisconnect)) {}

TvProtocolPageModel::~TvProtocolPageModel() {
  *life_ = false;
}

QVariantList TvProtocolPageModel::rows() const {
  QVariantList out;
  for (const vpn::VPNProtocolType p : protocols_) {
    std::optional<QString> label = labelBuilder_ ? labelBuilder_(p) : std::nullopt;
    out << QVariantMap{{"wire", wireOf(p)},
                       {"label", label.value_or(nameOf(p))},
                       {"title", nameOf(p)},
                       {"selected", !automatic_ && p == current_}};
  }
  return out;
}

QString TvProtocolPageModel::automaticHint() const {
  return app::tr(QStringLiteral("tv_protocol_automatic_hint"), {{"protocol", nameOf(current_)}});
}

QString TvProtocolPageModel::initialFocus() const {
  if (automatic_) return QStringLiteral("auto");
  // A current protocol missing from the list has no row that could take the focus, so the
  // automatic row gets it.
  if (std::find(protocols_.begin(), protocols_.end(), current_) == protocols_.end())
    return QStringLiteral("auto");
  return wireOf(current_);
}

// While the automatic choice is on, picking the very protocol in use still counts as a change,
// because it would fix that protocol.
bool TvProtocolPageModel::inForce(const std::optional<vpn::VPNProtocolType>& protocol) const {
  if (!protocol) return automatic_;
  return !automatic_ && *protocol == current_;
}

void TvProtocolPageModel::choose(const QString& wire) {
  if (wire.isEmpty()) {
    async::detach(choose_(std::nullopt));
    return;
  }
  const auto type = vpn::VPNProtocolFactory::typeFromBackendName(wire.toStdString());
  // A name that parses but was not offered is dropped, just like one that does not parse.
  if (type && std::find(protocols_.begin(), protocols_.end(), *type) != protocols_.end())
    async::detach(choose_(*type));
}

async::Task<> TvProtocolPageModel::choose_(std::optional<vpn::VPNProtocolType> protocol) {
  // A further tap while the confirmation is open is ignored, so two dialogs cannot answer for one
  // page.
  if (asking_) co_return;
  if (inForce(protocol)) {
    Q_EMIT done(QVariant());
    co_return;
  }
  // The flag is copied before the wait. Afterwards the model may be gone, and then not even life_
  // could be read.
  auto life = life_;
  if (connected_) {
    asking_ = true;
    const bool confirmed = co_await confirm_(page_.data());
    if (!*life) co_return;
    asking_ = false;
    if (!confirmed) co_return;
  }
  Q_EMIT done(TvProtocolChoice{protocol}.toVariant());
}

async::Task<bool> TvProtocolPageModel::confirmDisconnect(QQuickItem* page) {
  if (page == nullptr) co_return false;
  auto shown =
      showKitDialog(page, QStringLiteral("qrc:/Tolvan/Pages/TvProtocolConfirmDialog.qml"),
                    {{"title", app::tr(QStringLiteral("tv_protocol_switch_confirm_title"))},
                     {"text", app::tr(QStringLiteral("tv_protocol_switch_confirm_body"))}});
  const std::optional<bool> answer = co_await std::move(shown);
  co_return answer.value_or(false);
}

}  // namespace tolvan::app
