import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The labelled single-line input of the sign-in and account forms. With
// `obscure` every character shows as "•". The input wears the focus ring
// while it holds the focus, and is announced by its label.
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
        TextField {
            id: input
            objectName: "primaryTextFieldInput"
            anchors.fill: parent
            Accessible.name: field.label !== "" ? field.label : field.hint
            placeholderText: field.hint
            placeholderTextColor: Theme.muted
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 12
            leftPadding: 20
            rightPadding: 20
            echoMode: field.obscure ? TextInput.Password : TextInput.Normal
            passwordCharacter: "\u2022"
            passwordMaskDelay: 0
            inputMethodHints: field.inputMethodHints | Qt.ImhNoAutoUppercase
                              | (field.obscure ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText : 0)
                              | (field.suggestions && field.autocorrect ? 0 : Qt.ImhNoPredictiveText)
            background: Rectangle {
                radius: 30
                color: Theme.navy
                border.width: 1
                border.color: Theme.navyBorder
            }
            onAccepted: if (typeof field.onSubmit === "function") field.onSubmit(input.text)
        }
    }
}
