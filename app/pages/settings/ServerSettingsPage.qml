import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One service's settings: its address, protocols and share load, and the
// IP-family switch. Closing answers what the home page must reload.
Rectangle {
    id: page
    objectName: "serverSettingsPage"
    color: Theme.pageBase
    required property var model

    Component.onCompleted: page.model.attach(page)
    Connections {
        target: page.model
        function onDone() { navigator.pop(page.model.result) }
    }
    // A tap anywhere takes the keyboard focus away.
    TapHandler { onTapped: page.forceActiveFocus() }

    component StatusLine: Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    component ActionButton: TextByIconButton {
        property bool danger: false
        Layout.fillWidth: true
        Layout.maximumWidth: 420
        backgroundColor: danger ? "#3F1314" : "#13233F"
        borderColor: danger ? "#531F20" : "#30466B"
    }
    component Spinner: PrimaryLoading {
        size: 28
        Layout.alignment: Qt.AlignHCenter
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    // A free service's settings are the free VPN page itself.
    Loader {
        objectName: "serverSettingsFreePage"
        anchors.fill: parent
        active: page.model.freeService
        Component.onCompleted: if (active) setSource(page.model.freePageUrl, {"placement": "server_settings"})
    }

    Flickable {
        id: scroller
        objectName: "serverSettingsScroll"
        visible: !page.model.freeService
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: scroller.width - 48
        spacing: 12

        PrimaryIconButton {
            objectName: "pageBack"
            icon: "back"
            tooltip: I18n.t("back")
            enabled: !page.model.busy
            callback: function() { navigator.pop(page.model.backResult) }
        }
        Line {
            objectName: "pageTitle"
            text: page.model.title
            font.pixelSize: 22
            font.bold: true
        }
        Line {
            objectName: "server-settings-service-id"
            visible: text.length > 0
            text: page.model.serviceIdLine
            color: Theme.muted
        }
        Item {
            objectName: "server-settings-external-badge"
            visible: page.model.external
            implicitWidth: externalBadge.implicitWidth
            implicitHeight: externalBadge.implicitHeight
            VpnTierBadge { id: externalBadge; model: page.model.externalBadge }
        }
        Line {
            objectName: "server-settings-shared-badge"
            visible: page.model.sharedTier
            text: I18n.t("vpn_group_shared_hint")
            color: Theme.muted
        }
        Line {
            objectName: "serverSettingsAddress"
            visible: text.length > 0
            text: page.model.addressLine
            color: Theme.muted
        }
        Line {
            objectName: "serverSettingsProtocols"
            visible: page.model.protocols.length > 0
            text: I18n.t("server_settings_protocols") + ": " + page.model.protocols.join(", ")
            color: Theme.muted
        }
        ServiceIpv6Text {
            objectName: "server-settings-ipv6"
            text: page.model.ipv6Line
        }
        Line {
            objectName: "server-settings-billing"
            text: page.model.billingLine
            color: Theme.muted
        }
        OperationPanel {
            notice: page.model.operationPanel
        }
        Loader {
            objectName: "splitExitPanelSlot"
            active: page.model.splitExitPanel !== null
            visible: active
            Layout.fillWidth: true
            Layout.maximumWidth: 420
            sourceComponent: SplitExitStatusPanel { model: page.model.splitExitPanel }
        }
        ShareLoadCard {
            objectName: "share-load-card"
            visible: page.model.shareLoadCard !== null
            Layout.fillWidth: true
            view: page.model.shareLoadCard
            onBuy: function() { page.model.buyAnotherVpn() }
        }
        SecondaryTextButton {
            objectName: "open-share-vpn"
            visible: page.model.canShare
            label: I18n.t("share_vpn")
            callback: function() { page.model.openShare() }
        }
        // A friend's service: whose it is, the owner's limit, and the way to the share.
        Rectangle {
            objectName: "server-settings-guest-hint"
            visible: page.model.guestBanner
            Layout.fillWidth: true
            implicitHeight: guestHintText.implicitHeight + 24
            radius: 12
            color: "transparent"
            border.color: "#30466B"
            Line {
                id: guestHintText
                anchors.fill: parent
                anchors.margins: 12
                text: page.model.guestHint
            }
        }
        Line {
            objectName: "guest-speed-limit"
            visible: page.model.guestBanner && text.length > 0
            text: page.model.guestSpeedLimit
            color: Theme.muted
        }
        SecondaryTextButton {
            objectName: "guest-open-sharing"
            visible: page.model.guestBanner
            Layout.fillWidth: true
            label: I18n.t("sharing_leave")
            callback: function() { page.model.openIncomingShares() }
        }
        Rectangle {
            objectName: "split-shared-notice"
            visible: page.model.sharedSplitNote.length > 0
            Layout.fillWidth: true
            implicitHeight: sharedSplit.implicitHeight + 20
            radius: 12
            color: Theme.navy
            border.color: Theme.navyBorder
            ColumnLayout {
                id: sharedSplit
                x: 10; y: 10; width: parent.width - 20
                Line { text: "\u21C4 " + I18n.t("split_shared_title"); font.bold: true }
                Line { objectName: "split-shared-note"; text: page.model.sharedSplitNote; color: Theme.muted }
            }
        }
        ColumnLayout {
            objectName: "corporate-speed-limit"
            visible: page.model.companySpeedLimit.length > 0
            Layout.fillWidth: true
            Line { text: page.model.companySpeedLimit }
            Line { text: I18n.t("speed_limit_orvix_only"); color: Theme.muted; font.pixelSize: 12 }
        }
        Rectangle {
            id: policyCard
            objectName: "corporatePolicyNotice"
            readonly property var notice: page.model.corporatePolicy
            visible: notice !== null
            Layout.fillWidth: true
            implicitHeight: policyColumn.implicitHeight + 32
            radius: 20
            color: "#14213d"
            border.color: "#33ffffff"
            ColumnLayout {
                id: policyColumn
                anchors.fill: parent
                anchors.margins: 16
                spacing: 8
                Line {
                    text: policyCard.notice ? policyCard.notice.title : ""
                    color: "#84D7C5"
                    font.bold: true
                }
                Line { text: policyCard.notice ? policyCard.notice.explanation : "" }
                KitProgressBar {
                    visible: policyCard.notice !== null && policyCard.notice.loading
                    indeterminate: true
                    Layout.fillWidth: true
                }
                Line {
                    objectName: "corporatePolicyFailure"
                    visible: text.length > 0
                    text: policyCard.notice ? policyCard.notice.failure : ""
                    color: "#FFA94D"
                }
                SecondaryTextButton {
                    objectName: "corporatePolicyRetry"
                    visible: policyCard.notice !== null && policyCard.notice.failure.length > 0
                    label: policyCard.notice ? policyCard.notice.retryText : ""
                    callback: function() { policyCard.notice.retry() }
                }
                Line {
                    objectName: "corporatePolicyJournal"
                    visible: text.length > 0
                    text: policyCard.notice ? policyCard.notice.journalTitle : ""
                    color: "#84D7C5"
                }
                Line {
                    visible: text.length > 0
                    text: policyCard.notice ? policyCard.notice.journalText : ""
                    color: Theme.muted
                    font.pixelSize: 12
                }
                Line {
                    visible: policyCard.notice !== null && policyCard.notice.hasPolicy
                    text: policyCard.notice ? policyCard.notice.policyName : ""
                }
                Line {
                    objectName: "corporatePolicyRuleCount"
                    visible: policyCard.notice !== null && policyCard.notice.hasPolicy
                    text: policyCard.notice ? policyCard.notice.ruleCount : ""
                    color: "#84D7C5"
                }
                SecondaryTextButton {
                    id: routesToggle
                    property bool open: false
                    objectName: "corporatePolicyRoutes"
                    visible: policyCard.notice !== null && policyCard.notice.rules.length > 0
                    label: policyCard.notice ? policyCard.notice.routesTitle : ""
                    callback: function() { routesToggle.open = !routesToggle.open }
                }
                Repeater {
                    model: routesToggle.open && policyCard.notice ? policyCard.notice.rules : []
                    delegate: Line {
                        required property var modelData
                        text: modelData.title + " — " + modelData.subtitle
                        font.pixelSize: 12
                    }
                }
            }
        }
        IpFamilySection {
            visible: page.model.ipFamily !== null && !page.model.ipFamily.hidden
            Layout.fillWidth: true
            section: page.model.ipFamily
        }
        ActionButton {
            objectName: "open-protocol-config-files"
            visible: page.model.protocolFilesEntry
            label: I18n.t("protocol_config_files")
            callback: function() { page.model.openProtocolFiles() }
        }
        Loader {
            objectName: "protocolPortsEntrySlot"
            active: page.model.portsEntry !== null
            visible: active
            Layout.fillWidth: true
            Component.onCompleted: if (active) setSource(page.model.portsEntry.view, {"model": page.model.portsEntry})
        }
        ColumnLayout {
            objectName: "locationSplitSection"
            visible: page.model.locationSplit !== null
            Layout.fillWidth: true
            KitSwitch {
                id: splitSwitch
                objectName: "locationSplitSwitch"
                enabled: page.model.locationSplit !== null && !page.model.locationSplit.loading
                checked: page.model.locationSplit !== null && page.model.locationSplit.enabled
                text: "Split tunneling"
                contentItem: Text {
                    leftPadding: splitSwitch.indicator.width + splitSwitch.spacing
                    text: splitSwitch.text
                    textFormat: Text.PlainText
                    verticalAlignment: Text.AlignVCenter
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                onToggled: page.model.locationSplit.setEnabled(checked)
            }
            Line { text: I18n.t("location_split_summary"); color: Theme.muted; font.pixelSize: 12 }
            SecondaryTextButton {
                objectName: "locationSplitRoutes"
                visible: page.model.locationSplit !== null && page.model.locationSplit.enabled
                enabled: page.model.locationSplit !== null && !page.model.locationSplit.loading
                label: I18n.t("location_split_routes")
                callback: function() { page.model.locationSplit.openRoutes() }
            }
            KitProgressBar {
                visible: page.model.locationSplit !== null && page.model.locationSplit.loading
                indeterminate: true
                Layout.fillWidth: true
            }
            Line {
                objectName: "locationSplitSectionError"
                visible: page.model.locationSplit !== null && page.model.locationSplit.showError
                text: page.model.locationSplit !== null ? page.model.locationSplit.errorText : ""
                color: Theme.redAccent
            }
        }
        ErrorNoticeText {
            objectName: "serverSettingsError"
            visible: text.length > 0
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.model.error
            color: Theme.redAccent
            font.pixelSize: 13
        }
        ErrorNoticeText {
            objectName: "quick-redeploy-error"
            visible: text.length > 0
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.model.redeployError
            color: Theme.redAccent
            font.pixelSize: 13
        }
        StatusLine {
            objectName: "quick-redeploy-status"
            visible: text.length > 0
            text: page.model.redeployStatusText
            color: page.model.redeployStatusColor
        }

        // The actions column.
        ActionButton {
            objectName: "change-location-button"
            visible: page.model.canChangeLocation
            label: I18n.t("change_location")
            callback: page.model.busy ? null : function() { page.model.changeLocation() }
        }
        Spinner { visible: page.model.canChangeLocation && page.model.changingIp }
        ActionButton {
            objectName: "change-ip-button"
            visible: page.model.canChangeLocation && !page.model.changingIp
            label: I18n.t("change_ip_button")
            callback: page.model.changeIpBlocked || page.model.busy ? null
                                                                    : function() { page.model.changeIp() }
        }
        StatusLine {
            objectName: "change-ip-cooldown"
            visible: page.model.canChangeLocation && text.length > 0
            text: page.model.changeIpCooldownText
            color: Theme.muted
        }
        ActionButton {
            objectName: "restart-vpn-button"
            visible: page.model.canRestart
            label: page.model.restartBusy ? I18n.t("restart_vpn_button_running")
                                          : I18n.t("restart_vpn_button")
            callback: page.model.restartEnabled ? function() { page.model.restart() } : null
        }
        StatusLine {
            objectName: "restart-vpn-status"
            visible: page.model.canRestart && text.length > 0
            text: page.model.restartStatusText
            color: page.model.restartStatusColor
        }
        Spinner { visible: page.model.canRedeploy && page.model.redeploying }
        ActionButton {
            objectName: "quick-redeploy-button"
            visible: page.model.canRedeploy && !page.model.redeploying
            label: I18n.t("quick_redeploy_button")
            callback: function() { page.model.redeploy() }
        }
        Spinner { visible: page.model.canReinstall && page.model.reinstalling }
        ActionButton {
            objectName: "reinstall-button"
            visible: page.model.canReinstall && !page.model.reinstalling
            danger: true
            label: I18n.t("restart_server")
            callback: page.model.busy ? null : function() { page.model.reinstall() }
        }
        ErrorNoticeText {
            objectName: "delete-vpn-error"
            visible: page.model.showDeleteVpn && text.length > 0
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.model.deleteVpnError
            color: Theme.redAccent
            font.pixelSize: 13
        }
        Spinner { visible: page.model.showDeleteVpn && page.model.deletingVpn }
        ActionButton {
            objectName: "delete-vpn-button"
            visible: page.model.showDeleteVpn && !page.model.deletingVpn
            danger: true
            label: page.model.deleteVpnLabel
            callback: page.model.busy ? null : function() { page.model.deleteVpn() }
        }
        ErrorNoticeText {
            objectName: "delete-external-server-error"
            visible: page.model.external && text.length > 0
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.model.deleteExternalError
            color: Theme.redAccent
            font.pixelSize: 13
        }
        Spinner { visible: page.model.external && page.model.deletingExternal }
        ActionButton {
            objectName: "delete-external-server-button"
            visible: page.model.external && !page.model.deletingExternal
            danger: true
            label: I18n.t("external_server_delete_button")
            callback: page.model.busy ? null : function() { page.model.deleteExternal() }
        }
    }
    }
}
