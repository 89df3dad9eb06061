import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A trial choice sheet's body: header, text and buttons from `body`; each
// button closes the sheet with its action word.
ColumnLayout {
    id: choice
    objectName: choice.body.key
    property var sheet
    property var body: ({ key: "", icon: "", accent: "#ff6f93ff", title: "", text: "", buttons: [] })
    spacing: 14

    NopaySheetHeader {
        Layout.fillWidth: true
        icon: choice.body.icon
        title: choice.body.title
        color: choice.body.accent
    }
    Text {
        objectName: "nopay-sheet-text"
        Layout.fillWidth: true
        text: choice.body.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    Repeater {
        model: choice.body.buttons
        delegate: Loader {
            required property var modelData
            Layout.fillWidth: modelData.style !== "quiet"
            Layout.alignment: Qt.AlignHCenter
            sourceComponent: modelData.style === "primary" ? primary
                           : modelData.style === "outline" ? outline : quiet
            onLoaded: {
                const spec = modelData
                item.objectName = spec.key
                item.label = spec.label
                item.onTap = function() { choice.sheet.pop(spec.action) }
            }
        }
    }
    Component { id: primary; NopayPrimaryButton {} }
    Component { id: outline; NopayOutlineButton {} }
    Component { id: quiet; NopayQuietButton {} }
}
