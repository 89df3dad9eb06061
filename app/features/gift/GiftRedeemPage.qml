import QtQuick
import Tolvan.App

ShellPage {
    objectName: "giftRedeemPage"
    required property string code
    required property bool fromLink

    title: I18n.strings["link_gift_title"] || ""
    detail: code
}
