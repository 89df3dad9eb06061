import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The share code: a field that takes the focus at once; "continue" closes
// with the trimmed text, "cancel" and any other close with nothing.
DialogFrame {
    id: dialog
    objectName: "sharing-code-dialog"
    contentItem: ColumnLayout {
        spacing: 12
        Text {
            Layout.fillWidth: true
            text: I18n.t("sharing_enter_code")
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.weight: 600
            wrapMode: Text.Wrap
        }
        PrimaryTextField {
            id: field
            objectName: "sharing-code-field"
            Layout.fillWidth: true
            hint: I18n.t("sharing_code_hint")
            autocorrect: false
            suggestions: false
            Component.onCompleted: field.input.forceActiveFocus()
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SecondaryTextButton {
                objectName: "sharing-code-cancel"
                Layout.fillWidth: true
                label: I18n.t("cancel")
                callback: function() { dialog.choose(undefined) }
            }
            SecondaryTextButton {
                objectName: "sharing-code-ok"
                Layout.fillWidth: true
                label: I18n.t("continue")
                callback: function() { dialog.choose(field.text.trim()) }
            }
        }
    }
}
