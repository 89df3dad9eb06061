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
        MouseArea { anchors.fill: parent; onClicked: card.tapped() }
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
                text: card.trailing
                color: card.trailingColor
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
        }
    }

    RowLayout {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 12
        height: 48
        Text {
            objectName: "best-location-back"
            text: "‹"
            color: Theme.white
            font.pixelSize: 28
            MouseArea {
                anchors.fill: parent
                onClicked: if (typeof navigator !== "undefined" && navigator) navigator.pop(undefined)
            }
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
        anchors.bottom: parent.bottom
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
                Card {
                    objectName: "best-location-mode-single"
                    text: I18n.t("best_location_mode_single")
                    selected: bestState.mode === "single"
                    onTapped: bestState.setMode("single")
                }
                Card {
                    objectName: "best-location-mode-pair"
                    text: I18n.t("best_location_mode_pair")
                    selected: bestState.mode === "pair"
                    onTapped: bestState.setMode("pair")
                }
                CheckBox {
                    objectName: "best-location-full-speed"
                    text: I18n.t("speed_option")
                    checked: bestState.fullCheck
                    enabled: !bestState.running
                    onToggled: bestState.setFullCheck(checked)
                }
                Line {
                    objectName: "best-location-setup-status"
                    visible: text.length > 0
                    text: bestState.setupStatus
                    color: Theme.muted
                }
                PrimaryTextButton {
                    objectName: "best-location-setup-retry"
                    visible: bestState.setupRetryShown
                    Layout.fillWidth: true
                    label: I18n.t("try_again")
                    callback: function() { bestState.retrySetup() }
                }
                Card {
                    objectName: "best-location-home-direct"
                    visible: bestState.home.shown === true
                    text: bestState.home.text || ""
                    selected: bestState.home.on === true
                    onTapped: bestState.setHomeDirect(!bestState.home.on)
                }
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

            // --- measuring
            ColumnLayout {
                objectName: "best-location-measuring"
                visible: bestState.view === "measuring"
                Layout.fillWidth: true
                spacing: 10
                Title { text: I18n.t("best_location_measuring") }
                ProgressBar {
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
                ProgressBar {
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
                Line { text: I18n.t("best_location_entry"); color: "#4CD08A" }
                Card {
                    objectName: "best-location-entry"
                    text: bestState.pair.entry ? bestState.pair.entry.label : ""
                    trailing: bestState.pair.entry ? bestState.pair.entry.ms : ""
                    trailingColor: bestState.pair.entry ? bestState.pair.entry.color : Theme.muted
                    badge: bestState.pair.entry && bestState.pair.entry.owned
                           ? I18n.t("best_location_already_yours") : ""
                }
                Line { text: I18n.t("best_location_exit"); color: "#789BDD" }
                Card {
                    objectName: "best-location-exit"
                    visible: !!bestState.pair.exit
                    text: bestState.pair.exit ? bestState.pair.exit.label : ""
                    trailing: bestState.pair.exit ? bestState.pair.exit.ms : ""
                    trailingColor: bestState.pair.exit ? bestState.pair.exit.color : Theme.muted
                    badge: bestState.pair.exit && bestState.pair.exit.owned
                           ? I18n.t("best_location_already_yours") : ""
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
}
