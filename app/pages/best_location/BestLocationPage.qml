import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The best-location page: one view per phase of its test. Layout only; the
// state and every rule live in BestLocationPageState.
Rectangle {
    id: page
    objectName: "bestLocationPage"
    color: Theme.pageBase

    property var inputs: undefined
    readonly property alias pageState: bestState

    BestLocationPageState {
        id: bestState
        inputs: page.inputs
        onCloseRequested: if (typeof navigator !== "undefined" && navigator) navigator.pop(undefined)
    }
    Component.onDestruction: bestState.dispose()

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    component Title: Line {
        font.pixelSize: 22
        font.bold: true
    }
    component Card: Rectangle {
        id: card
        property alias text: cardLabel.text
        property string trailing: ""
        property color trailingColor: Theme.muted
        property string badge: ""
        property bool selected: false
        signal tapped()
        Layout.fillWidth: true
        implicitHeight: 56
        radius: 14
        color: selected ? "#1f3a5f" : Theme.navy
        border.color: selected ? "#4CD08A" : "#2a3f66"
        border.width: selected ? 2 : 1
        KitTapArea { anchors.fill: parent; radius: 14; label: cardLabel.text; onClicked: card.tapped() }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 8
            Text {
                id: cardLabel
                Layout.fillWidth: true
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
            Rectangle {
                visible: card.badge.length > 0
                radius: 8
                color: "#1c4a33"
                implicitWidth: badgeText.implicitWidth + 12
                implicitHeight: 22
                Text {
                    id: badgeText
                    anchors.centerIn: parent
                    text: card.badge
                    color: "#4CD08A"
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
            Text {
                objectName: card.objectName ? card.objectName + "-trailing" : ""
                text: card.trailing
                color: card.trailingColor
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
        }
    }

    // One mode choice: its title, what it gives, and a radio mark.
    component ModeCard: Rectangle {
        id: mode
        property string title
        property string body
        property bool selected: false
        signal tapped()
        Layout.fillWidth: true
        implicitHeight: modeColumn.implicitHeight + 24
        radius: 14
        color: selected ? "#1f3a5f" : Theme.navy
        border.color: selected ? "#4CD08A" : "#2a3f66"
        border.width: selected ? 2 : 1
        Behavior on color { ColorAnimation { duration: 160 } }
        Behavior on border.color { ColorAnimation { duration: 160 } }
        KitTapArea { anchors.fill: parent; radius: 14; label: mode.title; onClicked: mode.tapped() }
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 12
            ColumnLayout {
                id: modeColumn
                Layout.fillWidth: true
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    text: mode.title
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    objectName: mode.objectName + "-body"
                    Layout.fillWidth: true
                    text: mode.body
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    // The muted grey reads below 4.5:1 on the chosen card's blue.
                    color: "#b4bdd4"
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            Rectangle {
                implicitWidth: 20
                implicitHeight: 20
                radius: 10
                color: mode.selected ? "#4CD08A" : "transparent"
                border.color: mode.selected ? "#4CD08A" : Theme.muted
                border.width: 2
                Behavior on color { ColorAnimation { duration: 160 } }
                Text {
                    anchors.centerIn: parent
                    visible: mode.selected
                    text: "✓"
                    color: Theme.navy
                    font.pixelSize: 12
                    font.bold: true
                }
            }
        }
    }
    // A leg of the pair: its title, the owned badge and the change pill, the location, the hint.
    component LegCard: Rectangle {
        id: legCard
        property var leg: ({})
        property color accent: "#4CD08A"
        signal change()
        Layout.fillWidth: true
        implicitHeight: legColumn.implicitHeight + 24
        radius: 14
        color: Theme.navy
        border.color: "#2a3f66"
        Rectangle {
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.margins: 8
            width: 4
            radius: 2
            color: legCard.accent
        }
        ColumnLayout {
            id: legColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 22
            anchors.rightMargin: 14
            anchors.topMargin: 12
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    text: legCard.leg.title || ""
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.bold: true
                }
                Rectangle {
                    visible: legCard.leg.owned === true
                    radius: 8
                    color: "#1c4a33"
                    implicitWidth: ownedText.implicitWidth + 12
                    implicitHeight: 20
                    Text {
                        id: ownedText
                        anchors.centerIn: parent
                        text: I18n.t("best_location_already_yours")
                        color: "#4CD08A"
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
                Item { Layout.fillWidth: true }
                Rectangle {
                    objectName: legCard.leg.changeKey || ""
                    radius: 12
                    color: "#1f3a5f"
                    border.color: "#2a3f66"
                    implicitWidth: pillText.implicitWidth + 20
                    implicitHeight: 26
                    Accessible.role: Accessible.Button
                    Accessible.name: pillText.text
                    KitTapArea { anchors.fill: parent; radius: 12; label: pillText.text; onClicked: legCard.change() }
                    Text {
                        id: pillText
                        anchors.centerIn: parent
                        text: (legCard.leg.change || "") + "  ⌄"
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    text: (legCard.leg.flag || "").toUpperCase()
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Text {
                    Layout.fillWidth: true
                    text: legCard.leg.label || ""
                    elide: Text.ElideRight
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                }
                Text {
                    text: legCard.leg.ms || ""
                    color: legCard.leg.color || Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }
            Text {
                Layout.fillWidth: true
                text: legCard.leg.hint || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }

    // A node of the route diagram: its fill and border are its tint, faint.
    component Chip: Rectangle {
        property string label
        property color tint: "#789BDD"
        implicitWidth: chipText.implicitWidth + 16
        implicitHeight: 26
        radius: 13
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)
        border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.45)
        Text {
            id: chipText
            anchors.centerIn: parent
            text: parent.label
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
    }
    // An exit of the route diagram: a tick, the flag's code, a bold title and one line of what.
    component ExitLine: RowLayout {
        property string flag
        property string title
        property string what
        Layout.fillWidth: true
        spacing: 6
        Rectangle { implicitWidth: 8; implicitHeight: 2; color: "#2a3f66" }
        Text {
            text: parent.flag.toUpperCase()
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 11
        }
        Text {
            text: parent.title
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            text: parent.what
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
    }

    RowLayout {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 12
        height: 48
        PrimaryIconButton {
            objectName: "best-location-back"
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop(undefined) }
        }
        Text {
            Layout.fillWidth: true
            text: I18n.t("best_location_title")
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.bold: true
        }
    }

    Flickable {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: startBar.visible ? startBar.top : parent.bottom
        contentHeight: body.implicitHeight + 40
        clip: true

        ColumnLayout {
            id: body
            x: 20
            y: 12
            width: parent.width - 40
            spacing: 12

            // --- intro
            ColumnLayout {
                objectName: "best-location-intro"
                visible: bestState.view === "intro"
                Layout.fillWidth: true
                spacing: 12
                Title { text: I18n.t("best_location_choose_title") }
                ModeCard {
                    objectName: "best-location-mode-single"
                    title: "⚡  " + I18n.t("best_location_mode_single")
                    body: I18n.t("best_location_mode_single_body")
                    selected: bestState.mode === "single"
                    onTapped: bestState.setMode("single")
                }
                ModeCard {
                    objectName: "best-location-mode-pair"
                    title: "⇄  " + I18n.t("best_location_mode_pair")
                    body: I18n.t("best_location_mode_pair_body")
                    selected: bestState.mode === "pair"
                    onTapped: bestState.setMode("pair")
                }
                KitCheckBox {
                    id: fullSpeed
                    objectName: "best-location-full-speed"
                    Layout.fillWidth: true
                    text: I18n.t("speed_option")
                    checked: bestState.fullCheck
                    enabled: !bestState.running
                    onToggled: bestState.setFullCheck(checked)
                    // The style's own label is dark: unreadable on the page.
                    contentItem: Text {
                        objectName: "best-location-full-speed-label"
                        leftPadding: fullSpeed.indicator.width + fullSpeed.spacing
                        text: fullSpeed.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        verticalAlignment: Text.AlignVCenter
                        color: fullSpeed.enabled ? Theme.white : Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                }
                // Earlier results of the round-trip cache, nothing measured.
                Rectangle {
                    objectName: "best-location-earlier"
                    visible: bestState.earlier.length > 0
                    Layout.fillWidth: true
                    implicitHeight: earlierColumn.implicitHeight + 24
                    radius: 14
                    color: Theme.navy
                    border.color: "#2a3f66"
                    ColumnLayout {
                        id: earlierColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 12
                        spacing: 6
                        Line {
                            text: I18n.t("best_location_earlier_title").toUpperCase()
                            color: Theme.muted
                            font.pixelSize: 12
                            font.bold: true
                        }
                        Repeater {
                            model: bestState.earlier
                            delegate: RowLayout {
                                required property var modelData
                                objectName: modelData.key
                                Layout.fillWidth: true
                                spacing: 8
                                Text {
                                    Layout.fillWidth: true
                                    text: modelData.label
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                }
                                Text {
                                    text: modelData.ms + (modelData.age ? " · " + modelData.age : "")
                                    color: modelData.color
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 13
                                }
                            }
                        }
                    }
                }
                Line {
                    id: setupStatusLine
                    objectName: "best-location-setup-status"
                    visible: text.length > 0
                    text: bestState.setupStatus
                    color: Theme.muted
                    NoticeImpression {
                        target: setupStatusLine
                        enabled: bestState.setupFailureNoticed
                        reason: "best_location_setup_failed"
                        severity: "error"
                        presentation: "inline"
                        identity: [bestState.setupGeneration]
                    }
                }
                PrimaryTextButton {
                    objectName: "best-location-setup-retry"
                    visible: bestState.setupRetryShown
                    Layout.fillWidth: true
                    label: I18n.t("try_again")
                    callback: function() { bestState.retrySetup() }
                }
                // Home traffic direct: the country's flag, title and badge, what it does, a switch.
                Rectangle {
                    id: homeDirectCard
                    objectName: "best-location-home-direct"
                    visible: bestState.home.shown === true
                    readonly property bool directOn: bestState.home.on === true
                    Layout.fillWidth: true
                    implicitHeight: homeRow.implicitHeight + 24
                    radius: 14
                    color: directOn ? "#14301f" : Theme.navy
                    border.color: directOn ? "#4CD08A" : "#2a3f66"
                    Behavior on color { ColorAnimation { duration: 160 } }
                    Behavior on border.color { ColorAnimation { duration: 160 } }
                    KitTapArea {
                        anchors.fill: parent
                        radius: 14
                        label: bestState.home.title || ""
                        onClicked: bestState.setHomeDirect(!homeDirectCard.directOn)
                    }
                    RowLayout {
                        id: homeRow
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 14
                        anchors.rightMargin: 8
                        spacing: 10
                        Rectangle {
                            Layout.alignment: Qt.AlignTop
                            implicitWidth: 28
                            implicitHeight: 28
                            radius: 14
                            color: (bestState.home.flag || "").length === 2 ? "#1f3a5f" : "transparent"
                            Text {
                                anchors.centerIn: parent
                                text: (bestState.home.flag || "").toUpperCase()
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 11
                                font.bold: true
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                Text {
                                    objectName: "best-location-home-title"
                                    Layout.fillWidth: true
                                    text: bestState.home.title || ""
                                    wrapMode: Text.Wrap
                                    color: Theme.white
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 15
                                    font.bold: true
                                }
                                Rectangle {
                                    radius: 8
                                    color: "#1c4a33"
                                    implicitWidth: homeBadge.implicitWidth + 12
                                    implicitHeight: 20
                                    Text {
                                        id: homeBadge
                                        objectName: "best-location-home-badge"
                                        anchors.centerIn: parent
                                        text: bestState.home.badge || ""
                                        color: "#4CD08A"
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 11
                                    }
                                }
                            }
                            Text {
                                objectName: "best-location-home-body"
                                Layout.fillWidth: true
                                text: bestState.home.body || ""
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.muted
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                        }
                        KitSwitch {
                            objectName: "best-location-home-direct-switch"
                            checked: homeDirectCard.directOn
                            Accessible.name: bestState.home.title || ""
                            onToggled: bestState.setHomeDirect(checked)
                        }
                    }
                }
                // What the chosen mode gives: in pair mode the route diagram first.
                Rectangle {
                    objectName: "best-location-benefits"
                    Layout.fillWidth: true
                    implicitHeight: benefitsColumn.implicitHeight + 24
                    Behavior on implicitHeight { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
                    radius: 14
                    color: Theme.navy
                    border.color: "#2a3f66"
                    clip: true
                    ColumnLayout {
                        id: benefitsColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 12
                        spacing: 8
                        ColumnLayout {
                            objectName: "best-location-route-diagram"
                            visible: bestState.mode === "pair"
                            Layout.fillWidth: true
                            spacing: 6
                            RowLayout {
                                spacing: 6
                                Chip { label: I18n.t("best_location_diagram_you") }
                                Text { text: "→"; color: Theme.muted; font.pixelSize: 14 }
                                Chip { label: I18n.t("best_location_diagram_entry"); tint: "#4CD08A" }
                                Text {
                                    Layout.fillWidth: true
                                    text: I18n.t("best_location_diagram_entry_hint")
                                    elide: Text.ElideRight
                                    color: Theme.muted
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                Layout.leftMargin: 16
                                spacing: 8
                                Rectangle { Layout.fillHeight: true; implicitWidth: 2; color: "#2a3f66" }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 4
                                    ExitLine {
                                        flag: "nl"
                                        title: I18n.t("best_location_diagram_exit1")
                                        what: I18n.t("best_location_diagram_exit1_what")
                                    }
                                    ExitLine {
                                        flag: "us"
                                        title: I18n.t("best_location_diagram_exit2")
                                        what: I18n.t("best_location_diagram_exit2_what")
                                    }
                                    ExitLine {
                                        objectName: "best-location-diagram-direct"
                                        visible: bestState.home.shown === true && bestState.home.on === true
                                        flag: bestState.home.flag || ""
                                        title: I18n.t("best_location_diagram_direct")
                                        what: I18n.t("best_location_diagram_direct_what",
                                                     {"country": bestState.home.name || ""})
                                    }
                                }
                            }
                            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#2a3f66" }
                        }
                        Line {
                            visible: bestState.mode === "single"
                            text: I18n.t("best_location_benefits_title")
                            font.bold: true
                        }
                        Line { visible: bestState.mode === "pair"; text: "⇄  " + I18n.t("best_location_why_split") }
                        Line { visible: bestState.mode === "pair"; text: "◎  " + I18n.t("best_location_why_exits") }
                        Line { visible: bestState.mode === "single"; text: "⚡  " + I18n.t("best_location_why_fast") }
                        Line {
                            text: "♥  " + (bestState.mode === "pair" ? I18n.t("best_location_why_family_pair")
                                                                    : I18n.t("best_location_why_family"))
                        }
                        Line { text: "▣  " + I18n.t("best_location_why_devices") }
                        Line { text: "↻  " + I18n.t("best_location_why_change") }
                    }
                }
            }

            // --- measuring
            ColumnLayout {
                objectName: "best-location-measuring"
                visible: bestState.view === "measuring"
                Layout.fillWidth: true
                spacing: 10
                Title { text: I18n.t("best_location_measuring") }
                Line {
                    objectName: "best-location-measuring-subtitle"
                    text: bestState.measuringSubtitle
                    color: Theme.muted
                }
                KitProgressBar {
                    objectName: "best-location-progress"
                    Layout.fillWidth: true
                    value: bestState.progress
                }
                Line { text: bestState.progressText; color: Theme.muted }
                Repeater {
                    model: bestState.view === "measuring" ? bestState.rows : []
                    delegate: Card {
                        required property var modelData
                        text: modelData.label
                        trailing: modelData.ms
                        trailingColor: modelData.color
                    }
                }
            }

            // --- a running download
            ColumnLayout {
                objectName: "best-location-download"
                visible: bestState.view === "download"
                Layout.fillWidth: true
                spacing: 10
                Title { text: I18n.t("speed_title") }
                Line { text: bestState.download.label || ""; visible: text.length > 0 }
                Line { objectName: "best-location-speed-stage"; text: bestState.download.stage || "" }
                Title { objectName: "best-location-speed-value"; text: bestState.download.speed || "" }
                Line { text: bestState.download.amount || ""; color: Theme.muted }
                KitProgressBar {
                    Layout.fillWidth: true
                    indeterminate: bestState.download.moving !== true
                    value: bestState.download.progress || 0
                }
                Line { text: bestState.download.locations || ""; color: Theme.muted }
                PrimaryTextButton {
                    objectName: "best-location-cancel-speed"
                    Layout.fillWidth: true
                    label: I18n.t("speed_cancel")
                    callback: function() { bestState.cancelSpeed() }
                }
            }

            // --- the speed summary above the results
            ColumnLayout {
                objectName: "best-location-speed-summary"
                visible: bestState.summary.shown === true
                         && (bestState.view === "single" || bestState.view === "pair")
                Layout.fillWidth: true
                Title { text: I18n.t("speed_title") }
                Repeater {
                    model: bestState.summary.rows || []
                    delegate: Card {
                        required property var modelData
                        required property int index
                        objectName: "best-location-speed-" + index
                        text: modelData.label
                        trailing: modelData.text
                        trailingColor: modelData.color
                    }
                }
                Line { visible: bestState.summary.fallback === true; text: I18n.t("speed_fallback") }
            }

            Line {
                objectName: "best-location-preparing"
                visible: bestState.view === "preparing"
                text: bestState.setupStatus
            }

            // --- one location
            ColumnLayout {
                objectName: "best-location-single"
                visible: bestState.view === "single"
                Layout.fillWidth: true
                spacing: 10
                Title { text: I18n.t("best_location_ready") }
                Card {
                    objectName: "best-location-use-owned"
                    visible: bestState.ownedFit.shown === true
                    text: I18n.t("best_location_owned_fits") + " · " + (bestState.ownedFit.label || "")
                    trailing: bestState.ownedFit.ms || ""
                    trailingColor: bestState.ownedFit.color || Theme.muted
                    onTapped: bestState.useOwnedFit()
                }
                Repeater {
                    model: bestState.view === "single" ? bestState.choices : []
                    delegate: Card {
                        required property var modelData
                        required property int index
                        objectName: modelData.key
                        text: modelData.label
                        trailing: modelData.ms
                        trailingColor: modelData.color
                        badge: modelData.badge
                        selected: modelData.rank === 1
                        onTapped: bestState.pickChoice(index)
                    }
                }
                Card {
                    objectName: "best-location-switch-to-pair"
                    text: I18n.t("best_location_try_pair")
                    onTapped: bestState.setMode("pair")
                }
            }

            // --- an entry with its exits
            ColumnLayout {
                objectName: "best-location-pair"
                visible: bestState.view === "pair"
                Layout.fillWidth: true
                spacing: 10
                Title { text: I18n.t("best_location_pair_ready") }
                LegCard {
                    objectName: "best-location-entry"
                    leg: bestState.pair.entry || ({})
                    accent: "#4CD08A"
                    onChange: bestState.changeEntry()
                }
                LegCard {
                    objectName: "best-location-exit"
                    visible: !!bestState.pair.exit
                    leg: bestState.pair.exit || ({})
                    accent: "#789BDD"
                    onChange: bestState.changeExit()
                }
                Line {
                    visible: (bestState.pair.further || []).length > 0
                    text: I18n.t("best_location_more_exits")
                    color: Theme.muted
                }
                Repeater {
                    model: bestState.view === "pair" ? (bestState.pair.further || []) : []
                    delegate: Card {
                        required property var modelData
                        objectName: modelData.key
                        text: (modelData.ticked ? "✓ " : "") + modelData.label
                        trailing: modelData.ms
                        trailingColor: modelData.color
                        selected: modelData.ticked
                        onTapped: bestState.toggleExtra(modelData.location)
                    }
                }
                // Custom rules: one country's traffic through a chosen exit.
                ColumnLayout {
                    objectName: "best-location-custom-exits"
                    visible: bestState.customRules.shown === true
                    Layout.fillWidth: true
                    spacing: 8
                    Line { text: I18n.t("best_location_custom_title"); font.bold: true }
                    Line { text: I18n.t("best_location_custom_hint"); color: Theme.muted; font.pixelSize: 12 }
                    Repeater {
                        model: bestState.customRules.shown === true ? bestState.customRules.rows : []
                        delegate: Rectangle {
                            id: rule
                            required property var modelData
                            objectName: modelData.key
                            Layout.fillWidth: true
                            implicitHeight: ruleColumn.implicitHeight + 20
                            radius: 14
                            color: Theme.navy
                            border.color: "#2a3f66"
                            ColumnLayout {
                                id: ruleColumn
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.top: parent.top
                                anchors.margins: 10
                                spacing: 6
                                RowLayout {
                                    Layout.fillWidth: true
                                    Line { text: I18n.t("best_location_custom_country"); color: Theme.muted; font.pixelSize: 12 }
                                    Text {
                                        objectName: rule.modelData.key + "-remove"
                                        text: "✕"
                                        color: Theme.muted
                                        font.pixelSize: 16
                                        KitTapArea {
                                            anchors.fill: parent
                                            anchors.margins: -6
                                            label: I18n.t("delete")
                                            onClicked: bestState.removeRule(rule.modelData.id)
                                        }
                                    }
                                }
                                Card {
                                    objectName: rule.modelData.key + "-country"
                                    implicitHeight: 44
                                    text: rule.modelData.country
                                    trailing: "▾"
                                    onTapped: bestState.pickRuleCountry(rule.modelData.id)
                                }
                                Line { text: I18n.t("best_location_custom_via"); color: Theme.muted; font.pixelSize: 12 }
                                Card {
                                    objectName: rule.modelData.key + "-exit"
                                    implicitHeight: 44
                                    text: rule.modelData.exit
                                    trailing: rule.modelData.exitMs
                                    trailingColor: rule.modelData.exitColor
                                    onTapped: bestState.pickRuleExit(rule.modelData.id)
                                }
                            }
                        }
                    }
                    Rectangle {
                        objectName: "best-location-custom-add"
                        Layout.fillWidth: true
                        implicitHeight: addColumn.implicitHeight + 20
                        radius: 14
                        color: "transparent"
                        border.color: "#789BDD"
                        border.width: 1
                        KitTapArea { anchors.fill: parent; radius: 14; label: I18n.t("best_location_custom_add"); onClicked: bestState.addRule() }
                        ColumnLayout {
                            id: addColumn
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 10
                            spacing: 2
                            Line { text: "+  " + I18n.t("best_location_custom_add"); font.bold: true }
                            Line { text: I18n.t("best_location_custom_add_hint"); color: Theme.muted; font.pixelSize: 12 }
                        }
                    }
                }
                Card {
                    objectName: "best-location-owned-toggle"
                    visible: bestState.pair.ownedToggleShown === true
                    text: bestState.pair.ownedToggle || ""
                    onTapped: bestState.toggleOwned()
                }
                PrimaryTextButton {
                    objectName: bestState.pair.buttonKey || "best-location-take-pair"
                    visible: bestState.pair.buttonShown === true
                    Layout.fillWidth: true
                    label: bestState.pair.button || ""
                    callback: function() { bestState.takePair() }
                }
                Card {
                    objectName: "best-location-switch-to-single"
                    text: I18n.t("best_location_try_single")
                    onTapped: bestState.setMode("single")
                }
            }

            Card {
                objectName: "best-location-home-direct-note"
                visible: bestState.home.shown === true
                         && (bestState.view === "single" || bestState.view === "pair")
                text: bestState.home.text || ""
                selected: bestState.home.on === true
                onTapped: bestState.setHomeDirect(!bestState.home.on)
            }

            // --- failed
            ColumnLayout {
                objectName: "best-location-failed"
                visible: bestState.view === "failed"
                Layout.fillWidth: true
                Title { text: I18n.t("best_location_failed") }
                Line { text: I18n.t("best_location_failed_body"); color: Theme.muted }
            }
            PrimaryTextButton {
                objectName: "best-location-retry"
                visible: bestState.view === "failed" || bestState.view === "single"
                         || bestState.view === "pair"
                Layout.fillWidth: true
                label: I18n.t("best_location_retry")
                callback: function() { bestState.retry() }
            }
        }
    }

    // The pick sheet of a rule's country or exit, over the page.
    Rectangle {
        objectName: "best-location-pick-sheet"
        anchors.fill: parent
        visible: bestState.pickSheet.open === true
        color: "#99000000"
        z: 10
        MouseArea { anchors.fill: parent; onClicked: bestState.closePick() }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.height * 0.72
            radius: 16
            color: Theme.pageBase
            MouseArea { anchors.fill: parent }
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 10
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 40
                    implicitHeight: 4
                    radius: 2
                    color: "#2a3f66"
                }
                Title { text: bestState.pickSheet.title || "" }
                KitTextField {
                    objectName: "best-location-pick-search"
                    Layout.fillWidth: true
                    placeholderText: "⌕  " + (bestState.pickSheet.hint || "")
                    text: bestState.pickSheet.query || ""
                    onTextEdited: bestState.setPickQuery(text)
                }
                Line {
                    visible: (bestState.pickSheet.options || []).length === 0
                    horizontalAlignment: Text.AlignHCenter
                    text: I18n.t("best_location_custom_nothing")
                    color: Theme.muted
                }
                ListView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 6
                    model: bestState.pickSheet.open === true ? bestState.pickSheet.options : []
                    delegate: Card {
                        required property var modelData
                        width: ListView.view.width
                        objectName: modelData.controlKey
                        text: (modelData.flag.length === 2 ? modelData.flag.toUpperCase() : "◦") + "  "
                              + modelData.label + (modelData.note ? " · " + modelData.note : "")
                        trailing: modelData.right + (modelData.selected ? "  ✓" : "")
                        trailingColor: modelData.rightColor
                        selected: modelData.selected
                        onTapped: bestState.choosePick(modelData.key)
                    }
                }
            }
        }
    }

    // The intro's start stays in view below the scrolling intro, however
    // tall the intro grows, so the page never ends in a cut button.
    ColumnLayout {
        id: startBar
        objectName: "best-location-start-bar"
        visible: bestState.view === "intro"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.bottomMargin: 12
        spacing: 8
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#2a3f66" }
        PrimaryTextButton {
            objectName: "best-location-start"
            Layout.fillWidth: true
            label: bestState.startLabel
            callback: function() { bestState.start() }
        }
        Line {
            text: I18n.t("best_location_start_hint")
            color: Theme.muted
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
