import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The battery saver's switch over the settings page's state; locked while a
// change applies.
KitSwitch {
    id: toggle
    property QtObject settings: null
    checked: settings ? settings.batterySaverOn : false
    enabled: settings ? !settings.batterySaverApplying : false
    palette.highlight: "#4caf50"
    Accessible.name: I18n.t("battery_saver_title")
    onToggled: {
        const wanted = checked
        // The state decides what shows; a refused change puts it back.
        checked = Qt.binding(function() { return toggle.settings ? toggle.settings.batterySaverOn : false })
        if (settings) settings.setBatterySaver(wanted)
    }
}
