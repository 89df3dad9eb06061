import QtQuick
import QtQuick.Controls

// A Tab stop, and one control of the kind `unreachable` names that a
// pointer can use and Tab never reaches.
Rectangle {
    color: "#0a1220"
    property string unreachable: ""
    Column {
        x: 20
        y: 20
        width: 360
        spacing: 20
        Button { objectName: "reachable"; text: "Reachable" }
        Button {
            objectName: "button"
            visible: unreachable === objectName
            text: "No focus"
            focusPolicy: Qt.NoFocus
        }
        Rectangle {
            objectName: "mouseAreaBox"
            visible: unreachable === "mouseArea"
            width: 120; height: 40; color: "#335"
            MouseArea { objectName: "mouseArea"; anchors.fill: parent }
        }
        Rectangle {
            objectName: "tapHandler"
            visible: unreachable === objectName
            width: 120; height: 40; color: "#353"
            TapHandler {}
        }
        Text {
            objectName: "link"
            visible: unreachable === objectName
            textFormat: Text.StyledText
            text: "Read the <a href=\"terms\">terms</a>"
            color: "white"
        }
    }
}
