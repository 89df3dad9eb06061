import QtQuick
import Tolvan.Shell

// The host of the application's one navigator; its routes stack in here.
Item {
    id: host
    objectName: "appNavigator"
    clip: true

    Component.onCompleted: RootNavigation.navigatorKey.attach(host, RootNavigation.homePage, {})
}
