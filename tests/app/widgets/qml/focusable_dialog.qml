import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A pressable area under a dialog whose own button is one too, as the home
// page's power button lies under the location sheet's rows.
Rectangle {
    color: "#0a1220"
    property int below: 0
    property int above: 0
    function openDialog() { dialog.open() }

    TvFocusable {
        objectName: "belowArea"
        anchors.fill: parent
        label: "Below"
        callback: function() { below += 1 }
    }
    DialogFrame {
        id: dialog
        objectName: "dialog"
        contentItem: TvFocusable {
            objectName: "aboveArea"
            implicitHeight: 120
            label: "Above"
            callback: function() { above += 1; dialog.choose(true) }
            Rectangle { anchors.fill: parent; color: "#16213b" }
        }
    }
}
