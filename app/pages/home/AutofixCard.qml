import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The autofix suggestion: the connect kept failing, or the tunnel carried no
// traffic. Reports itself once it has really been seen, and only for the
// account it was built for.
Rectangle {
    id: card
    objectName: "autofix-card"
    property bool connectFailure: false
    property var open: null
    property var shown: null
    // The account revision the card was built for; a later account's card
    // is another card.
    property int accountRevision: -1
    property var currentRevision: null
    readonly property color red: "#f06b6b"

    implicitWidth: 420
    implicitHeight: visible ? content.implicitHeight + 28 : 0
    radius: 16
    border.width: 1
    border.color: Qt.alpha(red, 0.38)
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0.0; color: Qt.alpha(card.red, 0.16) }
        GradientStop { position: 1.0; color: Qt.alpha(Theme.pageBase, 0.92) }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 40
                implicitHeight: 40
                radius: 20
                color: Qt.alpha(card.red, 0.18)
                KitIcon { anchors.centerIn: parent; name: "wifi_tethering_error"; size: 22; color: card.red }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    objectName: "autofix-card-title"
                    Layout.fillWidth: true
                    text: I18n.t(card.connectFailure ? "autofix_card_title_connect"
                                                     : "autofix_card_title_traffic")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
                Text {
                    objectName: "autofix-card-subtitle"
                    Layout.fillWidth: true
                    text: I18n.t("autofix_card_subtitle")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
        }
        TvFocusRing {
            Layout.alignment: Qt.AlignHCenter
            radius: 20
            PrimaryTextButton {
                objectName: "autofix-card-fix"
                label: I18n.t("autofix_card_button")
                implicitWidth: 200
                implicitHeight: 40
                callback: card.open
            }
        }
    }

    NoticeImpression {
        target: card
        enabled: card.visible
        reason: card.connectFailure ? "vpn_connect_failed" : "vpn_no_traffic"
        severity: "error"
        presentation: "banner"
        screen: "HomePage"
        identity: [card.accountRevision]
        relevance: function() {
            return !card.currentRevision || card.currentRevision() === card.accountRevision
        }
        onReportedChanged: if (reported && card.shown) card.shown()
    }
}
