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

    Connections {
        target: page.model
        function onDone() { navigator.pop(page.model.result) }
        function onChangeIpRequested() { confirmChangeIp.open() }
    }
    AppConfirmDialog {
        id: confirmChangeIp
        title: page.model.blockedSiteMode ? I18n.t("change_ip_blocked_title")
                                          : I18n.t("server_settings_change_ip")
        message: page.model.blockedSiteMode ? I18n.t("change_ip_blocked_message")
                                            : I18n.t("server_settings_change_ip_confirm")
        confirmKey: "serverSettingsChangeIpConfirm"
        confirmLabel: page.model.blockedSiteMode ? I18n.t("change_ip_blocked_button")
                                                 : I18n.t("server_settings_change_ip")
        onFinished: (result) => { if (result === true) page.model.changeIp() }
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

    ColumnLayout {
        visible: !page.model.freeService
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 24
        spacing: 12

        SecondaryTextButton {
            objectName: "pageBack"
            label: I18n.t("close")
            enabled: !page.model.busy
            callback: function() { navigator.pop(page.model.result) }
        }
        Line {
            objectName: "pageTitle"
            text: page.model.title
            font.pixelSize: 22
            font.bold: true
        }
        Line {
            objectName: "serverSettingsAddress"
            visible: page.model.address.length > 0
            text: I18n.t("server_settings_address") + ": " + page.model.address
            color: Theme.muted
        }
        Line {
            objectName: "serverSettingsProtocols"
            visible: page.model.protocols.length > 0
            text: I18n.t("server_settings_protocols") + ": " + page.model.protocols.join(", ")
            color: Theme.muted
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
            objectName: "serverSettingsShare"
            visible: page.model.canShare
            label: I18n.t("share_vpn")
            callback: function() { page.model.openShare() }
        }
        SecondaryTextButton {
            objectName: "serverSettingsIncomingShares"
            visible: page.model.guestShare
            label: I18n.t("sharing_tab_incoming")
            callback: function() { page.model.openIncomingShares() }
        }
        ColumnLayout {
            objectName: "receivedSpeedLimitNote"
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
                ProgressBar {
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
        Switch {
            id: ipv6Switch
            objectName: "serverSettingsIpv6"
            visible: page.model.ipv6Available
            enabled: !page.model.busy
            checked: page.model.ipv6Enabled
            text: I18n.t("server_settings_ipv6")
            contentItem: Text {
                leftPadding: ipv6Switch.indicator.width + ipv6Switch.spacing
                text: ipv6Switch.text
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            onToggled: page.model.setIpv6(checked)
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
            Switch {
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
            ProgressBar {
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
        SecondaryTextButton {
            objectName: "serverSettingsChangeIp"
            visible: page.model.canChangeIp
            enabled: !page.model.busy
            label: I18n.t("server_settings_change_ip")
            callback: function() { confirmChangeIp.open() }
        }
        Line {
            objectName: "serverSettingsError"
            visible: page.model.error.length > 0
            text: page.model.error
            color: Theme.redAccent
            font.pixelSize: 13
        }
    }
}
