import QtQuick

// The page the app shows first.
Rectangle {
    id: root
    objectName: "rootPage"
    anchors.fill: parent
    color: "#0b1730"

    Text {
        objectName: "rootTitle"
        anchors.centerIn: parent
        text: "TolvanVPN"
        color: "#ffffff"
        font.pixelSize: 28
        font.bold: true
        textFormat: Text.PlainText
    }
}
