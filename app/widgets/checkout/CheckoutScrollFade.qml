import QtQuick

// Laid over the bottom edge of a checkout's scrolling content: it fades the
// content into the action bar and lets every tap through.
Rectangle {
    objectName: "checkout-scroll-fade"
    implicitHeight: 44
    enabled: false
    gradient: Gradient {
        GradientStop { position: 0; color: "transparent" }
        GradientStop { position: 1; color: Qt.rgba(0x0b / 255, 0x14 / 255, 0x24 / 255, 0.88) }
    }
}
