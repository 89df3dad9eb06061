import QtQuick
import Tolvan.Shell
import Tolvan.App
import Tolvan.Widgets

// The root of the application: the one navigator, whose first page is the
// home page, inside the layers that cover every page.
FoldAwareMediaQuery {
    id: media
    objectName: "myApp"
    anchors.fill: parent

    MyAppState {
        id: appState
    }

    NativeMenusLocale {
        anchors.fill: parent
        locale: I18n.locale

        DiagnosticInteractions {
            target: overlayHost
        }

        // Overlays (sheets, toasts) cover every page from here.
        Item {
            id: overlayHost
            objectName: "overlayHost"
            anchors.fill: parent

            BlockedSiteNotice {
                anchors.fill: parent

                QelWorkspace {
                    anchors.fill: parent

                    TvShell {
                        anchors.fill: parent
                        anchors.topMargin: media.paddingTop
                        maxWidth: 560

                        AppNavigator {
                            anchors.fill: parent
                        }
                    }
                }
            }

            AppSnackBar {}
        }
    }

    // The control that Tab moved the focus to shows, scrolled into its page.
    readonly property Item keyboardFocus: Window.activeFocusItem
    onKeyboardFocusChanged: Kit.reveal(keyboardFocus)

    // The desktop's quit: asks first while the VPN is up, as the tray's quit does.
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: appState.quit()
    }

    Component.onCompleted: appState.build(I18n.locale)
    Binding {
        target: media.Window.window
        when: media.Window.window !== null
        property: "title"
        value: appState.title
    }
    Connections {
        target: I18n
        function onLocaleChanged() { appState.build(I18n.locale) }
    }
    Connections {
        id: firstFrame
        target: media.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            appState.firstFrameDrawn()
        }
    }
}
