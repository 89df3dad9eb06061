import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The main call to action: a blue gradient pill over a darker 3-pixel lip,
// its label in capitals on one line, shrunk to fit. Pressing records
// "ui_action" before calling back.
TvFocusRing {
    id: root
    property string label
    property var callback: null
    property real fontSize: 16

    implicitWidth: 320
    implicitHeight: 56
    radius: height / 2

    Item {
        anchors.fill: parent
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: Theme.lip
        }
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: 3
            radius: height / 2
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.gradientStart }
                GradientStop { position: 1; color: Theme.gradientEnd }
            }
            KitButton {
                id: control
                objectName: "primaryTextButtonControl"
                anchors.fill: parent
                callback: root.callback
                Accessible.name: root.label
                enabled: true
                beforeCallback: function() { Kit.recordUiAction("primary_text_button") }
                background: Rectangle {
                    radius: height / 2
                    color: control.down ? "#22000000" : "transparent"
                }
                contentItem: Text {
                    objectName: "primaryTextButtonLabel"
                    text: root.label.toUpperCase()
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: root.fontSize
                    font.weight: 600
                    font.letterSpacing: 0.3
                    wrapMode: Text.NoWrap
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 6
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    leftPadding: 12
                    rightPadding: 12
                }
            }
        }
    }
}
