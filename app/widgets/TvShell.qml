import QtQuick
import Tolvan.Widgets

// Wraps every page. In TV mode the page is at most `maxWidth` wide (and at
// most 90 % of the screen), centred, with 5 % of the screen height added to
// its top and bottom safe-area paddings; Arrow Down and Up move the focus.
// Outside TV mode it changes nothing.
Item {
    id: shell
    property real maxWidth: 560
    // The window's own safe-area paddings, if any.
    property real safeAreaTop: 0
    property real safeAreaBottom: 0
    default property alias content: page.data

    readonly property bool tv: TvDevice.tv
    readonly property real extraPadding: tv ? Kit.tvPaddingIncrease(height) : 0
    // What the pages read through Kit.topPadding and Kit.bottomPadding.
    readonly property real tvShellTopPadding: safeAreaTop + extraPadding
    readonly property real tvShellBottomPadding: safeAreaBottom + extraPadding

    Item {
        id: page
        objectName: "tvShellPage"
        width: shell.tv ? Kit.tvContentWidth(shell.width, shell.maxWidth) : shell.width
        height: shell.height
        x: (shell.width - width) / 2
    }

    function moveFocus(forward) {
        const current = shell.Window.activeFocusItem
        if (!current) return false
        const next = current.nextItemInFocusChain(forward)
        if (!next || next === current) return false
        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        return true
    }
    Keys.onDownPressed: (event) => { event.accepted = shell.tv && shell.moveFocus(true) }
    Keys.onUpPressed: (event) => { event.accepted = shell.tv && shell.moveFocus(false) }
}
