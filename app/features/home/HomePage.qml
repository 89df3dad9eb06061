import QtQuick

// The home screen: the first page of the navigator.
Rectangle {
    objectName: "homePage"
    color: "#0b1730"

    Image {
        anchors.fill: parent
        source: "qrc:/assets/icons/gradient_splash.png"
        fillMode: Image.PreserveAspectCrop
    }
    Column {
        anchors.centerIn: parent
        spacing: 16
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 128
            height: 128
            source: "qrc:/assets/icons/launch.png"
            fillMode: Image.PreserveAspectFit
        }
        Text {
            objectName: "homeTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tolvan VPN"
            textFormat: Text.PlainText
            color: "#ffffff"
            font.pixelSize: 28
            font.bold: true
        }
    }
}
