import QtQuick
import Tolvan.Widgets

// The labelled single-line input of the sign-in and account forms. With
// `obscure` every character shows as "•". The input wears the focus ring
// and is announced by its label (or its hint when it has none).
Column {
    id: field
    property string label
    property string hint
    property bool obscure: false
    property alias text: input.text
    property int inputMethodHints: Qt.ImhNone
    property bool autocorrect: true
    property bool suggestions: true
    // Called with the text when the keyboard action (Enter) is used.
    property var onSubmit: null
    readonly property alias input: input

    spacing: 8
    width: 320

    Text {
        x: 16
        width: 320 - 16
        text: field.label
        textFormat: Text.PlainText
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 14
        horizontalAlignment: Text.AlignLeft
    }
    TvFocusRing {
        id: ring
        width: 320
        height: 55
        radius: 30
        Rectangle {
            anchors.fill: parent
            radius: 30
            color: Theme.navy
            border.width: 1
            border.color: Theme.navyBorder
            Text {
                objectName: "primaryTextFieldHint"
                anchors.fill: input
                verticalAlignment: Text.AlignVCenter
                visible: input.text.length === 0 && input.preeditText.length === 0
                text: field.hint
                textFormat: Text.PlainText
                elide: Text.ElideRight
                // Lighter than the muted texts: a hint this small reads at 4.5:1 on the field.
                color: "#a0abc6"
                font: input.font
            }
            // A plain input: a hidden password's field of the controls, or one
            // marked as a password edit, has no name for a screen reader
            // (the echo mode still announces it as a password).
            TextInput {
                id: input
                objectName: "primaryTextFieldInput"
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                verticalAlignment: TextInput.AlignVCenter
                clip: true
                activeFocusOnTab: true
                selectByMouse: true
                Accessible.role: Accessible.EditableText
                Accessible.name: field.label.length > 0 ? field.label : field.hint
                color: Theme.white
                selectionColor: Theme.accentBlue
                font.family: Theme.fontFamily
                font.pixelSize: 12
                echoMode: field.obscure ? TextInput.Password : TextInput.Normal
                passwordCharacter: "\u2022"
                passwordMaskDelay: 0
                inputMethodHints: field.inputMethodHints | Qt.ImhNoAutoUppercase
                                  | (field.obscure ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText : 0)
                                  | (field.suggestions && field.autocorrect ? 0 : Qt.ImhNoPredictiveText)
                onAccepted: if (typeof field.onSubmit === "function") field.onSubmit(input.text)
            }
        }
    }
}
