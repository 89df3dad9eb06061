import QtQuick
import Tolvan.Widgets
import Tolvan.Pages

// Under a system-extension error: the system's settings, and a new check.
Flow {
    id: root
    property string issue: ""
    property var retry: null
    objectName: "home-macos-sysext-" + issue
    spacing: 8
    NoticeTextButton {
        objectName: "home-macos-sysext-settings"
        label: I18n.t("macos_sysext_open_settings")
        tint: Theme.accentLight
        outlined: true
        callback: function() { SystemExtensionSettings.open(root.issue) }
    }
    NoticeTextButton {
        objectName: "home-macos-sysext-retry"
        label: I18n.t("macos_sysext_check_again")
        tint: Theme.accentBlue
        filled: true
        callback: root.retry
    }
}
