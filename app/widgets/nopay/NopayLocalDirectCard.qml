import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The local-direct card: sites of a country open outside the tunnel. Its
// title, text and badge default to the trial's own; while applying a spinner
// stands in for the switch. The free pages show it on and locked.
Rectangle {
    id: card
    property bool on: false
    property string country: ""
    property bool disabled: false
    property bool applying: false
    property string title: ""
    property string text: ""
    property string badge: ""
    // Hears the wanted value; none leaves the switch without action.
    property var callback: null

    objectName: "nopay-local-direct"
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 28
    radius: 16
    color: on ? "#143d2a" : "#14213d"
    border.color: on ? "#4CD08A" : "#33ffffff"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10
        KitIcon { name: "alt_route"; size: 20; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: "nopay-local-direct-title"
                    width: Math.min(implicitWidth, parent.width)
                    text: card.title.length > 0 ? card.title : I18n.t("nopay.a.local_direct_title")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Rectangle {
                    radius: 8
                    color: "#264CD08A"
                    implicitWidth: badgeText.implicitWidth + 12
                    implicitHeight: badgeText.implicitHeight + 4
                    Text {
                        id: badgeText
                        objectName: "nopay-local-direct-badge"
                        anchors.centerIn: parent
                        text: card.badge.length > 0 ? card.badge : I18n.t("nopay.a.recommended")
                        textFormat: Text.PlainText
                        color: "#4CD08A"
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
            }
            Text {
                objectName: "nopay-local-direct-text"
                Layout.fillWidth: true
                text: card.text.length > 0 ? card.text
                                           : I18n.t("nopay.a.local_direct_text", {"country": card.country})
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "#c8d3e6"
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            Text {
                objectName: "nopay-local-direct-applying"
                Layout.fillWidth: true
                visible: card.applying
                text: I18n.t("nopay.a.applying")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "#c8d3e6"
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
        }
        PrimaryLoading {
            objectName: "nopay-local-direct-spinner"
            visible: card.applying
            size: 20
        }
        KitSwitch {
            objectName: "nopay-local-direct-switch"
            visible: !card.applying
            enabled: !card.disabled && card.callback !== null
            checked: card.on
            Accessible.name: card.title.length > 0 ? card.title : I18n.t("nopay.a.local_direct_title")
            onToggled: {
                const wanted = checked
                checked = Qt.binding(function() { return card.on })
                if (card.callback) card.callback(wanted)
            }
        }
    }
}
