import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// Warns that a protocol other than the core one may not work on this
// network. Keeping or switching to the core protocol gives false, going on
// with the pick gives true.
DialogFrame {
    id: dialog
    objectName: "ru-protocol-warning"
    property bool coreProtocolSelected: false

    contentItem: ColumnLayout {
        objectName: "ru-protocol-warning"
        spacing: 14
        Text {
            objectName: "ruProtocolWarningTitle"
            Layout.fillWidth: true
            text: I18n.strings["ru_protocol_warning_title"] || ""
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: 600
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            Layout.fillWidth: true
            text: I18n.strings["ru_protocol_warning_body"] || ""
            textFormat: Text.PlainText
            color: "#c8d3e6"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            lineHeight: 1.4
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        TvFocusRing {
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.preferredHeight: 46
            radius: 23
            KitButton {
                id: keepButton
                objectName: "ru-protocol-warning-keep-orvix"
                anchors.fill: parent
                callback: function() { dialog.choose(false) }
                Accessible.name: keepLabel.text
                background: Rectangle {
                    radius: 23
                    color: keepButton.down ? Qt.darker(Theme.accentBlue, 1.2) : Theme.accentBlue
                }
                contentItem: Text {
                    id: keepLabel
                    objectName: "ruProtocolWarningKeepLabel"
                    text: I18n.strings[dialog.coreProtocolSelected ? "ru_protocol_warning_keep_orvix"
                                                                   : "ru_protocol_warning_switch_orvix"] || ""
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: 600
                    wrapMode: Text.NoWrap
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 6
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    leftPadding: 12
                    rightPadding: 12
                }
            }
        }
        TvFocusRing {
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            radius: 12
            KitButton {
                id: continueButton
                objectName: "ru-protocol-warning-continue"
                anchors.fill: parent
                callback: function() { dialog.choose(true) }
                Accessible.name: continueLabel.text
                background: Rectangle {
                    radius: 12
                    color: continueButton.down ? "#1affffff" : "transparent"
                }
                contentItem: Text {
                    id: continueLabel
                    text: I18n.strings["ru_protocol_warning_continue"] || ""
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}
