import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// The assistant's entry in the app bar: a pill with its status, a pulse
// while the voice listens or speaks, and the unread replies.
TvFocusRing {
    id: trigger
    objectName: "qelTrigger"
    // The single flag of the trigger; the home bar builds it off.
    property bool compact: false
    radius: 20
    implicitWidth: pill.implicitWidth
    implicitHeight: 40

    QelTriggerState { id: qel }

    KitButton {
        id: pill
        anchors.fill: parent
        implicitWidth: row.implicitWidth + 28
        callback: function() { qel.tap() }
        Accessible.name: qel.accessibleLabel
        background: Rectangle {
            radius: height / 2
            color: qel.open ? "#3a2a7a" : "#26204a"
            border.color: Qt.rgba(0.63, 0.51, 1, 0.35 + 0.5 * qel.pulseValue)
            border.width: 1.5
        }
        contentItem: Item {
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 8
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10; height: 10; radius: 5
                    color: qel.listening || qel.speaking ? "#a98bff" : "#7b4ee8"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !trigger.compact
                    text: qel.statusLabel.length > 0 ? qel.statusLabel : I18n.t("qel_trigger_label")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Rectangle {
                    objectName: "qelTriggerUnread"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: qel.unread > 0
                    width: Math.max(18, unreadText.implicitWidth + 8); height: 18; radius: 9
                    color: Theme.redAccent
                    Text {
                        id: unreadText
                        anchors.centerIn: parent
                        text: qel.unread > 99 ? "99+" : String(qel.unread)
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.pixelSize: 11
                        font.bold: true
                    }
                }
            }
        }
    }
}
