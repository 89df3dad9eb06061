import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The trial's sign-in sheet: status chip, title, text, Google and e-mail
// buttons, the terms line and the log-in link. Each choice closes the sheet
// with its name.
ColumnLayout {
    id: body
    objectName: "nopay-signin"
    property var sheet
    property var engine
    property var copy: ({})
    readonly property var v: st.view
    spacing: 14

    NopaySigninState {
        id: st
        engine: body.engine
        copy: body.copy
    }

    Rectangle {
        id: chip
        objectName: "nopay-signin-chip"
        Layout.alignment: Qt.AlignHCenter
        visible: body.v.chipShown === true
        readonly property color tone: body.v.ending ? "#8fa6d1" : "#6FD39B"
        implicitWidth: chipRow.implicitWidth + 20
        implicitHeight: 28
        radius: 14
        color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
        Row {
            id: chipRow
            anchors.centerIn: parent
            spacing: 6
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 8; height: 8; radius: 4
                color: chip.tone
            }
            Text {
                objectName: "nopay-signin-chip-text"
                text: body.v.chip || ""
                textFormat: Text.PlainText
                color: chip.tone
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
    }
    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: body.v.title || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 20
        font.bold: true
    }
    Text {
        objectName: "nopay-signin-text"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: body.v.parts ? Text.StyledText : Text.PlainText
        text: body.v.parts
              ? body.v.parts[0] + "<b><font color=\"#ffffff\">" + body.v.parts[1] + "</font></b>" + body.v.parts[2]
              : (body.v.text || "")
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    NopaySocialButton {
        objectName: "nopay-signin-google"
        label: body.v.google || ""
        image: "assets/images/buttons/google.png"
        onTap: function() { body.sheet.pop("google") }
    }
    NopaySocialButton {
        objectName: "nopay-signin-email"
        label: body.v.email || ""
        glyph: "\u2709"
        dark: true
        onTap: function() { body.sheet.pop("email") }
    }
    // The terms and the privacy policy are links a Tab reaches.
    KitLinkedText {
        objectName: "nopay-signin-terms"
        Layout.fillWidth: true
        parts: [{ text: body.v.termsPrefix || "" }, { text: body.v.terms || "", link: "terms-of-use" },
                { text: body.v.and || "" }, { text: body.v.privacy || "", link: "privacy-policy" }]
        onActivated: link => st.openSitePage(link)
    }
    Row {
        Layout.alignment: Qt.AlignHCenter
        spacing: 4
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: body.v.haveAccount || ""
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        NopayQuietButton {
            objectName: "nopay-signin-login"
            anchors.verticalCenter: parent.verticalCenter
            label: body.v.login || ""
            onTap: function() { body.sheet.pop("login") }
        }
    }
}
