import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The account's signed-in sessions and the way to end the other ones.
Rectangle {
    id: page
    objectName: "devices-page"
    readonly property alias state: devices
    color: Theme.pageBase

    DevicesPageState { id: devices }
    Component.onCompleted: Qt.callLater(devices.start)

    property var pending: null
    AppConfirmDialog {
        id: confirmOne
        objectName: page.pending ? "devices-disconnect-confirm-" + page.pending.id : ""
        title: I18n.t("devices_disconnect_confirm_title")
        message: page.pending ? I18n.t("devices_disconnect_confirm_body", {"device": page.pending.title}) : ""
        confirmKey: "devices-disconnect-confirm-yes"
        confirmLabel: I18n.t("devices_disconnect_confirm_yes")
        danger: true
        onFinished: (result) => { if (result === true && page.pending) devices.disconnect(page.pending.id) }
    }
    AppConfirmDialog {
        id: confirmOthers
        objectName: "devices-disconnect-others-confirm"
        title: I18n.t("devices_disconnect_others_confirm_title")
        message: I18n.t("devices_disconnect_others_confirm_body", {"count": devices.othersCount})
        confirmKey: "devices-disconnect-others-confirm-yes"
        confirmLabel: I18n.t("devices_disconnect_others_confirm_yes")
        danger: true
        onFinished: (result) => { if (result === true) devices.disconnectOthers() }
    }

    component Line: Text {
        Layout.fillWidth: true
        visible: text !== ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 48
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        onDragEnded: if (contentY < -60) devices.reload()
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                PrimaryIconButton {
                    objectName: "pageBack"
                    icon: "back"
                    tooltip: I18n.t("back")
                    callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("devices_nav_title")
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 22
                    font.bold: true
                }
            }
            KitBusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: devices.loading
                running: visible
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: !devices.loading
                spacing: 12
                Line { text: I18n.t("devices_description") }
                Line { objectName: "devices-message"; text: devices.message }
                Line { objectName: "devices-error"; text: devices.error; color: "#E57373" }
                Line {
                    objectName: "devices-none"
                    text: devices.sessions.length === 0 && devices.error === "" ? I18n.t("devices_none") : ""
                }
                Repeater {
                    model: devices.sessions
                    delegate: Rectangle {
                        id: card
                        required property var modelData
                        objectName: "devices-card-" + modelData.id
                        Layout.fillWidth: true
                        implicitHeight: cardColumn.implicitHeight + 24
                        radius: 14
                        color: Theme.navy
                        border.width: modelData.current ? 2 : 1
                        border.color: modelData.current ? Theme.accentLight : Theme.navyBorder
                        ColumnLayout {
                            id: cardColumn
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 12
                            spacing: 4
                            RowLayout {
                                Layout.fillWidth: true
                                Text {
                                    Layout.fillWidth: true
                                    text: card.modelData.title
                                    elide: Text.ElideRight
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 15
                                    font.bold: true
                                }
                                Text {
                                    objectName: "devices-current-" + card.modelData.id
                                    visible: card.modelData.current
                                    text: I18n.t("devices_current_badge")
                                    color: Theme.accentLight
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                    font.bold: true
                                }
                            }
                            Line { objectName: "devices-build-" + card.modelData.id; text: card.modelData.build }
                            Line { objectName: "devices-ip-" + card.modelData.id; text: card.modelData.ip }
                            Line { text: card.modelData.login }
                            Line { objectName: "devices-last-seen-" + card.modelData.id; text: card.modelData.lastSeen }
                            Line { text: card.modelData.signedIn }
                            Line { visible: card.modelData.current; text: I18n.t("devices_current_hint") }
                            KitBusyIndicator {
                                visible: !card.modelData.current && card.modelData.busy
                                running: visible
                                implicitWidth: 20
                                implicitHeight: 20
                            }
                            SecondaryTextButton {
                                objectName: "devices-disconnect-" + card.modelData.id
                                visible: !card.modelData.current && !card.modelData.busy
                                enabled: !devices.revokingOthers
                                label: I18n.t("devices_disconnect")
                                callback: function() { page.pending = card.modelData; confirmOne.open() }
                            }
                        }
                    }
                }
                SecondaryTextButton {
                    objectName: "devices-disconnect-others"
                    Layout.fillWidth: true
                    visible: devices.othersCount > 0
                    enabled: !devices.anyBusy
                    label: I18n.t("devices_disconnect_others")
                    callback: function() { confirmOthers.open() }
                }
            }
        }
    }
}
