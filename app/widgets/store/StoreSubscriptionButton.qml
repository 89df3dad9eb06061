import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The primary button of a store offer: full width, at least 64 high, a
// two-line label; half opacity and disabled without a callback (`callback`).
TvFocusRing {
    id: root
    property string label
    property var callback: null

    implicitHeight: Math.max(64, text.implicitHeight + 20)
    radius: 16
    opacity: root.callback ? 1 : 0.5

    KitButton {
        id: control
        anchors.fill: parent
        enabled: !!root.callback
        callback: root.callback
        background: Item {
            Rectangle {
                anchors.fill: parent
                anchors.topMargin: 4
                radius: 16
                color: "#40000000"
            }
            Rectangle {
                anchors.fill: parent
                anchors.bottomMargin: 2
                radius: 16
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: control.down ? Theme.lip : Theme.gradientStart }
                    GradientStop { position: 1; color: Theme.gradientEnd }
                }
            }
        }
        contentItem: Text {
            id: text
            text: root.label
            textFormat: Text.PlainText
            color: Theme.white
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.weight: 700
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
