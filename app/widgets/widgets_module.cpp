/*
 * Makes the kit's C++ objects and types known to QML and prepares an engine to use them.
 * Registration is process-wide and happens once, on the first call of installWidgets, while the
 * import path and the image provider belong to an engine and are set up for each one passed in. An
 * engine has to go through installWidgets before it loads QML that imports the module. Singletons
 * are fetched lazily, when an engine first asks for them.
 */
#include "app/widgets/widgets_module.h"

#include <QQmlEngine>

#include "app/localization/live_translations.h"
#include "app/localization/translations.h"
#include "app/utils/tv_device.h"
#include "app/widgets/ancestor_watch.h"
#include "app/widgets/checkout/checkout_kit.h"
#include "app/widgets/checkout/checkout_recovery_dialogs.h"
#include "app/widgets/checkout/promo_block_notice_state.h"
#include "app/widgets/checkout/promo_code_field_state.h"
#include "app/widgets/checkout/shared_capacity_sheet_state.h"
#include "app/widgets/diagnostic_interactions.h"
#include "app/widgets/free/free_community_card.h"
#include "app/widgets/home/connect_status_label.h"
#include "app/widgets/home/ring_art_item.h"
#include "app/widgets/home/status_design.h"
#include "app/widgets/home/update_available_banner.h"
#include "app/widgets/notice_impression.h"
#include "app/widgets/snack_bars.h"
#include "app/widgets/split_block/blocked_site_notice.h"
#include "app/widgets/store/store_promo_field_state.h"
#include "app/widgets/store/store_trial_notice_state.h"
#include "app/widgets/store/store_unavailable_sheet_state.h"
#include "app/widgets/tint_image_provider.h"
#include "app/widgets/tolvan_bar_backdrop_state.h"
#include "app/widgets/update/update_settings_tile.h"
#include "app/widgets/widgets_kit.h"

// Made by the build for the QML module; calling it also keeps the module's
// registration in the link.
void qml_register_types_Tolvan_Widgets();

