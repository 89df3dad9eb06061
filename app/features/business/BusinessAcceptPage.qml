import QtQuick
import Tolvan.App

ShellPage {
    objectName: "businessAcceptPage"
    required property string token

    title: I18n.strings["link_business_title"] || ""
    detail: token
}
