#include "app/features/network/tolvan_awg_params_page.h"

#include <QQmlEngine>
#include <array>

#include "app/features/assistant/qel_navigation.h"
#include "app/localization/translations.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/utils/my_navigator.h"
#include "app/utils/qml_urls.h"

namespace tolvan::app {

namespace {

using models::TolvanAWGParams;
using Field = std::int64_t TolvanAWGParams::*;

struct FieldSpec {
  const char* key;
  const char* label;
  Field field;
};
constexpr std::array<FieldSpec, 11> kFields{{{"jc", "Jc", &TolvanAWGParams::jc},
                                             {"jmin", "Jmin", &TolvanAWGParams::jmin},
                                             {"jmax", "Jmax", &TolvanAWGParams::jmax},
                                             {"s1", "S1", &TolvanAWGParams::s1},
                                             {"s2", "S2", &TolvanAWGParams::s2},
                                             {"s3", "S3", &TolvanAWGParams::s3},
                                             {"s4", "S4", &TolvanAWGParams::s4},
                                             {"h1", "H1", &TolvanAWGParams::h1},
                                             {"h2", "H2", &TolvanAWGParams::h2},
                                             {"h3", "H3", &TolvanAWGParams::h3},
                                             {"h4", "H4", &TolvanAWGParams::h4}}};

struct Preset {
  const char* key;
  const char* label;
  TolvanAWGParams values;
};

TolvanAWGParams preset(std::int64_t jc, std::int64_t jmin, std::int64_t jmax, std::int64_t h1,
                       std::int64_t h2, std::int64_t h3, std::int64_t h4) {
  TolvanAWGParams p;
  p.jc = jc;
  p.jmin = jmin;
  p.jmax = jmax;
  p.h1 = h1;
  p.h2 = h2;
  p.h3 = h3;
  p.h4 = h4;
  return p;
}

const std::array<Preset, 3>& presetList() {
  static const std::array<Preset, 3> list{{
      {"default", "tolvan_awg_preset_default", preset(5, 10, 50, 1, 2, 3, 4)},
      {"medium", "tolvan_awg_preset_medium", preset(8, 20, 100, 10, 20, 30, 40)},
      {"hard", "tolvan_awg_preset_hard", preset(12, 50, 250, 1000, 2000, 3000, 4000)},
  }};
  return list;
}

bool sameIntegers(const TolvanAWGParams& a, const TolvanAWGParams& b) {
  for (const FieldSpec& f : kFields)
    if (a.*(f.field) != b.*(f.field)) return false;
  return true;
}

}  // namespace

TolvanAWGParamsPageModel::Verify TolvanAWGParamsPageModel::Verify::real() {
  Verify v;
  v.sleep = [](std::chrono::milliseconds d) { return MyVPN::sleep(d); };
  v.reconnect = [](QString id) { async::detach(MyVPN::reconnectIfActive(id.toStdString())); };
  return v;
}

TolvanAWGParamsPageModel::TolvanAWGParamsPageModel(QString serviceId, Load load, Save save,
                                                   Verify verify)
    : serviceId_(std::move(serviceId)),
      load_(std::move(load)),
      save_(std::move(save)),
      verify_(std::move(verify)) {}

TolvanAWGParamsPageModel::~TolvanAWGParamsPageModel() {
  *life_ = false;
}

QString TolvanAWGParamsPageModel::title() const {
  return app::tr(QStringLiteral("tolvan_awg_params_title"));
}

QString TolvanAWGParamsPageModel::applyPhase() const {
  switch (phase_) {
    case Phase::applying: return QStringLiteral("applying");
    case Phase::applied: return QStringLiteral("applied");
    case Phase::none: break;
  }
  return {};
}

QVariantList TolvanAWGParamsPageModel::fields() const {
  QVariantList out;
  for (const FieldSpec& f : kFields) {
    const auto it = texts_.find(QLatin1String(f.key));
    out << QVariantMap{{"key", QString::fromLatin1(f.key)},
                       {"label", QString::fromLatin1(f.label)},
                       {"text", it == texts_.end() ? QString() : it->second}};
  }
  return out;
}

QVariantList TolvanAWGParamsPageModel::presets() const {
  QVariantList out;
  for (const Preset& p : presetList())
    out << QVariantMap{{"key", QString::fromLatin1(p.key)},
                       {"label", app::tr(QString::fromLatin1(p.label))}};
  return out;
}

std::optional<TolvanAWGParams> TolvanAWGParamsPageModel::formValues() const {
  if (!params_) return std::nullopt;
  TolvanAWGParams values = *params_;
  for (const FieldSpec& f : kFields) {
    const auto it = texts_.find(QLatin1String(f.key));
    bool ok = false;
    const qlonglong value = it == texts_.end() ? 0 : it->second.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    values.*(f.field) = value;
  }
  return values;
}

QString TolvanAWGParamsPageModel::matchingPreset() const {
  const auto values = formValues();
  if (!values) return {};
  for (const Preset& p : presetList())
    if (sameIntegers(p.values, *values)) return QString::fromLatin1(p.key);
  return {};
}

void TolvanAWGParamsPageModel::fill(const TolvanAWGParams& params) {
  for (const FieldSpec& f : kFields)
    texts_[QLatin1String(f.key)] = QString::number(params.*(f.field));
  Q_EMIT fieldsChanged();
}

void TolvanAWGParamsPageModel::setField(const QString& key, const QString& text) {
  QString digits;
  for (QChar c : text)
    if (c >= u'0' && c <= u'9') digits += c;
  texts_[key] = digits;
  Q_EMIT changed();
}

void TolvanAWGParamsPageModel::applyPreset(const QString& key) {
  if (saving_) return;
  for (const Preset& p : presetList()) {
    if (key != QLatin1String(p.key)) continue;
    fill(p.values);
    validationError_.reset();
    saveError_.reset();
    Q_EMIT changed();
  }
}

async::Task<> TolvanAWGParamsPageModel::loadNow() {
  auto life = life_;
  loading_ = true;
  loadError_.reset();
  Q_EMIT changed();
  auto loading = load_(serviceId_);
  const Result result = co_await std::move(loading);
  if (!*life) co_return;
  loading_ = false;
  if (!result.message && result.data) {
    params_ = *result.data;
    fill(*params_);
  } else {
    loadError_ = result.message;
  }
  Q_EMIT changed();
}

async::Task<> TolvanAWGParamsPageModel::saveNow() {
  if (saving_) co_return;
  const auto values = formValues();
  if (!values) {
    validationError_ = app::tr(QStringLiteral("tolvan_awg_error_invalid_number"));
    Q_EMIT changed();
    co_return;
  }
  if (const auto code = models::validateTolvanAWGParams(*values)) {
    validationError_ =
        app::tr(QString::fromStdString(models::tolvanAWGParamsErrorLocalizationKey(*code)));
    Q_EMIT changed();
    co_return;
  }
  auto life = life_;
  saving_ = true;
  saveError_.reset();
  validationError_.reset();
  phase_ = Phase::none;
  Q_EMIT changed();
  auto sending = save_(serviceId_, *values);
  const Result sent = co_await std::move(sending);
  if (!*life) co_return;
  if (sent.message || !sent.data) {
    saving_ = false;
    saveError_ = sent.message.value_or(app::tr(QStringLiteral("unexpected_error")));
    Q_EMIT changed();
    co_return;
  }
  phase_ = Phase::applying;
  Q_EMIT changed();
  auto confirming = confirmApplied(*values);
  const auto confirmed = co_await std::move(confirming);
  if (!*life) co_return;
  saving_ = false;
  if (confirmed) {
    params_ = *confirmed;
    fill(*confirmed);
    saveError_.reset();
    phase_ = Phase::applied;
    Q_EMIT changed();
    if (verify_.reconnect) verify_.reconnect(serviceId_);
    co_return;
  }
  phase_ = Phase::none;
  saveError_ = app::tr(QStringLiteral("tolvan_awg_verify_timeout"));
  Q_EMIT changed();
}

async::Task<std::optional<TolvanAWGParams>> TolvanAWGParamsPageModel::confirmApplied(
    TolvanAWGParams sent) {
  auto life = life_;
  bool sawApplying = false;
  for (int attempt = 1; attempt <= verify_.attempts; ++attempt) {
    auto reading = load_(serviceId_);
    const Result result = co_await std::move(reading);
    if (!*life) co_return std::nullopt;
    if (!result.message && result.data) {
      const TolvanAWGParams& server = *result.data;
      const bool same = sameIntegers(server, sent);
      if (same && !server.tolvanAwgApplying && server.tolvanAwgActive != false) co_return server;
      if (server.tolvanAwgApplying) sawApplying = true;
      // Applied, and reported as not in force.
      if (same && sawApplying && !server.tolvanAwgApplying) co_return std::nullopt;
    }
    if (attempt < verify_.attempts) {
      auto waiting = verify_.sleep(verify_.interval);
      co_await std::move(waiting);
      if (!*life) co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

async::Task<> openTolvanAWGParamsPage(QString serviceId, TolvanAWGParamsPageModel::Load load,
                                      TolvanAWGParamsPageModel::Save save) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (!navigator) co_return;
  auto model =
      std::make_shared<TolvanAWGParamsPageModel>(std::move(serviceId), std::move(load), std::move(save));
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  model->load();
  PageSpec page;
  page.url = appQmlUrl(QStringLiteral("features/network/TolvanAWGParamsPage.qml"));
  page.properties.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get()));
  co_await MyNavigator::pushToRight(navigator, QStringLiteral("Tolvan AWG Params"), std::move(page));
}

}  // namespace tolvan::app
