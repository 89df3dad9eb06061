import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One line on how to pay with crypto.
RowLayout {
    objectName: "crypto-how-to"
    spacing: 6
    Rectangle {
        Layout.alignment: Qt.AlignTop
        implicitWidth: 14
        implicitHeight: 14
        radius: 7
        color: "transparent"
        border.width: 1
        border.color: Theme.muted
        Text {
            anchors.centerIn: parent
            text: "i"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 10
            font.bold: true
        }
    }
    Text {
        Layout.fillWidth: true
        text: I18n.t("crypto_only_howto")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
}
