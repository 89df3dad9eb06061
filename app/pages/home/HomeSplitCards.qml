import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The split cards of the home card slot. Alone in the slot: the down-exits
// card (signed in), else the missing-exits card. After another card of the
// slot, only the compact strip of down exits.
ColumnLayout {
    id: cards
    property var status: null
    property var home: null
    // Another card of the slot shows above.
    property bool afterCard: false
    // A card that allows nothing after it holds the slot.
    property bool slotTaken: false
    readonly property var downExits: status ? status.splitExitsDown : []
    readonly property bool exitsDown: downExits.length > 0
    readonly property bool showDown: !slotTaken && !afterCard && exitsDown && !!status
                                     && status.signedIn
    readonly property bool showMissing: !slotTaken && !afterCard && !showDown && !!status
                                        && status.splitMissing
    readonly property bool showStrip: !slotTaken && afterCard && exitsDown

    spacing: 0
    visible: showDown || showMissing || showStrip

    function openFirstDown() {
        if (cards.exitsDown) cards.home.openServerSettingsOf(cards.downExits[0])
    }

    SplitExitDownCard {
        id: downCard
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 420
        Layout.topMargin: 8
        visible: cards.showDown
        texts: cards.status ? cards.status.splitExitCard : ({})
        open: cards.openFirstDown
        dismiss: function() { cards.status.dismissSplitExits() }
    }
    SplitMissingExitCard {
        id: missingCard
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 420
        Layout.topMargin: 8
        visible: cards.showMissing
        serviceId: cards.home && cards.showMissing ? cards.home.splitMissingServiceIdText() : ""
        open: function() { cards.home.openSplitMissingCard() }
        dismiss: function() { cards.home.dismissSplitMissing() }
    }
    SplitExitStrip {
        id: strip
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 420
        Layout.topMargin: 8
        visible: cards.showStrip
        texts: cards.status ? cards.status.splitExitCard : ({})
        open: cards.openFirstDown
        dismiss: function() { cards.status.dismissSplitExits() }
    }
}
