import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// Asks before a protocol change drops the running tunnel: the confirm
// button (focused first) gives true, cancel or a dismissal false.
DialogFrame {
    id: dialog
    objectName: "tv-protocol-confirm"
    property string title
    property string text

    contentItem: ColumnLayout {
        spacing: 14
        Text {
            Layout.fillWidth: true
            text: dialog.title
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: 600
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: dialog.text
            textFormat: Text.PlainText
            color: "#c8d3e6"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        TvFocusRing {
            Layout.fillWidth: true
            Layout.preferredHeight: 46
            radius: 23
            KitButton {
                id: confirmButton
                objectName: "tv-protocol-confirm-action"
                anchors.fill: parent
                callback: function() { dialog.choose(true) }
                Accessible.name: confirmLabel.text
                Component.onCompleted: forceActiveFocus(Qt.OtherFocusReason)
                // A shade under the kit's blue: its label still reads at 4.5:1 under the focus ring's glow.
                background: Rectangle {
                    radius: 23
                    color: confirmButton.down ? Qt.darker(Theme.accentBlue, 1.3) : Qt.darker(Theme.accentBlue, 1.12)
                }
                contentItem: Text {
                    id: confirmLabel
                    text: I18n.t("tv_protocol_switch_confirm_action")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
        TvFocusRing {
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            radius: 12
            KitButton {
                id: cancelButton
                objectName: "tv-protocol-confirm-cancel"
                anchors.fill: parent
                callback: function() { dialog.choose(false) }
                Accessible.name: cancelLabel.text
                background: Rectangle {
                    radius: 12
                    color: cancelButton.down ? "#1affffff" : "transparent"
                }
                contentItem: Text {
                    id: cancelLabel
                    text: I18n.t("cancel")
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}