namespace tolvan::app {

namespace {
// Has to match the name in QML import statements, and the generated registration function carries
// it with an underscore for the dot.
constexpr const char* kUri = "Tolvan.Widgets";

// A process-wide object as a singleton of every engine; the engines never own it.
template <typename T, T& (*instance)()>
void registerShared(const char* name) {
  // The accessor is a template argument, so the lambda has nothing to capture and each type gets
  // its own callback. T must derive from QObject.
  qmlRegisterSingletonType<T>(kUri, 1, 0, name, [](QQmlEngine*, QJSEngine*) -> QObject* {
    QObject* object = &instance();
    // An engine deletes the object its singleton callback returns unless told otherwise. These
    // objects outlive the engine and may be shared with another, so this call must come before the
    // return.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
  });
}

// Registers everything under version 1.0 of one module, in three ways: singletons, types QML may
// create, and types it may only use. An uncreatable type still lets QML read the properties, enums
// and attached properties of objects it is handed; its text is the error shown when QML tries to
// create one.
void registerTypes() {
  qml_register_types_Tolvan_Widgets();
  // The name given here is the one QML writes, as in Kit.asset(...), so renaming it breaks the QML
  // that uses it.
  registerShared<WidgetsKit, &WidgetsKit::instance>("Kit");
  registerShared<services::TvDevice, &services::TvDevice::instance>("TvDevice");
  // Does not go through registerShared because the object is looked up by the engine that asks,
  // which registerShared ignores.
  qmlRegisterSingletonType<LiveTranslations>(kUri, 1, 0, "I18n",
                                             [](QQmlEngine*, QJSEngine* engine) -> QObject* {
                                               return LiveTranslations::of(engine);
                                             });
  registerShared<VpnStatusDesignFlag, &VpnStatusDesignFlag::instance>("StatusDesign");
  registerShared<MotionSetting, &MotionSetting::instance>("Motion");
  registerShared<StatusTexts, &StatusTexts::instance>("StatusTexts");
  registerShared<CheckoutKit, &CheckoutKit::instance>("CheckoutKit");
  registerShared<SnackBars, &SnackBars::instance>("SnackBars");
  qmlRegisterType<RingArtItem>(kUri, 1, 0, "RingArtItem");
  qmlRegisterType<ConnectStatusLabelState>(kUri, 1, 0, "ConnectStatusLabelState");
  qmlRegisterType<UpdateBannerModel>(kUri, 1, 0, "UpdateBannerModel");
  // QML creates it through the constructor that takes just a parent; the one with an updater is
  // for C++ callers.
  qmlRegisterType<UpdateSettingsTileModel>(kUri, 1, 0, "UpdateSettingsTileModel");
  // Its actions are plain std::function members, not properties, so QML could not connect them. A
  // C++ owner has to make the object, set the callbacks and call show().
  qmlRegisterUncreatableType<UpdateStatusCardModel>(kUri, 1, 0, "UpdateStatusCardModel",
                                                    QStringLiteral("made by its banner or tile"));
  qmlRegisterType<NoticeImpression>(kUri, 1, 0, "NoticeImpression");
  qmlRegisterType<BlockedSiteNoticeState>(kUri, 1, 0, "BlockedSiteNoticeState");
  qmlRegisterType<FreeCommunityCardState>(kUri, 1, 0, "FreeCommunityCardState");
  qmlRegisterType<DiagnosticInteractions>(kUri, 1, 0, "DiagnosticInteractions");
  qmlRegisterType<DiagnosticNavigationObserver>(kUri, 1, 0, "DiagnosticNavigationObserver");
  // Creatable because it needs no setup from C++: QML calls open() and listens for failed().
  qmlRegisterType<TrustpilotReviewCardState>(kUri, 1, 0, "TrustpilotReviewCardState");
  qmlRegisterType<TolvanBarBackdropState>(kUri, 1, 0, "TolvanBarBackdropState");
  qmlRegisterType<SharedCapacityHintState>(kUri, 1, 0, "SharedCapacityHintState");
  // From here on, sheets, notices and promo fields are handed to QML ready-made, so registration
  // serves to name their types and not to build them.
  qmlRegisterUncreatableType<SharedCapacitySheetState>(kUri, 1, 0, "SharedCapacitySheetState",
                                                       QStringLiteral("made by its page"));
  qmlRegisterUncreatableType<GatewayUnavailableSheetState>(
      kUri, 1, 0, "GatewayUnavailableSheetState", QStringLiteral("made by its page"));
  qmlRegisterUncreatableType<PromoBlockNoticeState>(kUri, 1, 0, "PromoBlockNoticeState",
                                                    QStringLiteral("made by its page"));
  qmlRegisterUncreatableType<RuClosedDialogState>(kUri, 1, 0, "RuClosedDialogState",
                                                  QStringLiteral("made by its page"));
  qmlRegisterUncreatableType<PromoCodeFieldState>(kUri, 1, 0, "PromoCodeFieldState",
                                                  QStringLiteral("made by its page"));
  qmlRegisterUncreatableType<PromoCodeFieldController>(kUri, 1, 0, "PromoCodeFieldController",
                                                       QStringLiteral("made by its page"));
  qmlRegisterUncreatableType<StoreUnavailableSheetState>(
      kUri, 1, 0, "StoreUnavailableSheetState", QStringLiteral("made by its page"));
  qmlRegisterUncreatableType<StoreTrialNoticeState>(kUri, 1, 0, "StoreTrialNoticeState",
                                                    QStringLiteral("made by its page"));
  qmlRegisterUncreatableType<StorePromoFieldState>(kUri, 1, 0, "StorePromoFieldState",
                                                   QStringLiteral("made by its page"));
  // Registered for their attached properties, as in SafeArea.top; without the name QML could not
  // resolve that expression.
  qmlRegisterUncreatableType<SafeArea>(kUri, 1, 0, "SafeArea", QStringLiteral("attached only"));
  qmlRegisterUncreatableType<PageStack>(kUri, 1, 0, "PageStack", QStringLiteral("attached only"));
  qmlRegisterUncreatableType<PrimaryBackgroundScope>(kUri, 1, 0, "PrimaryBackgroundScope",
                                                     QStringLiteral("attached only"));
  qmlRegisterUncreatableType<ItemPlace>(kUri, 1, 0, "ItemPlace", QStringLiteral("attached only"));
  // The class BgTypes appears in QML as BgType, a name C++ already uses for the enum that
  // WidgetsKit converts to. BgType.Circle reaches Kit.backgroundImage() as the int 1.
  qmlRegisterUncreatableType<BgTypes>(kUri, 1, 0, "BgType", QStringLiteral("an enumeration"));
}
}  // namespace

// May be called again for the same engine: the import path and the provider are added only when
// absent.
void installWidgets(QQmlEngine& engine) {
  // The comma expression runs registerTypes() and yields true to initialise the static, so later
  // calls skip it. The language makes concurrent first calls wait for the one in progress.
  static const bool registered = (registerTypes(), true);
  (void)registered;
  // The module's qmldir lies at qrc:/Tolvan/Widgets.
  if (!engine.importPathList().contains(QStringLiteral("qrc:/")))
    engine.addImportPath(QStringLiteral("qrc:/"));
  if (engine.imageProvider(QStringLiteral("tint")) == nullptr) {
    engine.addImageProvider(QStringLiteral("tint"), new TintImageProvider);
  }
}

}  // namespace tolvan::app
