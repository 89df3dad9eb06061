#include "app/features/network/tolvan_awg_params_page.h"

#include <QQmlEngine>
#include <array>

#include "app/features/assistant/qel_navigation.h"
#include "app/localization/translations.h"
#include "app/utils/my_navigator.h"
#include "app/utils/qml_urls.h"

namespace tolvan::app {

namespace {

using Field = std::int64_t models::TolvanAWGParams::*;
struct Named {
  const char* name;
  Field field;
};
constexpr std::array<Named, 11> kFields{{{"jc", &models::TolvanAWGParams::jc},
                                         {"jmin", &models::TolvanAWGParams::jmin},
                                         {"jmax", &models::TolvanAWGParams::jmax},
                                         {"s1", &models::TolvanAWGParams::s1},
                                         {"s2", &models::TolvanAWGParams::s2},
                                         {"s3", &models::TolvanAWGParams::s3},
                                         {"s4", &models::TolvanAWGParams::s4},
                                         {"h1", &models::TolvanAWGParams::h1},
                                         {"h2", &models::TolvanAWGParams::h2},
                                         {"h3", &models::TolvanAWGParams::h3},
                                         {"h4", &models::TolvanAWGParams::h4}}};

}  // namespace

TolvanAWGParamsPageModel::TolvanAWGParamsPageModel(QString serviceId, Load load, Save save)
    : serviceId_(std::move(serviceId)), load_(std::move(load)), save_(std::move(save)) {}

TolvanAWGParamsPageModel::~TolvanAWGParamsPageModel() {
  *life_ = false;
}

QString TolvanAWGParamsPageModel::title() const {
  return app::tr(QStringLiteral("tolvan_awg_params_title"));
}

QVariantList TolvanAWGParamsPageModel::params() const {
  QVariantList out;
  for (const Named& f : kFields)
    out << QVariantMap{{"name", QString::fromLatin1(f.name)},
                       {"value", QString::number(params_.*(f.field))}};
  return out;
}

void TolvanAWGParamsPageModel::setValue(const QString& name, const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok);
  if (!ok) return;
  for (const Named& f : kFields)
    if (name == QLatin1String(f.name)) params_.*(f.field) = value;
  saved_ = false;
  Q_EMIT changed();
}

async::Task<> TolvanAWGParamsPageModel::loadNow() {
  auto life = life_;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  const Result result = co_await load_(serviceId_);
  if (!*life) co_return;
  loading_ = false;
  if (result.message || !result.data)
    error_ = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  else
    params_ = *result.data;
  Q_EMIT changed();
}

async::Task<> TolvanAWGParamsPageModel::saveNow() {
  auto life = life_;
  if (saving_ || loading_) co_return;
  if (const auto rule = models::validateTolvanAWGParams(params_)) {
    error_ = app::tr(QString::fromStdString(models::tolvanAWGParamsErrorLocalizationKey(*rule)));
    Q_EMIT changed();
    co_return;
  }
  saving_ = true;
  saved_ = false;
  error_.clear();
  Q_EMIT changed();
  const Result result = co_await save_(serviceId_, params_);
  if (!*life) co_return;
  saving_ = false;
  if (result.message || !result.data) {
    error_ = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  } else {
    params_ = *result.data;
    saved_ = true;
  }
  Q_EMIT changed();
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
