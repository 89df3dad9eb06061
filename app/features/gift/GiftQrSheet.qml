import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The QR sheet of a gift: its link as a QR code on white, and the code below.
DialogFrame {
    id: sheet
    objectName: "gift-qr-sheet"
    property string link
    property string code
    background: Rectangle { radius: 24; color: "#13233F"; border.width: 1; border.color: "#24304A" }
    contentItem: ColumnLayout {
        spacing: 12
        Text {
            Layout.fillWidth: true
            text: I18n.t("gift_qr_title")
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            text: I18n.t("gift_qr_hint")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: "#9AB0D6"
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Rectangle {
            objectName: "gift-qr"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 220
            implicitHeight: 220
            color: "white"
            radius: 8
            QrCode {
                anchors.fill: parent
                anchors.margins: 12
                text: sheet.link
                color: "black"
            }
        }
        Text {
            Layout.fillWidth: true
            text: sheet.code
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            LayoutMirroring.enabled: false
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
    }
}
