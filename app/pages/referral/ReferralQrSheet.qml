import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The referral link as a QR code, with the code under it.
DialogFrame {
    id: sheet
    objectName: "referral-qr-sheet"
    property string link: ""
    property string code: ""

    contentItem: ColumnLayout {
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 40; height: 4; radius: 2
            color: "#30466B"
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 238; implicitHeight: 238
            radius: 18
            color: "white"
            QrCode {
                objectName: "referral-qr"
                anchors.fill: parent
                anchors.margins: 14
                text: sheet.link
                color: "#0A1225"
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: sheet.code
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: 800
            font.letterSpacing: 3
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: I18n.t("referral_qr_hint")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#9AB0D6"
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
    }
}
