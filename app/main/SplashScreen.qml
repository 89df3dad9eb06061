import QtQuick

// The dark splash with the logo, shown while start-up runs.
Rectangle {
    objectName: "splashScreen"
    color: "#0b1730"

    // The gradient covers the window, cropped rather than stretched.
    Image {
        objectName: "splashBackground"
        anchors.fill: parent
        source: "qrc:/assets/icons/gradient_splash.png"
        fillMode: Image.PreserveAspectCrop
    }
    Image {
        objectName: "splashLogo"
        anchors.centerIn: parent
        width: Math.min(256, Math.min(parent.width, parent.height))
        height: width
        source: "qrc:/assets/icons/launch.png"
        fillMode: Image.PreserveAspectFit
    }
}
