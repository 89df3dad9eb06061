import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

Rectangle {
    color: "#000000"
    readonly property real pageTop: probe.SafeArea.top
    readonly property real pageBottom: probe.SafeArea.bottom
    readonly property real bottomInset: probe.SafeArea.tvBottomInset

    TvShell {
        anchors.fill: parent
        Rectangle {
            id: probe
            anchors.fill: parent
            color: "#0a1220"
            Column {
                y: SafeArea.top
                spacing: 12
                Button { objectName: "shellFirst"; text: "First" }
                Button { objectName: "shellSecond"; text: "Second" }
            }
        }
    }
}
