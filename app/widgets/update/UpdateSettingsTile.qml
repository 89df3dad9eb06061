import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The settings row of the updater; UpdateSettingsTileModel decides the texts and the tap.
ItemDelegate {
    id: root
    objectName: "settings-check-updates"
    property QtObject model: UpdateSettingsTileModel {}
    implicitHeight: Math.max(64, tileRow.implicitHeight + 16)
    // Laid in the settings card as its other rows are: the card's edges
    // are the row's, and its texts wrap within them.
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    // A Tab stop as every settings row, though the style's delegate is none.
    focusPolicy: Qt.TabFocus
    Accessible.name: root.model.title
    Accessible.description: root.model.subtitle
    onClicked: root.model.tap()
    Keys.onPressed: (event) => {
        const plain = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier
        if (plain && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                      || event.key === Qt.Key_Select)) {
            event.accepted = true
            root.clicked()
        }
    }
    TvFocusDecoration {
        objectName: "updateTileDecoration"
        anchors.fill: parent
        z: 1
        visible: root.visualFocus
    }
    background: Rectangle {
        color: root.down ? "#14ffffff" : "transparent"
    }
    contentItem: RowLayout {
        id: tileRow
        spacing: 14
        Rectangle {
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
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
                Layout.fillWidth: true
                text: root.model.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.bold: true
            }
            Text {
                objectName: "settings-check-updates-subtitle"
                Layout.fillWidth: true
                text: root.model.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "#b3ffffff"
                font.family: Theme.fontFamily
                font.pixelSize: 12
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
