import QtQuick
import QtQuick.Controls
import Tolvan.Widgets
import Tolvan.Pages

// The assistant's entry in the app bar: a pill with the logo, "Ask Qel" and
// a state icon that pulses while the voice listens or speaks, and the
// unread replies on its corner.
TvFocusRing {
    id: trigger
    objectName: "qelTrigger"
    // The home bar builds it without its text on narrow bars.
    property bool compact: false
    readonly property alias state: qel
    radius: 20
    implicitWidth: pill.implicitWidth
    implicitHeight: 40

    QelTriggerState { id: qel }

    KitButton {
        id: pill
        anchors.fill: parent
        implicitWidth: row.implicitWidth + 24
        callback: function() { qel.tap() }
        Accessible.role: Accessible.Button
        Accessible.name: qel.accessibleLabel
        KitToolTip {
            visible: pill.hovered && trigger.compact
            text: qel.accessibleLabel
        }
        background: Rectangle {
            radius: height / 2
            color: qel.open ? "#3a2a7a" : "#26204a"
            border.color: qel.listening ? Theme.redAccent : "#5b6b94"
            border.width: 1.5
        }
        contentItem: Item {
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 8
                TolvanLogo {
                    anchors.verticalCenter: parent.verticalCenter
                    logoHeight: 34
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !trigger.compact
                    text: "Ask Qel"
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                KitIcon {
                    objectName: "qelTriggerIcon"
                    anchors.verticalCenter: parent.verticalCenter
                    readonly property color base: qel.listening ? Theme.redAccent
                                                 : qel.speaking ? "#a98bff" : Theme.white
                    name: qel.listening ? "campaign" : qel.speaking ? "analytics"
                          : qel.open ? "expand_less" : "lightbulb"
                    size: qel.listening || qel.speaking ? 24 : 20
                    color: Qt.tint(base, Qt.rgba(1, 1, 1, 0.6 * qel.pulseValue))
                }
            }
        }
    }
    Rectangle {
        objectName: "qel_unread_badge"
        visible: qel.unread > 0
        x: trigger.width - width / 2 - 6
        y: -4
        width: Math.max(18, badgeText.implicitWidth + 8); height: 18; radius: 9
        color: Theme.redAccent
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: qel.badgeText
            textFormat: Text.PlainText
            color: Theme.white
            font.pixelSize: 11
            font.bold: true
        }
    }
}
