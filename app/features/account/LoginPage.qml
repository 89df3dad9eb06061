import QtQuick
import Tolvan.App

// Stands in for the sign-in and sign-up pages: going back leaves the caller
// signed out.
ShellPage {
    objectName: "loginPage"
    // The sign-up form; the provider whose sign-in starts at once.
    property bool signUp: false
    property string autoStart: ""

    title: I18n.strings["login_page_title"] || ""
}
