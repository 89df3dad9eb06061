import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// An invitation to another user's VPN: its preview, and its acceptance.
// Closes with true after an acceptance, with false when declined or closed.
Rectangle {
    id: page
    objectName: "accept-share-page"
    color: Theme.pageBase
    required property string token
    readonly property alias acceptState: share
    readonly property color dangerColour: "#E57373"
    readonly property color successColour: "#7FD1A3"

    function closePage(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    AcceptSharePageState {
        id: share
        token: page.token
        onCloseRequested: (result) => page.closePage(result)
    }
    Component.onCompleted: Qt.callLater(share.shown)
    Component.onDestruction: share.dispose()

    component Line: Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 340
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    // A 78 round badge with a 34 icon.
    component LogoMark: Rectangle {
        property string glyph
        property bool danger: false
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 78
        implicitHeight: 78
        radius: 39
        color: danger ? Qt.rgba(0.898, 0.451, 0.451, 0.18) : "#244265E8"
        Text {
            anchors.centerIn: parent
            text: parent.glyph
            color: parent.danger ? page.dangerColour : Theme.accentLight
            font.pixelSize: 34
        }
    }
    component GhostButton: SecondaryTextButton {
        Layout.fillWidth: true
        Layout.preferredHeight: 50
    }
    component MainButton: PrimaryTextButton {
        Layout.fillWidth: true
        Layout.preferredHeight: 54
    }

    RowLayout {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        PrimaryIconButton {
            objectName: "accept-close-bar"
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { share.dismiss() }
        }
        Item { Layout.fillWidth: true }
    }

    // Loading
    ColumnLayout {
        anchors.centerIn: parent
        visible: share.body === "loading"
        spacing: 12
        PrimaryLoading { Layout.alignment: Qt.AlignHCenter }
        Line { text: I18n.t("accept_checking") }
    }

    // Signed out
    ColumnLayout {
        objectName: "accept-sign-in-body"
        anchors.centerIn: parent
        width: Math.min(400, page.width - 48)
        visible: share.body === "signIn"
        spacing: 14
        LogoMark { glyph: "\u2740" }
        Line { text: I18n.t("accept_login_first") }
        MainButton {
            objectName: "accept-sign-in"
            label: I18n.t("accept_login_button")
            callback: function() { share.signIn() }
        }
        GhostButton {
            objectName: "accept-dismiss-signin"
            label: I18n.t("accept_later")
            callback: function() { share.dismiss() }
        }
    }

    // Signed in, no preview
    ColumnLayout {
        objectName: "accept-error-body"
        anchors.centerIn: parent
        width: Math.min(400, page.width - 48)
        visible: share.body === "error"
        spacing: 14
        LogoMark { glyph: "\u2298"; danger: true }
        Line {
            objectName: "accept-error"
            text: share.error !== "" ? share.error : I18n.t("accept_invalid")
            color: page.dangerColour
        }
        MainButton {
            objectName: "accept-close"
            label: I18n.t("close")
            callback: function() { share.dismiss() }
        }
    }

    // The preview
    Flickable {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: share.body === "preview"
        contentHeight: preview.implicitHeight + 32
        clip: true
        ColumnLayout {
            id: preview
            width: Math.min(420, page.width - 48)
            x: (page.width - width) / 2
            y: 8
            spacing: 14
            Rectangle {
                objectName: "accept-avatar"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 64
                implicitHeight: 64
                radius: 32
                color: Theme.accentBlue
                Text {
                    anchors.centerIn: parent
                    text: share.avatar
                    color: Theme.white
                    font.pixelSize: 28
                    font.bold: true
                }
            }
            Line {
                objectName: "accept-title"
                text: share.title
                font.pixelSize: 20
                font.bold: true
            }
            Rectangle {
                objectName: "accept-services"
                Layout.fillWidth: true
                implicitHeight: servicesColumn.implicitHeight + 24
                radius: 14
                color: Theme.navy
                border.color: Theme.navyBorder
                ColumnLayout {
                    id: servicesColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    Text {
                        visible: share.scopeLine !== ""
                        text: share.scopeLine
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Repeater {
                        model: share.services
                        RowLayout {
                            required property var modelData
                            spacing: 8
                            KitIcon { name: "public"; size: 16; color: Theme.accentLight }
                            Text {
                                text: modelData.location
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                            }
                            Text {
                                visible: modelData.protocols !== ""
                                text: modelData.protocols
                                color: Theme.muted
                                font.family: Theme.fontFamily
                                font.pixelSize: 12
                            }
                        }
                    }
                    Text {
                        objectName: "accept-more-services"
                        visible: share.moreServices !== ""
                        text: share.moreServices
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                KitIcon { name: "check"; size: 16; color: page.successColour }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("accept_rights")
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            Rectangle {
                objectName: "accept-claim-error"
                Layout.fillWidth: true
                visible: share.error !== ""
                implicitHeight: claimError.implicitHeight + 20
                radius: 12
                color: Qt.rgba(0.898, 0.451, 0.451, 0.16)
                border.color: page.dangerColour
                Text {
                    id: claimError
                    anchors.fill: parent
                    anchors.margins: 10
                    text: share.error
                    wrapMode: Text.Wrap
                    color: page.dangerColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }
            Rectangle {
                objectName: "accept-success"
                Layout.fillWidth: true
                visible: share.accepted
                implicitHeight: 52
                radius: 12
                color: Qt.rgba(0.498, 0.820, 0.639, 0.18)
                border.color: page.successColour
                Text {
                    anchors.centerIn: parent
                    text: "\u2713  " + I18n.t("accept_success")
                    color: page.successColour
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                }
            }
            MainButton {
                objectName: "accept-button"
                visible: !share.accepted && !share.accepting
                label: I18n.t("accept_button")
                callback: function() { share.accept() }
            }
            PrimaryLoading {
                Layout.alignment: Qt.AlignHCenter
                visible: share.accepting
            }
            GhostButton {
                objectName: "accept-dismiss"
                visible: !share.accepted
                enabled: !share.accepting
                opacity: enabled ? 1 : 0.5
                label: I18n.t("accept_later")
                callback: function() { share.dismiss() }
            }
        }
    }
}
