import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A free-tier problem: the message and the actions the state chose for its
// reason ("takeover", "sign_in", "shared", "compare", "retry").
Rectangle {
    id: card
    objectName: "free-problem"
    property string message: ""
    property var actions: []
    property var handler: null
    readonly property var keys: ({"takeover": "free-takeover", "sign_in": "free-sign-in",
                                  "shared": "free-problem-shared", "compare": "free-problem-compare",
                                  "retry": "free-problem-retry"})
    readonly property var labels: ({"takeover": "free_action_connect_here", "sign_in": "free_action_sign_in",
                                    "shared": "free_action_try_shared", "compare": "free_action_compare",
                                    "retry": "free_action_retry"})
    implicitHeight: column.implicitHeight + 28
    radius: 14
    color: "#2A1A22"
    border.color: "#66FFBAAA"
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text { text: "\u2139"; color: "#FFBAAA"; font.pixelSize: 18 }
            Text {
                objectName: "free-problem-text"
                Layout.fillWidth: true
                text: card.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
        }
        Flow {
            Layout.fillWidth: true
            visible: card.actions.length > 0
            spacing: 8
            Repeater {
                model: card.actions
                delegate: FreeOutlineAction {
                    required property string modelData
                    objectName: card.keys[modelData]
                    label: I18n.t(card.labels[modelData])
                    foreground: modelData === "takeover" || modelData === "sign_in" ? "#FFFFFF" : "#91ACD6"
                    callback: function() { if (card.handler) card.handler(modelData) }
                }
            }
        }
    }
}
