import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// After a checkout whose outcome is unknown: the account's unpaid orders,
// each to go on paying, the way back once nothing is expected any more, and
// a refresh button.
Rectangle {
    id: view
    objectName: "checkout-recovery"
    property bool expectOrder: true
    property var onContinue: null
    property var onBack: null
    color: Theme.pageBase

    CheckoutRecoveryViewState {
        id: recovery
        expectOrder: view.expectOrder
        onContinueRequested: (invoiceId) => { if (typeof view.onContinue === "function") view.onContinue(invoiceId) }
        onBackRequested: { if (typeof view.onBack === "function") view.onBack() }
    }
    Component.onCompleted: Qt.callLater(recovery.refresh)
    // What the view settled on goes to the log once per change, for the roads that read it.
    property string logged: ""
    Connections {
        target: recovery
        function onChanged() {
            if (recovery.loading) return
            const line = "[CHECKOUT] recovery status=" + recovery.statusKey + " orders="
                + recovery.orders.length + " back=" + recovery.backShown
            if (line !== view.logged) { view.logged = line; console.log(line) }
        }
    }

    RowLayout {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 8
        height: 48
        PrimaryIconButton {
            visible: typeof navigator !== "undefined" && navigator && navigator.depth > 1
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { if (navigator) navigator.pop() }
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: I18n.t("checkout_recovery_title")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.bold: true
        }
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(560, view.width - 32)
            x: (view.width - width) / 2
            y: 16
            spacing: 12
            Text {
                objectName: "checkout-recovery-hint"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: I18n.t(recovery.hintKey)
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
            Text {
                objectName: recovery.statusKey === "checkout_recovery_read_failed"
                            ? "checkout-recovery-failed" : "checkout-recovery-empty"
                Layout.fillWidth: true
                visible: recovery.statusKey.length > 0
                wrapMode: Text.Wrap
                text: recovery.statusKey.length > 0 ? I18n.t(recovery.statusKey) : ""
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
            Repeater {
                model: recovery.orders
                delegate: ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Rectangle {
                        objectName: "checkout-recovery-order-" + modelData.invoiceId
                        Layout.fillWidth: true
                        implicitHeight: 64
                        radius: 12
                        color: Theme.navy
                        border.color: Theme.navyBorder
                        ColumnLayout {
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.leftMargin: 12
                            Text {
                                text: I18n.t("pending_order_card_title", { "invoice": modelData.invoiceId })
                                textFormat: Text.PlainText
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 15
                                font.bold: true
                            }
                            Text {
                                text: modelData.location
                                textFormat: Text.PlainText
                                color: Theme.muted
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                        }
                        Text {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.rightMargin: 12
                            text: modelData.amount
                            textFormat: Text.PlainText
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                        }
                    }
                    PrimaryTextButton {
                        objectName: "checkout-recovery-pay-" + modelData.invoiceId
                        Layout.fillWidth: true
                        visible: recovery.payShown
                        enabled: !recovery.loading
                        label: I18n.t("checkout_recovery_continue")
                        callback: function() { recovery.pay(modelData.invoiceId) }
                    }
                }
            }
            SecondaryTextButton {
                objectName: "checkout-recovery-back"
                Layout.fillWidth: true
                visible: recovery.backShown
                label: I18n.t("checkout_recovery_back")
                callback: function() { recovery.back() }
                // Outlined, so that the way back reads as a button beside the filled refresh.
                Rectangle {
                    anchors.fill: parent
                    radius: 18
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.outline
                }
            }
            // The button wears the ring of its tap area.
            Item {
                Layout.fillWidth: true
                implicitHeight: 56
                Rectangle {
                    objectName: "checkout-recovery-refresh"
                    anchors.fill: parent
                    radius: 28
                    color: Theme.accentBlue
                    opacity: !recovery.refreshEnabled && !recovery.loading ? 0.55 : 1
                    Text {
                        anchors.centerIn: parent
                        visible: !recovery.loading
                        text: I18n.t("checkout_recovery_refresh").toUpperCase()
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.bold: true
                    }
                    PrimaryLoading { anchors.centerIn: parent; visible: recovery.loading; width: 24; height: 24 }
                    KitTapArea {
                        anchors.fill: parent
                        radius: 28
                        enabled: recovery.refreshEnabled
                        label: I18n.t("checkout_recovery_refresh")
                        onClicked: recovery.refresh()
                    }
                }
            }
        }
    }
}
