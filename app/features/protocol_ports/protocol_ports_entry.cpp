#include "app/features/protocol_ports/protocol_ports_entry.h"

#include <QDebug>
#include <algorithm>

#include "app/localization/translations.h"
#include "app/utils/qml_urls.h"

namespace tolvan::app {

ProtocolPortsEntryModel::ProtocolPortsEntryModel(models::ActiveService service, Fetch fetch,
                                                 OpenPage open)
    : service_(std::move(service)),
      fetch_(std::move(fetch)),
      open_(open ? std::move(open) : OpenPage(openProtocolPortsPage)) {}

ProtocolPortsEntryModel::~ProtocolPortsEntryModel() {
  *life_ = false;
}

QString ProtocolPortsEntryModel::locationLabel() const {
  QString label = QString::fromStdString(service_.location);
  if (service_.ipv4 && !service_.ipv4->empty())
    label += QStringLiteral(" · ") + QString::fromStdString(*service_.ipv4);
  return label;
}

QUrl ProtocolPortsEntryModel::view() const {
  return appQmlUrl(QStringLiteral("features/protocol_ports/ProtocolPortsEntry.qml"));
}

namespace {

int customCount(const models::ProtocolPortsState& s) {
  return static_cast<int>(
      std::count_if(s.plan.protocols.begin(), s.plan.protocols.end(),
                    [](const models::ProtocolPorts& p) { return p.offered && p.isCustom(); }));
}

}  // namespace

QString ProtocolPortsEntryModel::state() const {
  if (!state_) return {};
  if (state_->applying) return QStringLiteral("applying");
  return customCount(*state_) > 0 ? QStringLiteral("custom") : QStringLiteral("default");
}

QString ProtocolPortsEntryModel::line() const {
  if (!state_) return {};
  if (state_->applying) return app::tr(QStringLiteral("ports_entry_applying"));
  const int n = customCount(*state_);
  if (n > 0) return app::tr(QStringLiteral("ports_entry_custom"), {{"n", n}});
  return app::tr(QStringLiteral("ports_entry_default"));
}

async::Task<> ProtocolPortsEntryModel::loadNow() {
  auto life = life_;
  const PortsResult result = co_await fetch_(QString::fromStdString(service_.id));
  if (!*life || result.message || !result.data) co_return;
  state_ = *result.data;
  Q_EMIT changed();
  qInfo("[ports] entry %s: %s", qPrintable(state()), qPrintable(line()));
}

async::Task<> ProtocolPortsEntryModel::openNow() {
  auto life = life_;
  co_await open_(QString::fromStdString(service_.id), locationLabel());
  if (*life) co_await loadNow();
}

}  // namespace tolvan::app
