import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// The assistant's workspace around every page: from 1000 wide the open
// panel is a 390-wide column left of the page, narrower it lies over it.
Item {
    id: workspace
    objectName: "qelWorkspace"
    default property alias content: pageArea.data
    readonly property bool wide: width >= 1000
    readonly property alias state: qel

    QelWorkspaceState {
        id: qel
        windowWidth: workspace.width
        onClearAsked: clearDialog.open()
    }

    Rectangle {
        anchors.fill: parent
        color: "#070b14"
    }

    Item {
        id: pageArea
        x: workspace.wide && qel.open ? 390 : 0
        width: workspace.width - x
        height: workspace.height
    }

    // The panel takes the keyboard as it opens; closed, the control that had
    // it before takes it back.
    property Item focusBeforePanel: null
    readonly property bool panelOpen: qel.open
    onPanelOpenChanged: {
        if (panelOpen) focusBeforePanel = Window.activeFocusItem
        else Qt.callLater(restoreFocus)
    }
    function restoreFocus() {
        if (focusBeforePanel && focusBeforePanel.visible && focusBeforePanel.enabled)
            focusBeforePanel.forceActiveFocus(Qt.OtherFocusReason)
        focusBeforePanel = null
    }

    Item {
        id: panelArea
        objectName: "qelPanelArea"
        visible: qel.open
        z: 5
        width: workspace.wide ? 390 : workspace.width
        height: workspace.height
        // Read so the binding follows the height's inputs.
        readonly property var geo: {
            void qel.expanded
            void qel.dragHeight
            return qel.geometry(height, workspace.Window.window ? workspace.Window.window.height
                                                                : height)
        }

        Item {
            id: panelSize
            objectName: "qel-panel-size"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            y: panelArea.geo.topMargin
            height: panelArea.geo.height
            Behavior on y {
                enabled: !qel.dragging
                NumberAnimation { duration: qel.expanded ? 240 : 180; easing.type: Easing.InOutCubic }
            }
            Behavior on height {
                enabled: !qel.dragging
                NumberAnimation { duration: qel.expanded ? 240 : 180; easing.type: Easing.InOutCubic }
            }

            Loader {
                anchors.fill: parent
                active: qel.open
                sourceComponent: QelPanel {
                    qel: workspace.state
                    geo: panelArea.geo
                    available: panelArea.height
                }
            }
        }
    }

    // A system back closes the open panel, never the page under it.
    Shortcut {
        sequences: ["Esc", "Back"]
        enabled: qel.open
        onActivated: qel.didPopRoute()
    }

    AppConfirmDialog {
        id: clearDialog
        title: I18n.t("qel_clear")
        message: I18n.t("qel_clear_confirm")
        confirmKey: "qel-clear-confirm"
        confirmLabel: I18n.t("qel_clear")
        cancelText: I18n.t("qel_cancel")
        danger: true
        onFinished: (result) => qel.answerClear(result === true)
    }
}
