import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The bar of nearly every page: 56 high, transparent at rest, frosted once
// the page's scrollable (`scrollTarget`) moves its content under it. Pages
// that scroll under it start their content at Kit.appBarInset(SafeArea.top).
Item {
    id: bar
    objectName: "tolvanAppBar"
    property list<Item> actions
    property bool automaticallyImplyLeading: true
    property var backdropColor: undefined
    property bool centerTitle: true
    property color foregroundColor: Theme.white
    // The colour of the bar's icons (the implied back button).
    property color iconTheme: foregroundColor
    property Component leading: null
    property real leadingWidth: 56
    // A text (shown as AppBarTitleText) or a component.
    property var title: undefined
    property Item scrollTarget: null
    readonly property alias backdrop: backdrop

    readonly property bool showsBack: leading === null && automaticallyImplyLeading && PageStack.canPop

    implicitWidth: 400
    implicitHeight: 56
    height: 56

    TolvanBarBackdrop {
        id: backdrop
        anchors.fill: parent
        backdropColor: bar.backdropColor
        scrollTarget: bar.scrollTarget
    }
    Item {
        id: leadingBox
        objectName: "tolvanAppBarLeading"
        width: bar.leading !== null || bar.showsBack ? bar.leadingWidth : 0
        height: parent.height
        Loader {
            anchors.centerIn: parent
            active: bar.leading !== null
            sourceComponent: bar.leading
        }
        PrimaryIconButton {
            objectName: "tolvanAppBarBack"
            anchors.centerIn: parent
            visible: bar.showsBack
            icon: "back"
            color: bar.iconTheme
            tooltip: I18n.strings["back"] || ""
            callback: function() { bar.PageStack.pop() }
        }
    }
    Loader {
        id: titleLoader
        anchors.verticalCenter: parent.verticalCenter
        // The room between the leading part and the actions, kept symmetric
        // when the title is centred.
        readonly property real side: bar.centerTitle ? Math.max(leadingBox.width, actionsRow.width + 4) + 8
                                                     : leadingBox.width + 16
        x: side
        width: Math.max(0, bar.width - side - (bar.centerTitle ? side : actionsRow.width + 12))
        sourceComponent: typeof bar.title === "string" ? textTitle : (bar.title ? bar.title : null)
    }
    Component {
        id: textTitle
        AppBarTitleText {
            name: bar.title
            color: bar.foregroundColor
            horizontalAlignment: bar.centerTitle ? Text.AlignHCenter : Text.AlignLeft
        }
    }
    Row {
        id: actionsRow
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        data: bar.actions
    }
}
