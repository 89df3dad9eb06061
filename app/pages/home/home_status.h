#pragma once

// What the home page's status pieces read: the ring state and its phase, the
// service the status describes with its address and country, whether the
// main action may run or at least takes a press, and the protocol pill's
// entries and width. Pure reads of the page state, recomputed on its changes.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

#include "app/features/desktop/desktop_tray.h"
#include "app/models/active_services.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_sheet_geometry.h"
#include "app/widgets/home/status_design.h"

namespace tolvan::app {

// One entry of the protocol pill's menu.
struct ProtocolPillItem {
  enum class Kind { protocol, divider, reinstall };
  Kind kind = Kind::protocol;
  std::optional<vpn::VPNProtocolType> protocol;
  bool ipv6Unsupported = false;
};

namespace home {
ConnectLabelPhase phaseOf(ConnectState state);
// The pill's width: label + widest name + 106, at least 284, at most the screen less 32.
double protocolPillWidth(double labelWidth, double widestName, double screenWidth);
// Available protocols in order, the divider after the leading one, then the reinstall items.
std::vector<ProtocolPillItem> protocolPillItems(const std::vector<vpn::VPNProtocolType>& available,
                                                const std::vector<vpn::VPNProtocolType>& reinstall,
                                                const std::set<std::string>& ipv6Unsupported);
}  // namespace home

class HomeStatusModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tolvan::app::HomePageState* page READ page WRITE setPage NOTIFY changed)
  Q_PROPERTY(QString design READ design NOTIFY changed)
  Q_PROPERTY(QString ringState READ ringState NOTIFY changed)
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString statusIp READ statusIp NOTIFY changed)
  Q_PROPERTY(QString statusCountry READ statusCountry NOTIFY changed)
  Q_PROPERTY(QString statusFlag READ statusFlag NOTIFY changed)
  Q_PROPERTY(QString labelCity READ labelCity NOTIFY changed)
  Q_PROPERTY(bool mainActionEnabled READ mainActionEnabled NOTIFY changed)
  Q_PROPERTY(bool mainActionTappable READ mainActionTappable NOTIFY changed)
  Q_PROPERTY(QString blockedReasonKey READ blockedReasonKeyText NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  // The pill: shown, its entries ({kind, wire, name, core, ipv6Unsupported}),
  // the shown entry's index, and busy.
  Q_PROPERTY(bool pillShown READ pillShown NOTIFY changed)
  Q_PROPERTY(QVariantList pillItems READ pillItems NOTIFY changed)
  Q_PROPERTY(int pillIndex READ pillIndex NOTIFY changed)
  Q_PROPERTY(bool pillBusy READ pillBusy NOTIFY changed)
  Q_PROPERTY(QStringList pillNames READ pillNames NOTIFY changed)
  // The ring fit's results: the labels B and C show only while `labelFits`.
  Q_PROPERTY(bool labelFits READ labelFits NOTIFY changed)
  Q_PROPERTY(double ringSpace READ ringSpaceOrNone NOTIFY changed)  // -1: not measured yet
  // The home error notice: its identity, and whether a denied permission may be retried.
  Q_PROPERTY(int errorSeq READ errorSeq NOTIFY changed)
  Q_PROPERTY(bool errorPermissionDenied READ errorPermissionDenied NOTIFY changed)
  // The split-exit notices of the card slot: the ids of services whose split
  // exit is down and not dismissed, and whether exits are missing.
  Q_PROPERTY(QStringList splitExitsDown READ splitExitsDownIds NOTIFY changed)
  // {title, body, stripTitle, notices} of the down-exits card and strip.
  Q_PROPERTY(QVariantMap splitExitCard READ splitExitCard NOTIFY changed)
  Q_PROPERTY(bool splitMissing READ splitMissing NOTIFY changed)
  // Under the pill: why no protocol can be used (a translation key), or empty.
  Q_PROPERTY(QString unavailableProtocolKey READ unavailableProtocolKey NOTIFY changed)

 public:
  explicit HomeStatusModel(QObject* parent = nullptr);
  ~HomeStatusModel() override;

  HomePageState* page() const { return page_; }
  void setPage(HomePageState* page);

  QString design() const { return VpnStatusDesignFlag::instance().designText(); }
  ConnectState ringStateValue() const;
  QString ringState() const { return QString::fromStdString(valueName(ringStateValue())); }
  QString phase() const { return phaseName(home::phaseOf(ringStateValue())); }
  std::optional<models::ActiveService> statusService() const;
  QString statusIp() const;
  QString statusCountry() const;
  QString statusFlag() const;
  QString labelCity() const;
  bool mainActionEnabled() const;
  bool mainActionTappable() const;
  std::optional<std::string> blockedReasonKey() const;
  QString blockedReasonKeyText() const {
    return QString::fromStdString(blockedReasonKey().value_or(std::string()));
  }
  bool signedIn() const;
  // Less than 700 logical pixels of height for the whole screen.
  Q_INVOKABLE bool shortRingScreen(double screenHeight) const { return screenHeight < 700; }

  bool pillShown() const;
  std::vector<ProtocolPillItem> pillEntries() const;
  QVariantList pillItems() const;
  int pillIndex() const;
  bool pillBusy() const;
  QStringList pillNames() const;
  std::vector<vpn::VPNProtocolType> reinstallMenuItems() const;
  Q_INVOKABLE double pillWidth(double labelWidth, double widestName, double screenWidth) const {
    return home::protocolPillWidth(labelWidth, widestName, screenWidth);
  }
  // The same for the pill's own names ("Raleway" 14) and label (15) in the running language.
  Q_INVOKABLE double pillWidthFor(double screenWidth) const;
  bool labelFits() const { return fit_.labelFits; }
  double ringSpaceOrNone() const { return fit_.ringSpace.value_or(-1); }
  const home::FitState& fitState() const { return fit_; }
  // One ring fit from the measured layout (negative: no such box); true when it moved.
  Q_INVOKABLE bool fitRing(double ringTop, double sheetBottom, double collapsedSheetHeight,
                           double updateCardTop, double belowRingHeight, double labelHeight,
                           double foldTop);
  // The ring's diameter for the slot and the fitted space (negative: not measured yet); the
  // space is an argument so that a binding follows it.
  Q_INVOKABLE double ringDiameter(double slotWidth, double slotHeight, double screenHeight,
                                  double ringSpace) const;
  // The sheet's sizes for the page body: {initial, smallest, largest, guestTopPadding,
  // guestBottomPadding, actionsWidth, handleHeight}.
  Q_INVOKABLE QVariantMap sheetSizes(double height, double width, double bottomPadding,
                                     double tvInset, double textScale) const;
  Q_INVOKABLE double draggedSheetSize(double height, double width, double current,
                                      double delta) const;
  Q_INVOKABLE bool guestActionsStacked(double width, double textScale) const {
    return home::guestAuthActionsStacked(width, textScale);
  }

  QString unavailableProtocolKey() const;
  // The tray's facts of this page: the tunnel's location, the protocol, the button.
  DesktopTray::HomeFacts trayFacts() const;

  std::vector<models::ActiveService> homeSplitExits() const;
  QStringList splitExitsDownIds() const;
  QVariantMap splitExitCard() const;
  bool splitMissing() const;
  // Dismisses the split exits shown now; one that goes down later shows again.
  Q_INVOKABLE void dismissSplitExits();

  int errorSeq() const { return page_ ? page_->homeErrorSeq_ : 0; }
  bool errorPermissionDenied() const { return page_ && page_->homeErrorPermissionDenied_; }
  // The close button of the notice built at `seq`: nothing once that notice is outdated.
  Q_INVOKABLE bool dismissError(int seq);
  // The retry after a denied permission: clears the error and connects again.
  Q_INVOKABLE void retryAfterPermission();
  // The guest's sign-in and sign-up buttons.
  Q_INVOKABLE void openAuth(bool signUp) { Q_EMIT authRequested(signUp); }

  // A pick from the pill's menu (a protocol's wire id).
  Q_INVOKABLE void choose(const QString& wire);

 Q_SIGNALS:
  void changed();
  // The sign-in (or sign-up) page is asked for.
  void authRequested(bool signUp);

 private:
  void onChanged();
  QPointer<HomePageState> page_;
  QMetaObject::Connection pageChanged_;
  home::FitState fit_;
  // The phase last written to the trace, so that each change is written once.
  QString tracedPhase_;
  int splitDismissListener_ = 0;
  int splitMissingListener_ = 0;
};

}  // namespace tolvan::app
