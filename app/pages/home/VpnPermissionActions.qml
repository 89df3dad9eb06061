import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Under a refused VPN permission: try again, or open the system's VPN settings.
Flow {
    id: root
    property var allowAction: null
    spacing: 8
    NoticeTextButton {
        objectName: "home-vpn-perm-retry"
        label: I18n.strings["nopay.a.perm_allow"] || "perm_allow"
        tint: Theme.accentBlue
        filled: true
        callback: root.allowAction
    }
    NoticeTextButton {
        objectName: "home-vpn-perm-settings"
        label: I18n.strings["nopay.a.perm_open_settings"] || "perm_open_settings"
        tint: Theme.accentLight
        outlined: true
        callback: function() { VpnPermissionSettings.open() }
    }
}
