import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The account's local DNS rules on this computer, one "domain = resolvers"
// a line; they apply from the core's next start.
Rectangle {
    id: page
    objectName: "local-dns-page"
    readonly property alias state: dns
    color: Theme.pageBase

    LocalDnsPageState { id: dns }
    Component.onCompleted: Qt.callLater(dns.start)

    component Line: Text {
        Layout.fillWidth: true
        visible: text !== ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: body.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            x: 16
            y: 16
            width: scroller.width - 32
            spacing: 12

            PageHead { title: I18n.t("local_dns_title") }
            Line { text: I18n.t("local_dns_help") }
            Text {
                text: I18n.t("local_dns_rules")
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
            TextArea {
                id: field
                objectName: "local-dns-rules"
                Layout.fillWidth: true
                // Five to twelve lines.
                Layout.minimumHeight: 5 * 20 + topPadding + bottomPadding
                Layout.maximumHeight: 12 * 20 + topPadding + bottomPadding
                enabled: dns.editable
                text: dns.rules
                placeholderText: "corp.example.com = 10.0.0.53"
                placeholderTextColor: "#a0abc6"
                wrapMode: TextEdit.NoWrap
                horizontalAlignment: TextEdit.AlignLeft
                LayoutMirroring.enabled: false
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                color: Theme.white
                font.family: "monospace"
                font.pixelSize: 14
                leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
                onTextChanged: dns.rules = text
                Accessible.name: I18n.t("local_dns_rules")
                // The rules are what the page is for: the field takes the keys once it may.
                onEnabledChanged: if (enabled) forceActiveFocus()
                Component.onCompleted: if (enabled) forceActiveFocus()
                background: Rectangle {
                    radius: 10
                    color: Theme.navy
                    border.color: dns.fieldError !== "" ? "#E57373" : Theme.navyBorder
                    TvFocusDecoration {
                        anchors.fill: parent
                        radius: 10
                        visible: field.activeFocus
                    }
                }
            }
            Line {
                objectName: "local-dns-field-error"
                text: dns.fieldError
                color: "#E57373"
            }
            PrimaryTextButton {
                objectName: "local-dns-save"
                Layout.fillWidth: true
                enabled: dns.editable
                label: I18n.t("save")
                callback: function() { dns.save() }
            }
            Line {
                objectName: "local-dns-message"
                text: dns.message
            }
        }
    }
}
