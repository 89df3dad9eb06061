import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// IPv4 and IPv6 of one service, with the state of a change the node applies.
Rectangle {
    id: card
    objectName: section && section.hidden ? "ip-family-section-hidden" : "ip-family-section"
    required property var section
    visible: section !== null && !section.hidden
    implicitHeight: visible ? body.implicitHeight + 32 : 0
    radius: 20
    color: "#14213d"
    border.color: "#33ffffff"

    component Tile: RowLayout {
        id: row
        required property var facts
        property bool ipv4: false
        Layout.fillWidth: true
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: row.facts.label || ""
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
            Text {
                visible: text.length > 0
                Layout.fillWidth: true
                text: row.facts.hint || ""
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        PrimaryLoading { visible: row.facts.busy === true; size: 18 }
        KitSwitch {
            objectName: row.ipv4 ? "ip-family-ipv4-switch" : "ip-family-ipv6-switch"
            enabled: row.facts.switchable === true && row.facts.busy !== true
            checked: row.facts.value === true
            onToggled: {
                const wanted = checked
                checked = Qt.binding(function() { return row.facts.value === true })
                card.section.toggle(row.ipv4, wanted)
            }
        }
    }

    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 8
        Text {
            Layout.fillWidth: true
            text: I18n.t("ip_family_title")
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            text: I18n.t("ip_family_description")
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        PrimaryLoading {
            objectName: "ip-family-loading"
            visible: card.section !== null && card.section.loading
            size: 22
        }
        ErrorNoticeText {
            visible: card.section !== null && !card.section.loading && card.section.loadError.length > 0
            Layout.fillWidth: true
            text: card.section ? card.section.loadError : ""
            color: Theme.redAccent
            font.pixelSize: 13
        }
        SecondaryTextButton {
            objectName: "ip-family-retry"
            visible: card.section !== null && !card.section.loading && card.section.loadError.length > 0
            label: I18n.t("reload")
            callback: function() { card.section.load() }
        }
        Tile {
            objectName: "ip-family-ipv4-tile"
            visible: card.section !== null && !card.section.loading && card.section.hasPreference
                     && !card.section.sharedOnly
            ipv4: true
            facts: card.section ? card.section.ipv4 : ({})
        }
        Tile {
            objectName: "ip-family-ipv6-tile"
            visible: card.section !== null && !card.section.loading && card.section.hasPreference
            facts: card.section ? card.section.ipv6 : ({})
        }
        RowLayout {
            objectName: "ip-family-apply-status"
            visible: card.section !== null && card.section.phase.length > 0
            PrimaryLoading { visible: card.section !== null && card.section.phase === "applying"; size: 16 }
            Text {
                objectName: card.section && card.section.phase === "applied" ? "ip-family-applied"
                                                                             : "ip-family-applying"
                Layout.fillWidth: true
                text: (card.section && card.section.phase === "applied" ? "✓ " : "")
                      + (card.section ? card.section.applyStatusText : "")
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: card.section && card.section.phase === "applied" ? "#7FD1A3" : Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
        ErrorNoticeText {
            objectName: "ip-family-toggle-error"
            visible: text.length > 0
            Layout.fillWidth: true
            text: card.section ? card.section.toggleError : ""
            color: Theme.redAccent
            font.pixelSize: 13
        }
    }
}
