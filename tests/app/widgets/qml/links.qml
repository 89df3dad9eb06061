import QtQuick
import Tolvan.Widgets

Rectangle {
    color: "#0a1220"
    property bool inline: true
    property string used: ""
    Column {
        x: 20
        y: 40
        width: 360
        spacing: 30
        PrimaryTextButton { objectName: "goOn"; width: parent.width; label: "Continue" }
        Text {
            objectName: "inlineLinks"
            visible: inline
            width: parent.width
            textFormat: Text.StyledText
            text: "Read the <a href=\"terms\">terms</a> first"
            color: "white"
            onLinkActivated: link => used = link
        }
        KitLinkedText {
            objectName: "terms"
            width: parent.width
            parts: [{ text: "By continuing you accept the" }, { text: "Terms of Use", link: "terms-of-use" },
                    { text: "and" }, { text: "Privacy Policy", link: "privacy-policy" }]
            onActivated: link => used = link
        }
    }
}
