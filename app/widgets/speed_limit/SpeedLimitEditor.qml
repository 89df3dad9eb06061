import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The editor of one speed limit (a SpeedLimitEditorState): the mode chips,
// download and upload in Mbit/s while the mode is "limit", the save button
// and the outcome of the last save.
ColumnLayout {
    id: editor
    property var state: null
    property string keyPrefix: "speed-limit"
    spacing: 8

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8
        Repeater {
            model: editor.state ? editor.state.modes : []
            delegate: Rectangle {
                required property string modelData
                readonly property bool selected: editor.state && editor.state.mode === modelData
                objectName: editor.keyPrefix + "-mode-" + modelData
                radius: 14
                implicitWidth: chip.implicitWidth + 24
                implicitHeight: 32
                color: selected ? "#4265E8" : "#0E192D"
                border.width: 1
                border.color: selected ? "#4265E8" : "#30466B"
                Text {
                    id: chip
                    anchors.centerIn: parent
                    text: editor.state ? editor.state.modeLabel(modelData) : ""
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                // A mouse area takes the press for itself: a tap handler would
                // let it through to what lies under a sheet holding the editor.
                KitTapArea {
                    anchors.fill: parent
                    label: chip.text
                    radius: parent.radius
                    Accessible.role: Accessible.RadioButton
                    Accessible.checkable: true
                    Accessible.checked: parent.selected
                    onClicked: editor.state.selectMode(modelData)
                }
            }
        }
    }
    GridLayout {
        visible: editor.state !== null && editor.state.mode === "limit"
        Layout.fillWidth: true
        columns: 1
        PrimaryTextField {
            id: down
            objectName: editor.keyPrefix + "-download"
            Layout.fillWidth: true
            Layout.preferredWidth: 100
            label: I18n.t("speed_limit_download")
            text: editor.state ? editor.state.download : ""
            inputMethodHints: Qt.ImhFormattedNumbersOnly
        }
        PrimaryTextField {
            id: up
            objectName: editor.keyPrefix + "-upload"
            Layout.fillWidth: true
            Layout.preferredWidth: 100
            label: I18n.t("speed_limit_upload")
            text: editor.state ? editor.state.upload : ""
            inputMethodHints: Qt.ImhFormattedNumbersOnly
        }
        Line { text: editor.state ? editor.state.downloadError + " " + editor.state.uploadError : ""; color: "#E57373"; visible: text.trim().length > 0 }
    }
    Connections {
        target: down.input
        function onTextEdited() { editor.state.setDownload(down.text) }
    }
    Connections {
        target: up.input
        function onTextEdited() { editor.state.setUpload(up.text) }
    }
    Line {
        objectName: editor.keyPrefix + "-error"
        visible: text.length > 0
        text: editor.state ? editor.state.error : ""
        color: "#E57373"
    }
    Line {
        objectName: editor.keyPrefix + "-saved"
        visible: text.length > 0
        text: editor.state ? editor.state.saved : ""
        color: "#7FD1A3"
    }
    SecondaryTextButton {
        objectName: editor.keyPrefix + "-save"
        Layout.fillWidth: true
        label: I18n.t("speed_limit_save")
        callback: editor.state && !editor.state.saving ? function() { editor.state.save() } : null
    }
}
