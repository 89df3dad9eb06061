import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The home screen: the power ring with its status, the selected location
// and protocol, the home error, and the account's locations.
CachedPage {
    id: page
    objectName: "homePage"
    // Under an opaque background that covers the page, nothing of this colour shows.
    color: homeBackground.imageCovers ? "transparent" : Theme.pageBase
    // While the trial's countdown, the page's only change of its own, ticks,
    // the rest is cached and the countdown drawn above it; only where
    // nothing of the page would be drawn over it: the bar above, the sheet
    // pulled up below.
    readonly property bool countdownLifted: cacheWorthIt && trialCard.visible
        && trialCardView.titleMayLift && !homeState.trialWelcomeShown
        && trialCardView.titleRect.y + trialCardView.titleRect.height <= sheet.y
        && (!homeBar.visible || homeBar.y + homeBar.height <= trialCardView.titleRect.y)
    cacheStill: countdownLifted

    readonly property var texts: I18n.strings
    readonly property alias homeState: homeState

    HomePageState {
        id: homeState
        dialogContext: page
    }

    HomeStatusModel {
        id: status
        page: homeState
    }
    HomeBarState { id: bar }
    property bool ringPressed: false
    // Pages the home page opens through the shell: sign-in.
    signal authRequested(bool signUp)
    // The bar's referral and inbox pages.
    signal referralRequested()
    signal inboxRequested()
    Connections {
        target: status
        function onAuthRequested(signUp) {
            page.authRequested(signUp)
            homeState.openAuth(signUp)
        }
    }

    Component.onDestruction: homeState.dispose()
    // Esc lowers the raised location sheet, the innermost layer home has.
    Keys.onEscapePressed: (event) => {
        event.accepted = sheet.size > sheet.sizes.initial + 1e-6
        if (event.accepted) sheet.collapse()
    }

    // One connect label slot: drawn only for the built variant, never in a
    // design that hides labels.
    component HomeConnectLabel: ConnectStatusLabel {
        property string slot
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        visible: StatusDesign.labelVariant === slot && !StatusDesign.hidesConnectLabel
                 && (slot === "a" || status.labelFits)
        variant: visible ? slot : "off"
        phase: status.phase
        location: status.labelCity
        hasAction: status.mainActionTappable
        showStatusLine: ["ring", "capsule", "accent"].indexOf(StatusDesign.design) < 0
        darkStatusColor: StatusDesign.design !== "current"
        onAction: homeState.pressConnectButton()
    }

    // The page's painted circle background, under every layer.
    PrimaryBackground {
        id: homeBackground
        objectName: "homeBackground"
        anchors.fill: parent
        kind: BgType.Circle
    }

    // Page-wide pieces of the accent and header designs.
    VpnStatusWash {
        anchors.fill: parent
        visible: StatusDesign.design === "accent"
        phase: status.phase
    }
    VpnTopLight {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: StatusDesign.design === "header"
        phase: status.phase
    }

    Connections {
        target: Qt.application
        function onStateChanged() {
            switch (Qt.application.state) {
            case Qt.ApplicationActive: homeState.appStateChanged("resumed"); break
            case Qt.ApplicationInactive: homeState.appStateChanged("inactive"); break
            case Qt.ApplicationHidden: homeState.appStateChanged("hidden"); break
            case Qt.ApplicationSuspended: homeState.appStateChanged("paused"); break
            }
        }
    }

    function statusKey(state) {
        switch (state) {
        case "connect": return "vpn_status_protected"
        case "connecting": return "vpn_status_connecting"
        case "disconnecting": return "vpn_status_disconnecting"
        default: return "vpn_status_not_protected"
        }
    }
    function text(key) { return page.texts[key] || key }

    readonly property color phaseColor: StatusTexts.phaseColor(status.phase)

    // A tap on the page's empty parts collapses the sheet.
    MouseArea {
        anchors.fill: parent
        onClicked: {
            sheet.collapse()
            locations.contentY = 0
        }
    }

    // The bar over the body: a tap on it collapses the sheet. It comes first
    // so that Tab reaches it first, and lies above what scrolls under it.
    HomeAppBar {
        id: homeBar
        z: 2
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: !homeState.trialWelcomeShown
        homeState: homeState
        bar: bar
        collapseSheet: function() {
            sheet.collapse()
            locations.contentY = 0
        }
        onReferralRequested: { homeState.openReferral(); page.referralRequested() }
        onInboxRequested: { homeState.openAnnouncements(); page.inboxRequested() }
    }

    // Next after the bar, for Tab as for the eye; drawn above the body.
    VpnGearStatus {
        id: gearStatus
        z: 2
        anchors.top: parent.top
        // Below the bar, which a TV's safe area moves down.
        anchors.topMargin: homeBar.SafeArea.top + 56
        anchors.right: parent.right
        anchors.rightMargin: 8
        visible: !homeState.trialWelcomeShown
                 && (StatusDesign.design === "gearA" || StatusDesign.design === "gearB"
                     || StatusDesign.design === "gearC")
        phase: status.phase
        design: StatusDesign.design
        tappable: status.mainActionTappable
        onTapped: homeState.pressConnectButton()
    }

    // The column above the sheet. The ring keeps its least size, so where
    // the window is too low for the ring and what stands under it, the
    // column scrolls rather than slip under the sheet (the app's Kit.reveal
    // brings the focused control into sight).
    Flickable {
        id: aboveSheet
        objectName: "homeAboveSheet"
        // Under the trial's welcome, which covers the page, nothing takes the keyboard.
        enabled: !homeState.trialWelcomeShown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: homeBar.bottom
        // Above the update card while it shows, which stands where the
        // column's foot (the protocol pill, the check link) would be.
        anchors.bottom: updateBanner.visible && updateBanner.cardShown ? updateBanner.top
                                                                       : sheet.collapsedEdge.top
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        contentWidth: width
        contentHeight: Math.max(height, mainColumn.height)
        // The column keeps 24 px above the sheet while it can, gives that
        // room up first, and scrolls only once even that is too little.
        readonly property bool overflows: mainColumn.implicitHeight > height + 0.5
        interactive: overflows
        // Only while it scrolls: a clip would keep the countdown from its lifted place.
        clip: overflows
        boundsBehavior: Flickable.StopAtBounds
        onHeightChanged: contentY = Math.max(0, Math.min(contentY, contentHeight - height))
        onOverflowsChanged: if (!overflows) contentY = 0
        ColumnLayout {
            id: mainColumn
            width: aboveSheet.width
            height: Math.max(aboveSheet.height - 24, implicitHeight)
            spacing: 16

            // Above the ring: the capsule design's pill and the label slot A.
            Item {
                objectName: "homeTopSpacer"
                Layout.fillWidth: true
                Layout.preferredHeight: (StatusDesign.design === "capsule" ? 48 : 24)
                                        + (StatusDesign.hidesConnectLabel
                                           && !status.shortRingScreen(page.height) ? 40 : 0)
                Behavior on Layout.preferredHeight { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
                VpnStatusCapsule {
                    visible: StatusDesign.design === "capsule"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 4
                    phase: status.phase
                    country: status.statusCountry
                    address: status.statusIp
                }
            }
            HomeConnectLabel { slot: "a" }

            // The power ring: a press connects, cancels or disconnects.
            Item {
                id: ringSlot
                objectName: "ringSlot"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 120
                onYChanged: page.scheduleRingFit()
                onHeightChanged: page.scheduleRingFit()
            PowerRing {
                id: ring
                objectName: "powerButton"
                anchors.centerIn: parent
                restDiameter: status.ringDiameter(ringSlot.width, ringSlot.height, page.height, status.ringSpace)
                diameter: restDiameter
                Behavior on diameter { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
                design: StatusDesign.design
                greenRingWhenOn: StatusDesign.greenRingWhenOn
                phase: status.phase
                ringState: status.ringState
                enabled_: status.mainActionEnabled
                tappable: status.mainActionTappable
                pressedDown: page.ringPressed
                flag: status.statusFlag
                country: status.statusCountry
                Accessible.role: Accessible.Button
                Accessible.name: page.text(page.statusKey(homeState.connectState))
                onPressChanged: (down) => page.ringPressed = down
                onActivated: homeState.pressConnectButton()
            }
            }

            // Below the ring: status lines, labels B and C, the pill and the notices.
            ColumnLayout {
                id: belowRing
                objectName: "belowRing"
                Layout.fillWidth: true
                Layout.preferredWidth: mainColumn.width
                Layout.fillHeight: false
                spacing: 12
                onHeightChanged: page.scheduleRingFit()
                VpnStatusBlock {
                    Layout.alignment: Qt.AlignHCenter
                    visible: StatusDesign.design === "ring" && StatusDesign.labelVariant === "b"
                    phase: status.phase
                    country: status.statusCountry
                }
                HomeConnectLabel { id: labelB; slot: "b" }
                HomeConnectLabel { id: labelC; slot: "c" }

                // Without a connect label, a busy ring says so under itself.
                Row {
                    objectName: "homeBusyLine"
                    Layout.alignment: Qt.AlignHCenter
                    visible: StatusDesign.labelVariant === "off"
                             && (status.ringState === "connecting" || status.ringState === "disconnecting")
                             && homeState.trialAllowsConnectingLine(status.ringSpace)
                    spacing: 8
                    PrimaryLoading { size: 22; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: I18n.t(status.ringState === "connecting" ? "connecting" : "disconnecting")
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                }
                // The test's tunnel redials its node: why the ring says connecting.
                Text {
                    objectName: "homeTrialReason"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: homeState.trialReconnectReason
                    textFormat: Text.PlainText
                    color: Theme.redAccent
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                // The program lacks a right every tunnel needs: what and how to start it with it.
                Text {
                    objectName: "homeMissingRights"
                    Layout.fillWidth: true
                    visible: homeState.missingRights.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: homeState.missingRights
                    textFormat: Text.PlainText
                    color: Theme.redAccent
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                Row {
                    objectName: "killSwitchBlockedBanner"
                    Layout.alignment: Qt.AlignHCenter
                    visible: homeState.killSwitchBlocked && homeState.connectState === "disconnect"
                    spacing: 8
                    ShieldGlyph { size: 18; color: Theme.redAccent; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: I18n.t("kill_switch_blocked")
                        textFormat: Text.PlainText
                        color: Theme.redAccent
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                }

                ProtocolPill {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: implicitWidth
                    visible: status.pillShown && !TvDevice.tv
                    status: status
                    screenWidth: page.width
                }
                TvProtocolRow {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: Math.min(420, belowRing.width)
                    visible: !!homeState.tvProtocolRow.shown
                    model: homeState.tvProtocolRow
                    callback: rowEnabled ? function() { homeState.openTvProtocolPage() } : null
                }
                // The trial's pill while no service is selected: the product over
                // its protocol badge, the only choice there is during a test.
                Rectangle {
                    id: trialPill
                    objectName: "nopay-protocol-pill"
                    Layout.alignment: Qt.AlignHCenter
                    visible: homeState.trialPill.busy !== undefined
                    readonly property bool busy: homeState.trialPill.busy === true
                    TextMetrics { id: pillLabelWidth; font.family: Theme.fontFamily; font.pixelSize: 15; text: I18n.t("vpn_protocol") }
                    TextMetrics { id: pillItemWidth; font.family: Theme.fontFamily; font.pixelSize: 14; text: "TolvanVPN" }
                    implicitWidth: homeState.trialPillWidth(pillLabelWidth.advanceWidth, pillItemWidth.advanceWidth,
                                                            page.width)
                    implicitHeight: 44
                    radius: 22
                    color: "#13233f"
                    border.color: "#304281"
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 16
                        anchors.rightMargin: 12
                        spacing: 8
                        Text {
                            text: I18n.t("vpn_protocol")
                            textFormat: Text.PlainText
                            color: trialPill.busy ? Theme.muted : Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                        }
                        // Its one item is the test's only protocol: choosing it changes nothing.
                        KitComboBox {
                            id: trialPillBox
                            objectName: "nopay-protocol-pill-box"
                            Layout.fillWidth: true
                            implicitHeight: 36
                            focusRadius: 18
                            // The pill's width allows the product, its badge and the arrow, no more.
                            leftPadding: 0
                            rightPadding: 22
                            enabled: !trialPill.busy
                            model: ["TolvanVPN"]
                            Accessible.name: I18n.t("vpn_protocol") + ": TolvanVPN"
                            onPressedChanged: if (pressed) homeState.tapTrialPill()
                            background: Item {}
                            contentItem: RowLayout {
                                spacing: 8
                                Item { Layout.fillWidth: true }
                                Text {
                                    text: "TolvanVPN"
                                    textFormat: Text.PlainText
                                    color: trialPill.busy ? Theme.muted : Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                }
                                OrvixBadge { opacity: trialPill.busy ? 0.5 : 1 }
                            }
                            indicator: Text {
                                x: trialPillBox.width - width
                                y: (trialPillBox.height - height) / 2
                                text: "\u25BE"
                                color: trialPill.busy ? Theme.muted : Theme.white
                                font.pixelSize: 16
                            }
                            delegate: ItemDelegate {
                                id: trialPillItem
                                objectName: "nopay-protocol-pill-item"
                                width: trialPillBox.width
                                contentItem: RowLayout {
                                    spacing: 8
                                    Text {
                                        text: "TolvanVPN"
                                        textFormat: Text.PlainText
                                        color: "#789bdd"
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 14
                                    }
                                    OrvixBadge {}
                                }
                                background: Rectangle { radius: 12; color: trialPillItem.highlighted ? "#1a2f4a" : "transparent" }
                            }
                        }
                    }
                }
                Text {
                    objectName: "homeProtocolUnavailable"
                    Layout.fillWidth: true
                    visible: status.unavailableProtocolKey.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: I18n.t(status.unavailableProtocolKey)
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                UnderTextButton {
                    objectName: "homeConnectionCheck"
                    Layout.alignment: Qt.AlignHCenter
                    visible: homeState.signedIn
                    // No Tab stop while the raised sheet covers it.
                    enabled: !(sheet.raised && (sheet.y, aboveSheet.contentY, y, height, true)
                               && mapToItem(sheet.parent, 0, height).y > sheet.y)
                    label: I18n.t("connection_check")
                    callback: function() { homeState.openConnectionCheckPage() }
                }

                // The card slot: the trial's card comes before every other card.
                NopayMeasured {
                    id: trialCard
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: Math.min(420, belowRing.width)
                    visible: !!homeState.trialCard.title
                    onSize: function(height) { homeState.trialCardSized(height); page.scheduleRingFit() }
                    NopayTrialCard {
                        id: trialCardView
                        width: parent.width
                        titleHost: page.liftedItems
                        liftTitle: page.countdownLifted
                        model: homeState.trialCard
                        onAction: function() { homeState.tapTrialCard("action") }
                        onLink: function() { homeState.tapTrialCard("link") }
                        onFailedTap: function() { homeState.tapTrialCard("failed") }
                    }
                }
                OperationCard {
                    id: operationSlotCard
                    Layout.alignment: Qt.AlignHCenter
                    visible: shown && homeState.homeCard === "operation"
                    notice: homeState.operationCard
                }
                // Under the key of its service; the panel inside is "autofix-card".
                Item {
                    id: autofixSlot
                    objectName: "autofix-card-" + (visible ? homeState.selectedServiceId : "")
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 4
                    visible: homeState.homeCard === "autofix"
                    // The card stands above the collapsed sheet, which it lowers and
                    // keeps from rising over it.
                    onVisibleChanged: if (visible) sheet.collapse()
                    Layout.preferredWidth: Math.min(420, belowRing.width)
                    implicitHeight: visible ? autofixCard.implicitHeight : 0
                    AutofixCard {
                        id: autofixCard
                        width: parent.width
                        visible: parent.visible
                        connectFailure: homeState.autofixCardConnect
                        // Taken each time the card appears: a card shown for an
                        // earlier account reports nothing.
                        onVisibleChanged: if (visible) accountRevision = homeState.currentAccountRevision()
                        Component.onCompleted: accountRevision = homeState.currentAccountRevision()
                        currentRevision: function() { return homeState.currentAccountRevision() }
                        open: function() { homeState.openAutofixFromCard() }
                        shown: function() { homeState.autofixCardShown() }
                    }
                }
                // The paused services' notice holds the card slot, above the sheet.
                SuspendedNoticeCard {
                    Layout.alignment: Qt.AlignHCenter
                    visible: !!homeState.suspendedNotice.title && homeState.homeCard === "suspended"
                    renew: homeState.renewOpens ? function(id) { homeState.renewSuspendedService(id) } : null
                    notice: homeState.suspendedNotice
                    dismiss: function() { homeState.dismissSuspendedNotice() }
                    showAll: function() {
                        sheet.size = sheet.sizes.largest
                        locations.contentY = Math.max(0, suspendedSection.y - 8)
                    }
                }
                HomeSplitCards {
                    Layout.fillWidth: true
                    status: status
                    home: homeState
                    // The strip follows an operation, autofix or suspended card; else the full
                    // card, unless the trial's card holds the slot.
                    slotTaken: homeState.homeCard === "trial"
                    afterCard: homeState.homeCard !== "" && !slotTaken
                }
            }
        }
    }

    // A pending company invitation, under the bar; left of the gear status
    // where that shows, which stands above the strip's right end and would
    // take the taps meant for it.
    BusinessInvitationStrip {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 24
        anchors.rightMargin: gearStatus.visible ? parent.width - gearStatus.x + 8 : 24
        y: homeBar.SafeArea.top + 72
    }
    // The invitation's offer while the account has no service yet.
    InviteOfferBanner {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        // A shown update card sits above the sheet, where the banner would
        // stand: the banner then stands on the card.
        anchors.bottomMargin: Math.max(page.height * 0.2 + 12,
                                       updateBanner.visible && updateBanner.cardShown
                                       ? parent.height - updateBanner.y + 12 : 0)
        width: Math.min(560, page.width - 32)
        visible: homeState.inviteOfferSlot && !!bar.inviteOffer.plan
        offer: bar.inviteOffer
        onOrder: function() { bar.inviteOfferClicked(); homeState.addNewServer(false) }
        onClose: function() { bar.dismissInviteOffer() }
    }
    // An update ready to install, above the sheet; hidden while the trial runs.
    UpdateAvailableBanner {
        id: updateBanner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        anchors.bottom: sheet.collapsedEdge.top
        anchors.bottomMargin: 12
        height: updateBanner.card.implicitHeight
        visible: !homeState.trialActive
        layoutChanged: function() { page.scheduleRingFit() }
    }

    // The location sheet: the account's locations, or the guest's sign-in buttons.
    LocationSheet {
        id: sheet
        status: status
        enabled: !homeState.trialWelcomeShown
        // Collapsed, the list shows its top again: the selected location first.
        onRaisedChanged: if (!raised) locations.contentY = 0
        ceiling: autofixSlot.visible
                 ? (aboveSheet.contentY, autofixSlot.y, autofixSlot.height, page.height,
                    autofixSlot.mapToItem(sheet.parent, 0, autofixSlot.height).y + 8)
                 : 0
        onHeightChanged: page.scheduleRingFit()
        // The accent design's status line above the locations.
        VpnStatusLocationRow {
            id: accentRow
            anchors.top: parent.top
            anchors.topMargin: visible ? 8 : 0
            anchors.horizontalCenter: parent.horizontalCenter
            visible: StatusDesign.design === "accent" && status.signedIn
            // A width of its own: the line elides within it.
            width: parent.width - 32
            height: visible ? implicitHeight : 0
            phase: status.phase
            address: status.statusIp
            connectedTime: accentClock.phase === "on" ? accentClock.elapsedText : ""
            // The connected clock: it starts when the phase turns on.
            ConnectStatusLabelState {
                id: accentClock
                phase: accentRow.visible ? status.phase : "off"
                everySecond: true
            }
        }
        // The sheet's content: the suspended notice, the grouped services
        // with the reload button, and the suspended section.
        Flickable {
            id: locations
            objectName: "homeLocations"
            visible: status.signedIn
            anchors.top: accentRow.bottom
            anchors.topMargin: accentRow.visible ? 8 : 0
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            clip: true
            // The scroll ends while a row's worth of the list still shows: in the
            // collapsed sheet the spacer alone would fill the shown part, and a
            // wheel turn there would scroll the sheet to nothing.
            contentHeight: sheetColumn.implicitHeight
                           - Math.max(0, sheetBottomSpacer.height - Math.max(0, height - 72))
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: sheetColumn
                width: locations.width
                spacing: 8
                // A signed-in user without a VPN during a test: its place and location row.
                Column {
                    objectName: "nopay-signed-in-rows"
                    width: parent.width
                    visible: !!homeState.trialSignedInRows.row
                    spacing: 4
                    readonly property var heading: homeState.trialSignedInRows.heading || ({})
                    readonly property var row: homeState.trialSignedInRows.row || ({})
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: parent.heading.title || ""
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        visible: text.length > 0
                        horizontalAlignment: Text.AlignHCenter
                        text: parent.heading.line || ""
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    LocationTile {
                        width: parent.width
                        title: parent.row.title || ""
                        city: parent.row.subtitle || ""
                        serviceLabel: parent.row.details || ""
                        billing: parent.row.trailing || ""
                        flagCode: parent.row.flag || ""
                        splitTunneling: parent.row.split === true
                        leadingImage: parent.row.leading || ""
                        trailingImage: parent.row.gear || ""
                        tapAction: function() { homeState.tapTrialRow("row") }
                        trailingAction: function() { homeState.tapTrialRow("gear") }
                    }
                }

                VpnSourceFilter {
                    width: parent.width
                    options: homeState.vpnSourceOptions
                    pick: function(key) { homeState.pickVpnSource(key) }
                }
                // A new card for every service it is made for: each checks once.
                Repeater {
                    model: homeState.freeHome.communityId ? [homeState.freeHome.communityId] : []
                    delegate: FreeCommunityCard {
                        required property string modelData
                        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                        width: sheetColumn.width - 32
                        serviceId: modelData
                    }
                }
                SuspendedServices {
                    width: parent.width
                    busy: homeState.suspendedBusy
                    loadError: homeState.suspendedLoadError
                    retry: function() { homeState.retrySuspended() }
                }
                // The home error and its actions, above the locations.
                ColumnLayout {
                    objectName: "homeErrorBlock"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 32
                    visible: homeState.homeError.length > 0 || homeState.notice.length > 0
                             || homeState.vpnPermissionDenied || homeState.homeErrorSysext.length > 0
                    spacing: 8
                    RowLayout {
                        id: homeErrorRow
                        Layout.fillWidth: true
                        visible: homeError.text.length > 0
                        // Reported once it really shows, while the notice is still the one built.
                        NoticeImpression {
                            target: homeErrorRow
                            enabled: homeState.homeError.length > 0
                            reason: homeState.homeErrorNoticeCode
                            severity: "error"
                            presentation: "inline"
                            identity: homeState.homeErrorNoticeKey
                            relevance: function() { return homeState.homeErrorNoticeCurrent(errorClose.builtFor) }
                        }
                        Text {
                            id: homeError
                            objectName: "homeError"
                            Layout.fillWidth: true
                            visible: text.length > 0
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: homeState.homeError.length > 0 ? homeState.homeError : homeState.notice
                            textFormat: Text.PlainText
                            color: homeState.homeError.length > 0 ? Theme.redAccent : Theme.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                        }
                        // Closes the notice it was built for; a newer error keeps showing.
                        CardCloseButton {
                            id: errorClose
                            key: "home-error-dismiss"
                            visible: homeState.homeError.length > 0
                            // The notice this button was built for: a replaced error changes it.
                            property int builtFor: status.errorSeq
                            callback: function() { status.dismissError(errorClose.builtFor) }
                        }
                    }
                    PrimaryTextButton {
                        objectName: "homeErrorPermissionRetry"
                        Layout.alignment: Qt.AlignHCenter
                        // The permission actions below take over where the platform reports the refusal.
                        visible: status.errorPermissionDenied && homeState.homeError.length > 0
                                 && !homeState.vpnPermissionDenied
                        label: I18n.t("perm_allow")
                        callback: function() { status.retryAfterPermission() }
                    }
                    VpnPermissionActions {
                        objectName: "homeVpnPermissionActions"
                        Layout.alignment: Qt.AlignHCenter
                        visible: homeState.vpnPermissionDenied
                        allowAction: function() { homeState.pressConnectButton() }
                    }
                    MacSysextActions {
                        id: sysextActions
                        Layout.alignment: Qt.AlignHCenter
                        visible: homeState.homeErrorSysext.length > 0 && !homeState.vpnPermissionDenied
                        issue: homeState.homeErrorSysext
                        // The notice this was built for: a replaced error changes it.
                        property int builtFor: status.errorSeq
                        retry: function() { homeState.retryAfterSysext(sysextActions.builtFor) }
                    }
                }
                Text {
                    objectName: "selected-outside-filter"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: homeState.selectedOutsideFilter.length > 0
                    height: visible ? implicitHeight : 0
                    text: homeState.selectedOutsideFilter
                    textFormat: Text.PlainText
                    color: "#8da3c8"
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                // The location the tunnel runs to, else the selected one: its
                // heading, the service's caption under it.
                SelectedLocationHeading {
                    objectName: "selectedLocationHeading"
                    readonly property var tileData: homeState.serviceTile(homeState.headingIndex)
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: homeState.headingIndex >= 0 && homeState.headingServiceName.length > 0
                    labelTitle: tileData.title || ""
                    location: homeState.headingServiceName
                    detail: tileData.city || ""
                    flagCode: tileData.flag || ""
                }
                // The accent design shows the address in its status row, so
                // only a free service keeps its caption there.
                ServiceConnectionCaption {
                    objectName: "serviceConnectionCaption"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: homeState.selectedIndex >= 0 && text.length > 0
                             && (StatusDesign.design !== "accent" || free)
                    caption: homeState.connectionCaption
                    free: !!homeState.freeHome.selectedFree
                    tone: homeState.connectionCaptionTone
                    key: homeState.connectionCaptionKey
                    maxWidth: parent.width - 32
                }
                FreeHomeContinueButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 32
                    visible: !!homeState.freeHome.continueButton
                    callback: function() { homeState.freeUpsellAction("ended", "") }
                }
                FreeHomeUpgradeStrip {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 32
                    visible: !!homeState.freeHome.strip
                    text: homeState.freeHome.stripText || ""
                    tapped: function() { homeState.freeUpsellAction("strip", "") }
                }
                ServiceIpv6Text {
                    objectName: "selectedIpv6"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: homeState.selectedIpv6
                    size: 16
                }
                ShareLoadStrip {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(parent.width - 32, 300)
                    visible: homeState.selectedShareLoad.now !== undefined
                    load: homeState.selectedShareLoad
                    tap: function() { homeState.openShareLoadSettingsOfSelected() }
                }
                VpnGroupedList {
                    objectName: "vpnGroupedList"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width
                    groups: homeState.serviceGroups
                    tile: serviceTile
                    onTapped: (id) => homeState.selectServiceById(id)
                }
                // A service's row: its location tile with the notice of a
                // server operation or a provisioning underneath.
                Component {
                    id: serviceTile
                    LocationTile {
                        id: tile
                        // Re-read on every change of the page: operations and
                        // provisioning move on while the list stays the same.
                        readonly property string rowBelow: homeState.operationCard, homeState.tileBottomRow(modelData.id)
                        objectName: modelData.key
                        width: parent ? parent.width : 0
                        title: modelData.title
                        city: modelData.city
                        serviceLabel: modelData.label || ""
                        flagCode: modelData.flag || ""
                        billing: modelData.billing
                        splitTunneling: !!modelData.split
                        selected: !!modelData.selected
                        trailingImage: "assets/images/buttons/home/settings.png"
                        tapAction: function() { homeState.selectServiceById(modelData.id) }
                        trailingAction: function() { homeState.openServerSettingsOf(modelData.id) }
                        tierBadge: tierBadge
                        readonly property var noticeRow: rowBelow === "operation" ? operationRow
                                 : rowBelow === "provisioning" ? provisioningRow
                                 : rowBelow === "split_exit" ? splitExitRow : null
                        bottomRow: !modelData.speedLimit ? noticeRow : belowTile
                        Component {
                            id: tierBadge
                            VpnTierBadge { model: modelData.badge }
                        }
                        Component {
                            id: operationRow
                            OperationRowNotice { notice: homeState.operationRow(modelData.id) }
                        }
                        // A friend's share with a speed limit: the limit under the notice.
                        Component {
                            id: belowTile
                            ColumnLayout {
                                spacing: 4
                                Loader {
                                    Layout.fillWidth: true
                                    active: tile.noticeRow !== null
                                    sourceComponent: tile.noticeRow
                                }
                                SharedVpnSpeedLimitLine {
                                    Layout.fillWidth: true
                                    serviceId: modelData.id
                                    text: modelData.speedLimit
                                }
                            }
                        }
                        Component {
                            id: provisioningRow
                            VpnProvisioningNotice { notice: homeState.provisioningNotice(modelData.id) }
                        }
                        Component {
                            id: splitExitRow
                            SplitExitRowNotice {
                                serviceId: modelData.id
                                placeName: homeState.splitExitRowPlace(modelData.id)
                            }
                        }
                    }
                }
                FreeUpsellCard {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 32
                    visible: !!homeState.freeHome.upsellCard
                    view: homeState.freeHome.upsellView || ({})
                    readonly property var actionOf: ({"free-upsell-trial": "trial", "free-upsell-shared": "shared",
                                                      "free-upsell-compare": "compare"})
                    handler: function(key) { homeState.freeUpsellAction("card", actionOf[key]) }
                }
                TextByIconButton {
                    objectName: "add_new_server"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: homeState.signedIn
                    width: 244
                    height: 55
                    label: I18n.t("add_new_server")
                    leadingComponent: KitIcon { name: "plus"; size: 22; color: Theme.white }
                    callback: function() { homeState.addNewServer(false) }
                }
                ServerListReloadButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: homeState.signedIn
                    screenWidth: page.width
                    reloading: homeState.refreshingServices
                    customLabel: homeState.reloadLabel
                    reload: function() { homeState.reloadServices() }
                }
                SuspendedServicesSection {
                    id: suspendedSection
                    width: parent.width
                    rows: homeState.suspendedRows
                    busy: homeState.suspendedBusy
                    deleteNote: homeState.suspendedDeleteNote
                    retry: function() { homeState.retrySuspended() }
                    remove: function(id) { homeState.deleteSuspended(id) }
                    renew: homeState.renewOpens ? function(id) { homeState.renewSuspendedService(id) } : null
                    openHistory: function() { homeState.openServiceHistory() }
                }
                // Room under the last row, so that a scrolled sheet shows it whole.
                Item {
                    id: sheetBottomSpacer
                    objectName: "sheetBottomSpacer"
                    width: parent.width
                    height: page.height * (page.width > 600 ? 0.285 : 0.23)
                }
            }
        }
        // The trial's guest row above the sign-in actions: its start, or its location.
        NopayMeasured {
            id: guestRow
            visible: !status.signedIn && !!homeState.trialGuestRow.kind
            x: (parent.width - width) / 2
            y: sheet.sizes.guestRowTop !== undefined ? sheet.sizes.guestRowTop : 8
            width: Math.min(420, Math.max(parent.width - 48, 0))
            onSize: function(height) { homeState.trialGuestRowSized(height) }
            NopayStartRow {
                width: parent.width
                visible: homeState.trialGuestRow.kind === "start"
                model: homeState.trialGuestRow
                onTap: function() { homeState.tapTrialRow("start") }
            }
            LocationTile {
                objectName: "nopay-trial-row"
                width: parent.width
                visible: homeState.trialGuestRow.kind === "trial"
                title: homeState.trialGuestRow.title || ""
                city: homeState.trialGuestRow.subtitle || ""
                serviceLabel: homeState.trialGuestRow.details || ""
                billing: homeState.trialGuestRow.trailing || ""
                flagCode: homeState.trialGuestRow.flag || ""
                splitTunneling: homeState.trialGuestRow.split === true
                leadingImage: homeState.trialGuestRow.leading || ""
                trailingImage: homeState.trialGuestRow.gear || ""
                tapAction: function() { homeState.tapTrialRow("row") }
                trailingAction: function() { homeState.tapTrialRow("gear") }
            }
        }
        GuestAuthActions {
            visible: !status.signedIn
            anchors.fill: parent
            status: status
            topPadding: sheet.sizes.guestTopPadding
        }
    }

    // A snack bar stands above the guest's sheet: its sign-in buttons stay usable.
    Binding {
        target: SnackBars
        property: "keepClear"
        when: !status.signedIn && sheet.visible
        value: page.height - sheet.y
        restoreMode: Binding.RestoreValue
    }

    // At most one ring fit waits for the next frame.
    property bool ringFitScheduled: false
    function scheduleRingFit() {
        if (ringFitScheduled) return
        ringFitScheduled = true
        Qt.callLater(page.fitRingAboveSheet)
    }
    function fitRingAboveSheet() {
        ringFitScheduled = false
        const slotTop = ringSlot.mapToItem(page, 0, 0).y
        const label = labelB.visible ? labelB : labelC.visible ? labelC : null
        const card = updateBanner.visible && updateBanner.cardShown
                     ? updateBanner.card.mapToItem(page, 0, 0).y : -1
        status.fitRing(slotTop, sheet.y + sheet.height, sheet.collapsedHeight, card,
                       belowRing.height,
                       label ? label.height : -1, -1)
    }

    VpnHeaderChip {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 62
        visible: StatusDesign.design === "header"
        phase: status.phase
    }

    // A signed-in account without services and with a windowed trial offer
    // sees only the trial's welcome.
    TrialWelcomeBanner {
        id: trialWelcome
        anchors.fill: parent
        visible: homeState.trialWelcomeShown
        focus: visible
        offer: homeState.trialOffer
        startTrial: function() { homeState.startTrial() }
        oneTimePurchase: function() { homeState.buyOnce() }
        thinkLater: function() { homeState.dismissTrial("think_later") }
        close: function() { homeState.dismissTrial("close_button") }
        shown: function() { homeState.trialWelcomeShownOnce() }
        bannerAction: homeState.trialBannerAction
        bannerTapped: function() { homeState.tapTrialBannerAction() }
        // Nothing under the welcome takes a touch.
        MouseArea { anchors.fill: parent; z: -1 }
        Keys.onBackPressed: (event) => { event.accepted = homeState.trialWelcomeBack() }
        Keys.onEscapePressed: (event) => { event.accepted = homeState.trialWelcomeBack() }
    }
}
