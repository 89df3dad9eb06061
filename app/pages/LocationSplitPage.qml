import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The account's location split: the entry location, where each traffic
// preset goes and where the rest goes. Saving writes the configuration and
// closes the page with it.
Rectangle {
    id: page
    objectName: "locationSplitPage"
    color: Theme.pageBase
    required property var model

    Connections {
        target: page.model
        function onSavedDone() { navigator.pop(true) }
    }

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: page.width - 48
            spacing: 12

            SecondaryTextButton {
                objectName: "pageBack"
                label: I18n.t("close")
                callback: function() { navigator.pop() }
            }
            Line {
                objectName: "pageTitle"
                text: I18n.t("location_split_title")
                font.pixelSize: 22
                font.bold: true
            }
            Line {
                objectName: "locationSplitEntry"
                text: I18n.t("location_split_entry") + ": " + page.model.entryTitle
                visible: page.model.entryServiceId.length > 0
            }
            Repeater {
                model: page.model.presetRows
                delegate: Line {
                    required property var modelData
                    objectName: "locationSplitPreset-" + modelData.id
                    text: modelData.name + (modelData.destination.length > 0
                                            ? " → " + modelData.destination : "")
                    color: Theme.muted
                }
            }
            Line {
                text: I18n.t("location_split_rest")
                font.bold: true
            }
            Repeater {
                model: page.model.destinations
                delegate: RadioButton {
                    required property var modelData
                    objectName: "locationSplitRest-" + modelData.id
                    Layout.fillWidth: true
                    checked: page.model.others === modelData.id
                    enabled: !page.model.saving
                    text: modelData.title
                    palette.windowText: Theme.white
                    onToggled: page.model.setOthers(modelData.id)
                }
            }
            Line {
                objectName: "locationSplitError"
                visible: page.model.error.length > 0
                text: page.model.error
                color: Theme.redAccent
                font.pixelSize: 13
            }
            PrimaryTextButton {
                objectName: "locationSplitSave"
                Layout.alignment: Qt.AlignHCenter
                enabled: !page.model.saving
                label: I18n.t("location_split_save")
                callback: function() { page.model.save() }
            }
        }
    }
}
