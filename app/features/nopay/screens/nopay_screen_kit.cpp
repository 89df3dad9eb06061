#include "app/features/nopay/screens/nopay_screen_kit.h"

#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "app/services/outbound_links.h"
#include "app/services/site_endpoint.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::nopay {

async::Task<QVariant> showNopaySheetValue(QQuickItem* context, QUrl content,
                                          QVariantMap properties, NopaySheetOptions options) {
  auto shown = app::showKitDialogForResult(context, QStringLiteral("nopay/NopaySheet.qml"),
                                           {{"content", content},
                                            {"contentProperties", properties},
                                            {"tall", options.tall},
                                            {"scrolls", options.scrolls}});
  co_return co_await shown;
}

QString nopaySitePageUrl(const QString& path) {
  const QString language = app::canonicalLanguageCode(app::Translations::instance().locale());
  return services::SiteEndpoint::url(app::websiteLocalePrefix(language) + "/" + path);
}

async::Task<> openNopaySitePage(QString path) {
  const QString url = nopaySitePageUrl(path);
  if (!app::canLaunchUrl(url)) co_return;
  try {
    auto launched = app::launchUrl(url, app::LaunchMode::externalApplication);
    (void)co_await launched;
  } catch (const std::exception&) {
    // The page is a courtesy: a launcher that failed changes nothing here.
  }
}

}  // namespace tolvan::nopay
