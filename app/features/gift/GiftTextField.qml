import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// A text field of the gift pages: label above, hint inside, an optional
// counter below; filled dark and outlined, blue and thicker while focused.
ColumnLayout {
    id: field
    property string label
    property string hint
    property alias text: input.text
    property int maximumLength: 32767
    property bool counter: false
    property bool multiline: false
    property int inputMethodHints: Qt.ImhNone
    property int capitalization: Font.MixedCase
    property real letterSpacing: 0
    property var editAction: null
    property var submitAction: null
    readonly property alias input: input
    spacing: 4
    Text {
        text: field.label
        textFormat: Text.PlainText
        color: "#9AB0D6"
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    TextArea {
        id: input
        Accessible.name: field.label
        Accessible.description: field.hint
        Layout.fillWidth: true
        Layout.preferredHeight: field.multiline ? Math.max(64, Math.min(110, contentHeight + 24)) : 46
        wrapMode: field.multiline ? TextEdit.Wrap : TextEdit.NoWrap
        placeholderText: field.hint
        placeholderTextColor: Theme.muted
        color: Theme.white
        inputMethodHints: field.inputMethodHints
        font.family: Theme.fontFamily
        font.pixelSize: 15
        font.capitalization: field.capitalization
        font.letterSpacing: field.letterSpacing
        leftPadding: 12
        rightPadding: 12
        topPadding: 12
        background: Rectangle {
            radius: 12
            color: "#0E1A30"
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? "#4265E8" : "#24304A"
            TvFocusDecoration {
                anchors.fill: parent
                radius: 12
                visible: input.activeFocus
            }
        }
        onTextChanged: {
            if (!field.multiline && text.indexOf("\n") >= 0) {
                text = text.replace(/\n/g, "")
                if (typeof field.submitAction === "function") field.submitAction()
                return
            }
            if (text.length > field.maximumLength) text = text.substring(0, field.maximumLength)
            if (typeof field.editAction === "function") field.editAction(text)
        }
    }
    Text {
        visible: field.counter
        Layout.alignment: Qt.AlignRight
        text: input.text.length + " / " + field.maximumLength
        color: "#9AB0D6"
        font.family: Theme.fontFamily
        font.pixelSize: 11
    }
}
