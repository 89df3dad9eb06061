import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// What the core's battery saver does, and its switch; the settings page owns
// the state and the change, so both switches show the same thing.
Popup {
    id: sheet
    objectName: "battery-saver-sheet"
    // The settings page's state.
    property QtObject settings: null

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width : 560, 560)
    height: Math.min(implicitHeight, parent ? parent.height * 0.92 : implicitHeight)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 20
    background: Rectangle {
        radius: 22
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.outline
    }
    Overlay.modal: Rectangle { color: "#99000000" }

    component InfoRow: RowLayout {
        property string icon
        property string text
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            implicitWidth: 32
            implicitHeight: 32
            radius: 16
            color: "#1b2f66"
            KitIcon { anchors.centerIn: parent; name: parent.parent.icon; size: 16; color: "#9cc2ff" }
        }
        Text {
            Layout.fillWidth: true
            text: parent.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 14
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 40; height: 4; radius: 2
                color: "#30466B"
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                KitIcon { name: "eco"; size: 22; color: "#4caf50" }
                Text {
                    text: I18n.t("battery_saver_title")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.bold: true
                }
                OrvixBadge {}
                Item { Layout.fillWidth: true }
            }
            InfoRow { icon: "bedtime"; text: I18n.t("battery_saver_info_idle") }
            InfoRow { icon: "bolt"; text: I18n.t("battery_saver_info_wake") }
            InfoRow { icon: "speed"; text: I18n.t("battery_saver_info_tradeoff") }
            Text {
                Layout.fillWidth: true
                text: I18n.t("battery_saver_info_note")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            // The whole row toggles, as its switch does.
            Rectangle {
                objectName: "battery-saver-sheet-row"
                Layout.fillWidth: true
                implicitHeight: rowLayout.implicitHeight + 20
                radius: 14
                color: Theme.navy
                border.width: 1
                border.color: Theme.navyBorder
                MouseArea {
                    anchors.fill: parent
                    enabled: sheet.settings && !sheet.settings.batterySaverApplying
                    onClicked: sheet.settings.setBatterySaver(!sheet.settings.batterySaverOn)
                }
                RowLayout {
                    id: rowLayout
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 12
                    spacing: 10
                    KitIcon {
                        name: "eco"
                        size: 20
                        // Off, it is dimmed to the muted grey, which still reads at 3:1.
                        color: sheet.settings && sheet.settings.batterySaverOn ? "#4caf50" : Theme.muted
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            text: I18n.t("battery_saver_title")
                            textFormat: Text.PlainText
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            font.bold: true
                        }
                        Text {
                            objectName: "battery-saver-sheet-note"
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: !sheet.settings ? ""
                                  : sheet.settings.batterySaverApplying ? I18n.t("battery_saver_applying")
                                  : sheet.settings.batterySaverNote
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                        }
                    }
                    BatterySaverSwitch {
                        objectName: "battery-saver-sheet-toggle"
                        settings: sheet.settings
                    }
                }
            }
            SecondaryTextButton {
                objectName: "battery-saver-sheet-close"
                Layout.fillWidth: true
                Layout.preferredHeight: 46
                label: I18n.t("close")
                callback: function() { sheet.close() }
            }
        }
    }
}
