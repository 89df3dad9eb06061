import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// The QR sign-in panel as the sign-in pages place it.
Rectangle {
    id: root
    property string layout: "page"
    property int signedIn: 0
    color: Theme.pageBase

    TvQrSignIn {
        objectName: "panel"
        anchors.centerIn: parent
        width: Math.min(root.layout === "tv" ? 720 : 380, root.width - 32)
        height: implicitHeight
        deviceName: "Windows PC"
        layout: root.layout
        onSignedIn: root.signedIn++
    }
}
