import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

Rectangle {
    color: "#0a1220"
    property int activations: 0

    Column {
        x: 40
        y: 40
        spacing: 30
        TvFocusRing {
            objectName: "firstRing"
            width: 200
            height: 48
            radius: 24
            Button { objectName: "firstButton"; anchors.fill: parent; text: "First" }
        }
        TvFocusRing {
            objectName: "secondRing"
            width: 200
            height: 48
            radius: 24
            Button { objectName: "secondButton"; anchors.fill: parent; text: "Second" }
        }
        TvFocusable {
            objectName: "focusableArea"
            width: 200
            height: 60
            radius: 12
            label: "Area"
            callback: function() { activations += 1 }
            Rectangle { anchors.fill: parent; radius: 12; color: "#16213b" }
        }
        TvFocusable {
            objectName: "inertArea"
            width: 200
            height: 60
            label: "Inert"
            Rectangle { anchors.fill: parent; color: "#16213b" }
        }
    }
}
