import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The settings row of the updater; UpdateSettingsTileModel decides the texts and the tap.
ItemDelegate {
    id: root
    objectName: "settings-check-updates"
    property QtObject model: UpdateSettingsTileModel {}
    implicitHeight: 64
    onClicked: root.model.tap()
    // The settings page's own card, not the style's white row, on which its
    // white texts could not be read.
    background: Rectangle {
        radius: 16
        color: root.down ? "#1A2A4A" : "#13233F"
        border.width: 1
        border.color: "#24304A"
    }
    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            radius: 10
            color: "#ff597cff"
            Text {
                anchors.centerIn: parent
                text: "\u21bb"
                color: "white"
                font.pixelSize: 18
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: root.model.title
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                objectName: "settings-check-updates-subtitle"
                Layout.fillWidth: true
                text: root.model.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: "#b3ffffff"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        Rectangle {
            visible: root.model.trailing === "badge"
            radius: height / 2
            color: "#ff2e7d57"
            implicitWidth: badgeText.implicitWidth + 16
            implicitHeight: 22
            Text {
                id: badgeText
                anchors.centerIn: parent
                text: root.model.badgeText + " \u203a"
                color: "white"
                font.pixelSize: 11
            }
        }
        KitBusyIndicator {
            visible: root.model.trailing === "spinner"
                     || (root.model.trailing === "progress" && !root.model.progressKnown)
            running: visible
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }
        KitProgressBar {
            visible: root.model.trailing === "progress" && root.model.progressKnown
            value: root.model.progress
            Layout.preferredWidth: 48
        }
        UpdatePill {
            objectName: root.model.pillKey
            visible: root.model.trailing === "pill"
            label: root.model.pillText
            callback: function() { root.model.tap() }
        }
    }
}
