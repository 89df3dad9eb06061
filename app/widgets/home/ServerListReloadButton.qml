import QtQuick
import Tolvan.Widgets

// The button under the service list that reloads it: disabled while the
// reload runs, its icon turning meanwhile; announced as loading.
TextByIconButton {
    id: button
    objectName: "server-list-reload"
    property bool reloading: false
    property string customLabel: ""
    property var reload: null
    // The text scale of the platform; 1 unless the shell says otherwise.
    property real textScale: 1
    property real screenWidth: parent ? parent.width : 420

    label: customLabel.length > 0 ? customLabel : (I18n.strings["reload"] || "reload")
    callback: reloading ? null : reload
    implicitWidth: Kit.reloadButtonWidth(customLabel.length > 0, textScale, screenWidth)
    backgroundColor: "#0e192d"
    borderColor: "#13233f"
    foregroundColor: Theme.white
    leadingComponent: KitIcon {
        id: reloadIcon
        objectName: "server-list-reload-icon"
        name: "refresh"
        size: 22
        color: Theme.white
        // Turns while the reload runs and goes back to its start after it.
        EndlessRun on rotation {
            from: 0
            to: 360
            duration: 900
            active: button.reloading
            onRunningChanged: if (!running) reloadIcon.rotation = 0
        }
    }
    Accessible.description: reloading ? (I18n.strings["loading"] || "loading") : ""
}
