import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages
import "../flow_bc"

// Flow C's gate: the first segment is over; sign in for the second, keep,
// or not now. Every way out, a back key included, closes with a choice.
Rectangle {
    id: page
    objectName: "nopay-c5"
    required property var engine
    readonly property var v: st.view
    color: "#0B1427"
    focus: true
    Keys.onEscapePressed: st.close("later")
    Keys.onBackPressed: st.close("later")

    NopayCGatePageState { id: st }
    Component.onCompleted: { st.start(page, page.engine); page.forceActiveFocus() }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            x: (page.width - width) / 2
            y: 24
            width: Math.min(page.width - 48, 520)
            spacing: 14
            NopayBcPageTop { Layout.fillWidth: true; onClose: function() { st.close("later") } }
            NopayPowerBadge { Layout.alignment: Qt.AlignHCenter; icon: "pause" }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.v.label || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "#8FA3C7"
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.letterSpacing: 2
                font.capitalization: Font.AllUppercase
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.v.title || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }
            Rectangle {
                objectName: "nopay-c5-checked"
                visible: page.v.checkedShown === true
                Layout.fillWidth: true
                implicitHeight: checkedColumn.implicitHeight + 24
                radius: 16
                color: "#0E192D"
                border.color: "#1C2E4E"
                ColumnLayout {
                    id: checkedColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    Text {
                        text: page.v.checkedTitle || ""
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 6
                        Repeater {
                            model: page.v.chips || []
                            // A passed check: green text on a green tint.
                            delegate: Rectangle {
                                required property var modelData
                                required property int index
                                objectName: "nopay-c5-chip-" + index
                                property string text: modelData
                                implicitWidth: chipText.implicitWidth + 20
                                implicitHeight: 26
                                radius: 13
                                color: "#1f6FD39B"
                                border.color: "#6FD39B"
                                Text {
                                    id: chipText
                                    anchors.centerIn: parent
                                    text: modelData
                                    textFormat: Text.PlainText
                                    color: "#6FD39B"
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                            }
                        }
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.v.text || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            NopaySocialButton {
                objectName: "nopay-gate-google"
                label: page.v.google || ""
                image: "assets/images/buttons/google.png"
                onTap: function() { st.close("google") }
            }
            NopaySocialButton {
                objectName: "nopay-gate-email"
                label: page.v.email || ""
                glyph: "\u2709"
                dark: true
                onTap: function() { st.close("email") }
            }
            NopayOutlineButton {
                objectName: "nopay-gate-keep"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 300
                label: page.v.keep || ""
                onTap: function() { st.close("keep") }
            }
            NopayQuietButton {
                objectName: "nopay-gate-later"
                Layout.alignment: Qt.AlignHCenter
                label: page.v.later || ""
                onTap: function() { st.close("later") }
            }
            // The terms and the privacy policy are links a Tab reaches.
            KitLinkedText {
                objectName: "nopay-gate-terms"
                Layout.fillWidth: true
                parts: [{ text: page.v.termsPrefix || "" }, { text: page.v.terms || "", link: "terms-of-use" },
                        { text: page.v.and || "" }, { text: page.v.privacy || "", link: "privacy-policy" }]
                onActivated: link => st.openSitePage(link)
            }
        }
    }
}
