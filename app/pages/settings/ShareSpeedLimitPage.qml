import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The speed limits of one share on one VPN: the guest's editor and a card
// per device, whose sheet holds that device's editor.
Rectangle {
    id: page
    objectName: "share-speed-limit-page"
    color: Theme.pageBase
    required property var model
    Component.onCompleted: page.model.start()

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    component RecreateHint: SpeedLimitRecreateHint {
        id: hint
        property var sheet: null
        objectName: "speed-limit-recreate-hint"
        Layout.fillWidth: true
        action: page.model.canRecreate ? function() {
            if (hint.sheet) hint.sheet.close()
            page.model.recreate()
        } : null
    }

    Popup {
        id: deviceSheet
        property var editor: null
        property var device: ({})
        parent: Overlay.overlay
        modal: true
        width: parent ? parent.width : 400
        y: parent ? parent.height - height : 0
        padding: 20
        background: Rectangle { radius: 22; color: "#13233F"; border.color: "#30466B" }
        contentItem: ColumnLayout {
            objectName: "speed-limit-device-sheet"
            spacing: 10
            Line { text: I18n.t("speed_limit_device_title"); font.bold: true; font.pixelSize: 16 }
            Line { objectName: "speed-limit-device-sheet-name"; text: deviceSheet.device.name || "" }
            Line {
                visible: deviceSheet.device.unsupported === true
                text: deviceSheet.device.stateText || ""
                color: "#E0B25C"
            }
            RecreateHint { visible: deviceSheet.device.unsupported === true; sheet: deviceSheet }
            Line { text: I18n.t("speed_limit_device_hint"); color: Theme.muted }
            SpeedLimitEditor {
                Layout.fillWidth: true
                state: deviceSheet.editor
                keyPrefix: "speed-limit-device"
            }
            Line { text: I18n.t("speed_limit_orvix_only"); color: Theme.muted; font.pixelSize: 12 }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: if (contentY < -60) page.model.refresh()
        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: page.width - 48
            spacing: 12

            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { navigator.pop() }
            }
            Line {
                objectName: "pageTitle"
                text: I18n.t("speed_limit_title")
                font.pixelSize: 22
                font.bold: true
            }
            PrimaryLoading {
                visible: page.model.loading
                Layout.alignment: Qt.AlignHCenter
                size: 36
            }
            Rectangle {
                objectName: "speed-limit-note"
                visible: !page.model.loading && !page.model.available
                Layout.fillWidth: true
                implicitHeight: noteText.implicitHeight + 24
                radius: 12
                readonly property color tint: page.model.noteRed ? "#E57373" : "#789BDD"
                color: Qt.alpha(tint, 0.14)
                Text {
                    id: noteText
                    anchors.fill: parent
                    anchors.margins: 12
                    text: page.model.note
                    color: parent.tint
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            ColumnLayout {
                visible: !page.model.loading && page.model.available
                Layout.fillWidth: true
                spacing: 10
                Line { text: page.model.guestEmail; elide: Text.ElideRight; wrapMode: Text.NoWrap; font.bold: true }
                Line {
                    objectName: "speed-limit-vpn-name"
                    visible: page.model.serviceName.length > 0
                    text: page.model.serviceName
                    color: Theme.muted
                }
                Line { text: I18n.t("speed_limit_orvix_only"); color: Theme.muted; font.pixelSize: 12 }
                Line { text: I18n.t("speed_limit_guest_section"); font.bold: true; font.pixelSize: 15 }
                Line { text: I18n.t("speed_limit_guest_hint"); color: Theme.muted }
                SpeedLimitEditor {
                    objectName: "speed-limit-guest-editor"
                    Layout.fillWidth: true
                    state: page.model.guestEditor
                    keyPrefix: "speed-limit-guest"
                }
                Line { text: I18n.t("speed_limit_devices_title"); font.bold: true; font.pixelSize: 15 }
                Line {
                    objectName: "speed-limit-devices-empty"
                    visible: page.model.devices.length === 0
                    text: I18n.t("speed_limit_devices_empty")
                    color: Theme.muted
                }
                Repeater {
                    model: page.model.devices
                    delegate: Rectangle {
                        required property var modelData
                        objectName: "speed-limit-device-" + modelData.id
                        Layout.fillWidth: true
                        implicitHeight: deviceColumn.implicitHeight + 24
                        radius: 14
                        color: "#13233F"
                        border.color: "#30466B"
                        ColumnLayout {
                            id: deviceColumn
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 12
                            spacing: 4
                            Line { text: modelData.name; font.bold: true; elide: Text.ElideRight; wrapMode: Text.NoWrap }
                            Line { text: modelData.summary; color: Theme.muted }
                            Line { visible: modelData.effective.length > 0; text: modelData.effective; color: Theme.muted }
                            RowLayout {
                                Rectangle { width: 7; height: 7; radius: 3.5; color: modelData.stateColor }
                                Line {
                                    objectName: "speed-limit-device-state-" + modelData.id
                                    text: modelData.stateText
                                    color: modelData.stateColor
                                }
                            }
                            RecreateHint { visible: modelData.unsupported }
                        }
                        KitTapArea {
                            anchors.fill: parent
                            label: modelData.name
                            radius: parent.radius
                            onClicked: {
                                deviceSheet.device = modelData
                                deviceSheet.editor = page.model.openDevice(modelData.id)
                                deviceSheet.open()
                            }
                        }
                    }
                }
            }
        }
    }
}
