import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The test's question dialog. Each button of `buttons` ({label, key,
// result, filled, action}) closes it with its result, or, with an action,
// hands that to `actions.run` and leaves it open.
DialogFrame {
    id: dialog
    property string dialogKey
    property string title
    property string text
    property var buttons: []
    property QtObject actions: null

    objectName: dialogKey

    function press(b) {
        if (b.action) {
            if (dialog.actions) dialog.actions.run(b.action)
        } else {
            dialog.choose(b.result)
        }
    }

    contentItem: ColumnLayout {
        objectName: dialog.dialogKey
        spacing: 12
        Text {
            objectName: "nopay-dialog-title"
            Layout.fillWidth: true
            text: dialog.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 19
            font.bold: true
        }
        Text {
            objectName: "nopay-dialog-text"
            Layout.fillWidth: true
            Layout.bottomMargin: 6
            text: dialog.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#c8d3e6"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            lineHeight: 1.3
        }
        Repeater {
            model: dialog.buttons
            delegate: ColumnLayout {
                id: slot
                required property var modelData
                readonly property string kind: modelData.filled ? "filled" : (modelData.action ? "outline" : "quiet")
                Layout.fillWidth: true
                NopayPrimaryButton {
                    objectName: slot.kind === "filled" ? slot.modelData.key : ""
                    visible: slot.kind === "filled"
                    Layout.fillWidth: true
                    label: slot.modelData.label
                    onTap: function() { dialog.press(slot.modelData) }
                }
                NopayOutlineButton {
                    objectName: slot.kind === "outline" ? slot.modelData.key : ""
                    visible: slot.kind === "outline"
                    Layout.fillWidth: true
                    label: slot.modelData.label
                    onTap: function() { dialog.press(slot.modelData) }
                }
                NopayQuietButton {
                    objectName: slot.kind === "quiet" ? slot.modelData.key : ""
                    visible: slot.kind === "quiet"
                    Layout.alignment: Qt.AlignHCenter
                    label: slot.modelData.label
                    onTap: function() { dialog.press(slot.modelData) }
                }
            }
        }
    }
}
