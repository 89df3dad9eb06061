import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

Rectangle {
    id: page
    color: "#0a1220"
    DiagnosticInteractions { target: page }

    Button { objectName: "diagButton"; x: 20; y: 20; width: 160; height: 48; text: "Connect" }
    Switch { objectName: "diagSwitch"; x: 20; y: 90 }
    // A text field that lies inside a pressable card.
    Button {
        objectName: "diagCard"
        x: 20; y: 160; width: 300; height: 100
        TextField { objectName: "diagField"; x: 20; y: 26; width: 260; height: 48 }
    }
    TvFocusable {
        objectName: "diagFocusable"
        x: 20; y: 300; width: 160; height: 48
        label: "Area"
        callback: function() {}
    }
}
