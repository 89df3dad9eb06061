import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// A titled list of options; choosing one closes the dialog with its value.
// `options` holds {"key", "text", "value"} entries, shown in order.
DialogFrame {
    id: dialog
    property string dialogKey: "kitChoiceDialog"
    property string title
    property var options: []

    objectName: dialogKey
    contentItem: ColumnLayout {
        spacing: 10
        Text {
            objectName: dialog.dialogKey + "-title"
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            text: dialog.title
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.weight: 600
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Repeater {
            model: dialog.options
            delegate: SecondaryTextButton {
                required property var modelData
                objectName: modelData.key
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                label: modelData.text
                callback: function() { dialog.choose(modelData.value) }
            }
        }
    }
}
