import QtQuick
import Tolvan.App

// Stands in for the sign-in page: going back leaves the caller signed out.
ShellPage {
    objectName: "loginPage"

    title: I18n.strings["login_page_title"] || ""
}
