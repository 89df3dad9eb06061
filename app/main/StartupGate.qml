import QtQuick

// The splash while start-up runs, the recovery screen when it is stuck, the
// root page once it is done.
Item {
    id: gateView
    objectName: "startupGate"
    anchors.fill: parent

    LayoutMirroring.enabled: I18n.rightToLeft
    LayoutMirroring.childrenInherit: true

    Component {
        id: splash
        SplashScreen {}
    }
    Component {
        id: recovery
        StartupRecoveryScreen {
            gate: gateState
            texts: I18n.strings
        }
    }
    Component {
        id: root
        MyApp {}
    }

    Loader {
        anchors.fill: parent
        sourceComponent: gateState.ready ? root : (gateState.stuck ? recovery : splash)
    }
}
