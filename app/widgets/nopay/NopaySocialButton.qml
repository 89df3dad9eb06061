import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The trial's wide sign-in button, 300 × 56: an image (`image`, an asset
// path) or a glyph before the one-line label, white with black text, or dark
// with a thin border when `dark`.
AbstractButton {
    id: social
    property string label
    property string glyph
    property string image
    property bool dark: false
    property var onTap: null
    Layout.alignment: Qt.AlignHCenter
    implicitWidth: 300
    implicitHeight: 56
    activeFocusOnTab: true
    Accessible.name: label
    onClicked: if (typeof onTap === "function") onTap()
    background: Rectangle {
        radius: 28
        color: social.dark ? "#14213b" : "#ffffff"
        border.width: social.dark ? 1 : 0
        border.color: Theme.navyBorder
    }
    // The kit's focus ring while Tab holds it here.
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: 28
        visible: social.visualFocus
    }
    contentItem: Item {
        Row {
            anchors.centerIn: parent
            spacing: 10
            Image {
                objectName: social.objectName + "-image"
                visible: social.image !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: 22
                height: 22
                source: social.image !== "" ? Kit.asset(social.image) : ""
                sourceSize: Qt.size(44, 44)
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
            Text {
                visible: social.image === ""
                anchors.verticalCenter: parent.verticalCenter
                width: 22
                horizontalAlignment: Text.AlignHCenter
                text: social.glyph
                color: social.dark ? Theme.white : "#4285F4"
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, 230)
                text: social.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: social.dark ? Theme.white : "#000000"
                font.family: Theme.fontFamily
                font.pixelSize: 16
            }
        }
    }
}
