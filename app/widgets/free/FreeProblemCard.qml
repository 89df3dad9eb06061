import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Why a free-tier connect failed, with the ways on that fit the reason.
// An action left null is not offered.
ColumnLayout {
    id: card
    objectName: "freeProblemCard"
    property string message: ""
    property string reason: ""
    property var connectHere: null
    property var trySharedAction: null
    property var compare: null
    property var signIn: null
    property var retry: null
    readonly property bool otherDevice: reason === "free_session_other_device"
    readonly property bool signInNeeded: reason === "free_sign_in_required"
    readonly property bool noRoom: reason === "free_no_seats" || reason === "free_period_expired"
    spacing: 10

    Text {
        objectName: "freeProblemMessage"
        Layout.fillWidth: true
        text: card.message
        textFormat: Text.PlainText
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
    component Action: PrimaryTextButton {
        Layout.fillWidth: true
        Layout.preferredHeight: 48
        fontSize: 15
    }
    Action {
        objectName: "free_action_connect_here"
        visible: card.otherDevice && !!card.connectHere
        label: I18n.t("free_action_connect_here")
        callback: card.connectHere
    }
    Action {
        objectName: "free_action_sign_in"
        visible: card.signInNeeded && !!card.signIn
        label: I18n.t("free_action_sign_in")
        callback: card.signIn
    }
    Action {
        objectName: "free_action_try_shared"
        visible: card.noRoom && !!card.trySharedAction
        label: I18n.t("free_action_try_shared")
        callback: card.trySharedAction
    }
    Action {
        objectName: "free_action_compare"
        visible: (card.noRoom || card.otherDevice) && !!card.compare
        label: I18n.t("free_action_compare")
        callback: card.compare
    }
    Action {
        objectName: "free_action_retry"
        visible: !card.otherDevice && !card.signInNeeded && !!card.retry
        label: I18n.t("free_action_retry")
        callback: card.retry
    }
}
