import QtQuick
import Tolvan.App

ShellPage {
    objectName: "deviceLinkPage"
    required property string code

    title: I18n.strings["link_device_link_title"] || ""
    detail: code
}
