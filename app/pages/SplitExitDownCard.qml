import QtQuick
import Tolvan.Widgets

// Split exits that are down: the card leads to the first one's settings.
SplitCardFrame {
    objectName: "split-exit-down-card"
    property var downExits: []   // service ids
    title: I18n.t("split_exit_unavailable")
    buttonLabel: I18n.t("split_exit_settings")
}
