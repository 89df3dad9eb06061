import QtQuick
import Tolvan.Widgets

// The user's country as the quiz knows it: flag and name.
Rectangle {
    id: chip
    property string code
    property string text
    objectName: "nopay-quiz-country-chip"
    implicitWidth: row.implicitWidth + 20
    implicitHeight: 28
    radius: 14
    color: "#14213b"
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        NpFlag { code: chip.code; size: 16; anchors.verticalCenter: parent.verticalCenter }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.text
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
    }
}
