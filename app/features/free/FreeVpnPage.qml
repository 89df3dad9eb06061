import QtQuick
import Tolvan.App

ShellPage {
    objectName: "freeVpnPage"
    required property string placement
    required property var locations

    title: I18n.strings["link_free_vpn_title"] || ""
    detail: ""
}
