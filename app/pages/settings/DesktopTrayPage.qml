import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The desktop shell's options: the tray icon, closing and minimising, start
// at login, starting hidden, and the connection alerts.
Rectangle {
    id: page
    objectName: "trayPage"
    readonly property alias state: tray
    color: Theme.pageBase
    DesktopTrayPageState {
        id: tray
        onSnack: (text) => snackBar.show(text)
    }
    Component.onCompleted: Qt.callLater(tray.start)
    component Note: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 12
            PageHead { title: I18n.t("tray_settings") }
            Note { text: I18n.t("tray_intro") }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: rowsColumn.implicitHeight
                radius: 16
                color: Theme.navy
                border.color: Theme.navyBorder
                Column {
                    id: rowsColumn
                    width: parent.width
                    Repeater {
                        model: tray.rows
                        delegate: Column {
                            required property var modelData
                            required property int index
                            width: rowsColumn.width
                            RowLayout {
                                width: parent.width
                                height: Math.max(56, texts.implicitHeight + 16)
                                Column {
                                    id: texts
                                    Layout.fillWidth: true
                                    Layout.leftMargin: 16
                                    Text {
                                        width: parent.width
                                        text: I18n.t(modelData.key)
                                        color: modelData.enabled ? Theme.white : Theme.muted
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 15
                                        wrapMode: Text.Wrap
                                    }
                                    Text {
                                        width: parent.width
                                        visible: modelData.hint !== ""
                                        text: modelData.hint !== "" ? I18n.t(modelData.hint) : ""
                                        color: Theme.muted
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 12
                                        wrapMode: Text.Wrap
                                    }
                                }
                                KitSwitch {
                                    objectName: modelData.key
                                    Accessible.name: I18n.t(modelData.key)
                                    Accessible.description: modelData.hint !== "" ? I18n.t(modelData.hint) : ""
                                    Layout.rightMargin: 12
                                    enabled: modelData.enabled
                                    checked: modelData.value
                                    onToggled: tray.setRow(modelData.key, checked)
                                }
                            }
                            Rectangle {
                                visible: index === 2 || index === 4
                                width: parent.width
                                height: 1
                                color: Theme.navyBorder
                            }
                        }
                    }
                }
            }
            Note { objectName: "tray_unavailable"; visible: tray.iconUnavailable; text: I18n.t("tray_unavailable") }
            SecondaryTextButton {
                objectName: "tray_quit"
                visible: tray.iconUnavailable
                label: I18n.t("tray_quit")
                callback: function() { tray.quit() }
            }
            Note { objectName: "tray_startup_unsupported"; visible: tray.startupUnsupported; text: I18n.t("tray_startup_unsupported") }
            Note { objectName: "tray-error"; visible: tray.error !== ""; text: tray.error; color: "#E57373" }
            Note { text: I18n.t("tray_device_only") }
        }
    }
    SnackBar { id: snackBar; objectName: "tray-snackbar" }
}
