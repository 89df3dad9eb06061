import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The trial kit's parts on a page; `only` picks a group, `taps` records
// presses, `chips` holds the chip looks to show.
PrimaryBackground {
    id: page
    objectName: "hostPage"
    kind: BgType.Simple
    property string only: ""
    property var taps: []
    property bool pillAutofocus: false
    property var chips: []
    function tapped(name) { page.taps = page.taps.concat([name]) }

    ColumnLayout {
        anchors.top: parent.top
        anchors.topMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40
        spacing: 14
        visible: page.only === "buttons"

        NopaySheetHeader {
            Layout.fillWidth: true
            icon: "alarm"
            title: "Two minutes left"
            trailing: "01:59"
        }
        NopayPrimaryButton {
            objectName: "primary"
            Layout.fillWidth: true
            label: "Keep this location"
            onTap: function() { page.tapped("primary") }
        }
        NopayPrimaryButton {
            objectName: "primary-busy"
            Layout.fillWidth: true
            label: "Keep this location"
            busy: true
            onTap: function() { page.tapped("busy") }
        }
        NopayPrimaryButton {
            objectName: "primary-off"
            Layout.fillWidth: true
            label: "No action"
        }
        NopayOutlineButton {
            objectName: "outline"
            Layout.fillWidth: true
            label: "Sign in for more time"
            onTap: function() { page.tapped("outline") }
        }
        NopayQuietButton {
            objectName: "quiet"
            Layout.alignment: Qt.AlignHCenter
            label: "Later"
            onTap: function() { page.tapped("quiet") }
        }
        NopayPillButton {
            Layout.alignment: Qt.AlignHCenter
            label: "Start the test"
            autofocus: page.pillAutofocus
            onTap: function() { page.tapped("pill") }
        }
        NopayFocusRing {
            objectName: "ring"
            Layout.fillWidth: true
            onTap: function() { page.tapped("ring") }
            Rectangle {
                width: 300
                height: 60
                radius: 18
                color: "#1c2a48"
                Text { anchors.centerIn: parent; text: "Trial card"; color: "white" }
            }
        }
    }

    Flow {
        anchors.top: parent.top
        anchors.topMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 40
        spacing: 8
        visible: page.only === "chips"
        Repeater {
            model: page.only === "chips" ? page.chips : []
            delegate: NopayCheckChip {
                required property var modelData
                required property int index
                objectName: "chip-" + index
                look: modelData
            }
        }
    }

    Column {
        anchors.fill: parent
        spacing: 16
        visible: page.only === "bar"
        NpBcAppBar {
            width: parent.width
            icon: "close"
            onTap: function() { page.tapped("bar") }
            barTitle: "Quiz 1 of 4"
            leadingKey: "bar-leading"
            leadingTooltip: "Close"
        }
        Row {
            x: 20
            spacing: 12
            NpFlag { objectName: "flag-DE"; code: "DE"; size: 40 }
            NpFlag { objectName: "flag-de"; code: "de"; size: 40 }
            NpFlag { objectName: "flag-empty"; code: ""; size: 40 }
            NpFlag { objectName: "flag-XYZ"; code: "XYZ"; size: 40 }
            NpFlag { objectName: "flag-D"; code: "D"; size: 40 }
            NpFlag { objectName: "flag-NL"; code: "NL"; size: 40 }
        }
    }

    AppSnackBar {}
}
