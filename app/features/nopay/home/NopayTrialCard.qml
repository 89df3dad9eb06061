import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The trial card: a badge with the state's icon (a spinner while busy), the
// title, the status and the detail line, and the pill of the next step. The
// model comes from the card's C++ builder; the page routes the taps.
Item {
    id: card
    objectName: model.key || "nopay-trial-card"
    property var model: ({})
    property var onAction: null
    property var onLink: null
    property var onFailedTap: null
    // The title is the countdown, new every second. A page that keeps its
    // still parts in one cached texture lends an item of its own above that
    // texture (`titleHost`) and asks for the title there (`liftTitle`), so
    // that a tick redraws this text alone; it stays in the card whenever
    // its way up to the host fades, scales, turns or clips.
    property Item titleHost: null
    property bool liftTitle: false
    // The title's place in the host, and whether it may be drawn there.
    readonly property rect titleRect: titleSlot.ItemPlace.rect
    readonly property bool titleMayLift: titleSlot.ItemPlace.plain
    readonly property bool titleLifted: title.lifted
    readonly property color accent: model.accent || "#6F93FF"
    readonly property var detail: model.detail
    // The card's icon names in the kit's glyphs.
    readonly property var glyphs: ({
        "timer_outlined": "clock", "history_rounded": "refresh", "cloud_off_rounded": "cloud_off",
        "wifi_off_rounded": "wifi_off", "wifi_tethering_error": "wifi_tethering_error",
        "power_settings_new_rounded": "power", "shield_outlined": "shield",
        "extension_outlined": "build", "bolt_rounded": "bolt", "tune_rounded": "tune",
        "alt_route_rounded": "alt_route", "pause_circle_outline_rounded": "pause",
        "pause_rounded": "pause"
    })

    implicitWidth: 420
    implicitHeight: box.implicitHeight
    Accessible.role: Accessible.Grouping
    Accessible.name: model.title || ""

    NopayFocusRing {
        anchors.fill: parent
        radius: 18
        visible: card.model.failedTap === true && card.model.tv === true
        onTap: function() { if (card.onFailedTap) card.onFailedTap() }
    }
    MouseArea {
        objectName: "nopay-trial-card-tap"
        anchors.fill: parent
        enabled: card.model.failedTap === true && card.model.tv !== true
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (card.onFailedTap) card.onFailedTap()
    }

    Rectangle {
        id: box
        anchors.fill: parent
        implicitHeight: column.implicitHeight + 28
        radius: 18
        border.width: 1.2
        border.color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.45)
        gradient: Gradient {
            GradientStop { position: 0.0; color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.16) }
            GradientStop { position: 1.0; color: "#101a33" }
        }

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Rectangle {
                    objectName: "nopay-trial-card-badge"
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 40
                    implicitHeight: 40
                    radius: 20
                    color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.18)
                    NopaySpinner {
                        objectName: "nopay-trial-card-spinner"
                        anchors.centerIn: parent
                        visible: card.model.busy === true
                        size: 20
                        color: card.accent
                    }
                    KitIcon {
                        anchors.centerIn: parent
                        visible: card.model.busy !== true && !!card.model.icon
                        name: card.glyphs[card.model.icon] || "bolt"
                        size: 22
                        color: card.accent
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3
                    // The title's place: the title lies in it, or over it in the page's host.
                    Item {
                        id: titleSlot
                        Layout.fillWidth: true
                        implicitWidth: title.implicitWidth
                        implicitHeight: title.implicitHeight
                        ItemPlace.within: card.titleHost
                        Text {
                            id: title
                            objectName: "nopay-trial-card-title"
                            readonly property bool lifted: card.liftTitle && card.titleHost !== null
                                                           && titleSlot.ItemPlace.plain
                            parent: lifted ? card.titleHost : titleSlot
                            x: lifted ? titleSlot.ItemPlace.rect.x : 0
                            y: lifted ? titleSlot.ItemPlace.rect.y : 0
                            width: titleSlot.width
                            // The card's own name says it where the title is drawn apart.
                            Accessible.ignored: lifted
                            text: card.model.title || ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            font.bold: true
                        }
                    }
                    Text {
                        objectName: "nopay-trial-card-status"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: card.model.status || ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: card.model.statusColor || card.accent
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.bold: true
                    }
                    // The detail line: a switch of country, a text ending in a link, or a text.
                    Row {
                        visible: !!card.detail && card.detail.kind === "switch"
                        spacing: 6
                        Text {
                            text: card.detail ? card.detail.from : ""
                            textFormat: Text.PlainText
                            color: Theme.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                        }
                        KitIcon { name: "swap_horiz"; size: 14; color: Theme.muted }
                        Text {
                            text: card.detail ? card.detail.to : ""
                            textFormat: Text.PlainText
                            color: Theme.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                        }
                    }
                    Text {
                        objectName: "nopay-trial-card-detail"
                        Layout.fillWidth: true
                        visible: !!card.detail && card.detail.kind !== "switch" && card.detail.kind !== "link"
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        text: card.detail ? (card.detail.text || "") : ""
                    }
                    // A text ending in a link that Tab reaches.
                    KitLinkedText {
                        objectName: "nopay-change-country-link"
                        Layout.fillWidth: true
                        visible: !!card.detail && card.detail.kind === "link"
                        horizontalAlignment: Text.AlignLeft
                        parts: !card.detail || card.detail.kind !== "link" ? []
                            : (card.detail.text ? [{ text: card.detail.text }] : [])
                                .concat([{ text: (card.detail.linkLabel || "") + " \u203a", link: "link" }])
                        onActivated: if (card.onLink) card.onLink()
                    }
                }
            }
            NopayPillButton {
                objectName: "nopay-trial-card-action"
                Layout.alignment: Qt.AlignHCenter
                visible: !!card.model.action
                label: card.model.action || ""
                autofocus: visible && card.model.tv === true
                onTap: function() { if (card.onAction) card.onAction() }
            }
        }
    }
}
