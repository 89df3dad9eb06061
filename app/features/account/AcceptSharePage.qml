import QtQuick
import Tolvan.App

ShellPage {
    objectName: "acceptSharePage"
    required property string token

    title: I18n.strings["link_share_title"] || ""
    detail: token
}
