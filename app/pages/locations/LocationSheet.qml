import QtQuick
import QtQuick.Controls
import Tolvan.Widgets
import Tolvan.Pages

// The draggable sheet at the bottom of the home page: a handle that toggles
// and drags it between its collapsed and largest sizes, and a list area with
// rounded top corners that clips its content.
Item {
    id: sheet
    objectName: "locationSheet"
    required property HomeStatusModel status
    default property alias content: listArea.data
    // The page body's height and the system's bottom padding.
    readonly property real bodyHeight: parent ? parent.height : 0
    property real bottomPadding: 0
    readonly property real tvInset: TvDevice.tv ? 0.05 * bodyHeight : 0
    // Re-read on every change of the page (an ended free period opens it wider)
    // and of the home error (a system-extension error opens it further).
    readonly property var sizes: (status.page && status.page.freeHome, status.errorSeq >= 0)
                                 ? status.sheetSizes(bodyHeight, width, bottomPadding, tvInset, 1)
                                 : ({})
    property real size: sizes.initial
    readonly property real collapsedHeight: bodyHeight * sizes.initial
    // The top of the collapsed sheet, for what lies above it.
    readonly property alias collapsedEdge: collapsedEdge

    // A y of the page body that the raised sheet's top stays below (0: none),
    // so that it never covers what the page keeps above it.
    property real ceiling: 0

    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    height: Math.max(bodyHeight * sizes.initial,
                     Math.min(bodyHeight * Math.max(size, sizes.initial),
                              ceiling > 0 ? bodyHeight - ceiling : bodyHeight))
    Behavior on height { enabled: !drag.active; NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }

    // Whether the user (or the page for them) raised the sheet above its
    // collapsed size. One left collapsed keeps to its collapsed size as the
    // window changes; a raised one grows from the initial size, and a new
    // initial size above it resets it.
    property bool raised: false
    onSizesChanged: {
        if (!raised || size < sizes.initial || size > sizes.largest) size = sizes.initial
        sheet.report()
    }
    // The page's flows move the sheet through its controller (a blocked press
    // opens it, a connect lowers it); the sheet tells it every size it takes.
    readonly property QtObject controller: status.page ? status.page.sheet : null
    function report() {
        if (controller && sizes.initial !== undefined)
            controller.attach(sizes.initial, sizes.largest, size)
    }
    onSizeChanged: {
        if (sizes.initial !== undefined) raised = size > sizes.initial + 1e-6
        report()
    }
    Component.onCompleted: report()
    Component.onDestruction: if (controller) controller.detach()
    Connections {
        target: sheet.controller
        function onMoved() {
            if (sheet.controller.attached && Math.abs(sheet.controller.extent - sheet.size) > 1e-6)
                sheet.size = sheet.controller.extent
        }
    }
    function toggle() { size = size < sizes.largest ? sizes.largest : sizes.initial }
    function collapse() { size = sizes.initial }

    Item {
        id: collapsedEdge
        parent: sheet.parent
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: sheet.collapsedHeight
    }

    Rectangle {
        anchors.fill: parent
        radius: 24
        color: "#0e192d"
        border.color: "#25345c"
        border.width: 1.35
    }
    // The handle: a tap toggles, a vertical drag moves the sheet at once.
    Item {
        id: handle
        objectName: "locationSheetHandle"
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        width: sheet.width * 0.4
        height: Math.max(sheet.sizes.handleHeight, 14)
        Image {
            objectName: "locationSheetHandleImage"
            anchors.fill: parent
            source: Kit.asset("assets/images/buttons/button_drag_3.png")
            fillMode: Image.PreserveAspectFit
            smooth: true
        }
        // Keyboard and remote: focus and activation; the pointer is the MouseArea's.
        TvFocusable {
            anchors.fill: parent
            radius: 12
            label: I18n.t("tv_vpn_list")
            callback: function() { sheet.toggle() }
        }
        MouseArea {
            id: drag
            anchors.fill: parent
            cursorShape: Qt.SizeVerCursor
            hoverEnabled: true
            KitToolTip {
                visible: drag.containsMouse && !drag.pressed
                text: I18n.t("tv_vpn_list")
            }
            property real startY: 0
            property real startSize: 0
            property bool active: false
            onPressed: (mouse) => {
                startY = mapToItem(null, 0, mouse.y).y
                startSize = sheet.size
                active = false
            }
            onPositionChanged: (mouse) => {
                const y = mapToItem(null, 0, mouse.y).y
                if (Math.abs(y - startY) > 3) active = true
                if (active)
                    sheet.size = sheet.status.draggedSheetSize(sheet.bodyHeight, sheet.width,
                                                               startSize, y - startY)
            }
            onReleased: if (!active) sheet.toggle()
        }
    }
    Item {
        id: listArea
        objectName: "locationSheetList"
        anchors.top: handle.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: sheet.tvInset
        anchors.margins: 1.35
        clip: true
    }
}
