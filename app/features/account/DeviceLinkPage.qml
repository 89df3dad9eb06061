import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// On a signed-in device: another device's waiting request to be signed in,
// its facts, and the user's approval (by number when the request needs it)
// or denial. A guest is offered to sign in first.
Rectangle {
    id: page
    objectName: "device-link-page"
    color: Theme.pageBase

    required property string code
    readonly property alias linkState: link

    function closePage(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    DeviceLinkPageState {
        id: link
        code: page.code
        onCloseRequested: (result) => page.closePage(result)
    }
    Component.onDestruction: link.dispose()

    component Line: Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
    }
    component Fact: RowLayout {
        property string label
        property string value
        property string key
        visible: value !== ""
        Layout.fillWidth: true
        Text {
            text: parent.label
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        Text {
            objectName: parent.key
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: parent.value
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: parent.key === "device-link-code" ? 18 : 14
            font.bold: parent.key === "device-link-code"
            font.letterSpacing: parent.key === "device-link-code" ? 2 : 0
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(460, page.width - 48)
            x: (page.width - width) / 2
            y: 16
            spacing: 14
            PrimaryIconButton {
                objectName: "device-link-close-icon"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { link.close() }
            }

            // Loading.
            ColumnLayout {
                visible: link.view === "loading"
                Layout.topMargin: 120
                Layout.fillWidth: true
                PrimaryLoading { Layout.alignment: Qt.AlignHCenter }
                Line { text: I18n.t("device_link_loading"); color: Theme.muted }
            }

            // The request and the decision.
            ColumnLayout {
                visible: link.view === "confirm"
                Layout.fillWidth: true
                spacing: 12
                ApprovalMark { sign: link.isLogin ? "\u260E" : "\u25A3" }
                Line {
                    objectName: "device-link-title"
                    font.pixelSize: 22
                    font.bold: true
                    text: link.isLogin ? I18n.t("login_approval_confirm_title") : I18n.t("device_link_title")
                }
                Line {
                    color: Theme.muted
                    text: link.needsMatch ? I18n.t("login_approval_match_confirm_lead")
                        : link.isLogin ? I18n.t("login_approval_confirm_lead") : I18n.t("device_link_lead")
                }
                Rectangle {
                    objectName: "device-link-facts"
                    Layout.fillWidth: true
                    implicitHeight: facts.implicitHeight + 28
                    radius: 16
                    color: Theme.navy
                    border.color: Theme.navyBorder
                    ColumnLayout {
                        id: facts
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 8
                        Fact { key: "device-link-device"; label: I18n.t("device_link_fact_device"); value: link.deviceName }
                        Fact { key: "device-link-platform"; label: I18n.t("device_link_fact_platform"); value: link.platformLine }
                        Fact {
                            key: "device-link-city"
                            label: link.hasCity ? I18n.t("login_approval_fact_city") : I18n.t("login_approval_fact_country")
                            value: link.place
                        }
                        Fact {
                            key: "device-link-ip"
                            label: link.isLogin ? I18n.t("login_approval_fact_ip") : I18n.t("device_link_fact_ip")
                            value: link.ip
                        }
                        Fact { key: "device-link-time"; label: I18n.t("login_approval_fact_time"); value: link.time }
                    }
                }
                Line {
                    color: "#FFB74D"
                    font.pixelSize: 13
                    text: "\u26A0 " + (link.needsMatch ? I18n.t("login_approval_match_warning")
                        : link.isLogin ? I18n.t("login_approval_confirm_warning") : I18n.t("device_link_warning"))
                }
                Rectangle {
                    Layout.fillWidth: true
                    visible: link.error !== ""
                    implicitHeight: actionError.implicitHeight + 20
                    radius: 10
                    color: "#33F44336"
                    border.color: "#F44336"
                    Text {
                        id: actionError
                        objectName: "device-link-action-error"
                        anchors.fill: parent
                        anchors.margins: 10
                        text: link.error
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "#F44336"
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                }
                ColumnLayout {
                    visible: link.busy
                    Layout.fillWidth: true
                    PrimaryLoading { Layout.alignment: Qt.AlignHCenter }
                    Line { text: I18n.t("device_link_working"); color: Theme.muted }
                }
                ColumnLayout {
                    objectName: "device-link-match"
                    visible: !link.busy && link.needsMatch
                    Layout.fillWidth: true
                    Line { objectName: "device-link-match-pick"; text: I18n.t("login_approval_match_pick") }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Repeater {
                            model: link.matchOptions
                            ApprovalButton {
                                required property string modelData
                                objectName: "device-link-match-" + modelData
                                label: modelData
                                callback: function() { link.decideMatch(modelData) }
                            }
                        }
                    }
                }
                // The code is typed from the other device's screen, never shown
                // here: a link sent by someone else cannot be approved blindly.
                PrimaryTextField {
                    id: typed
                    objectName: "device-link-code-input"
                    visible: !link.busy && !link.needsMatch
                    Layout.alignment: Qt.AlignHCenter
                    label: link.typesNumber ? I18n.t("device_link_type_number") : I18n.t("device_link_type_code")
                    hint: link.typesNumber ? "00" : "ABCD-EFGH"
                    autocorrect: false
                    suggestions: false
                    onTextChanged: link.typedCode = text
                    onSubmit: function() { link.decide(false) }
                    // The code is what the page asks for: its field takes the keys once shown.
                    onVisibleChanged: if (visible) input.forceActiveFocus()
                }
                ApprovalButton {
                    objectName: "device-link-approve"
                    visible: !link.busy && !link.needsMatch
                    label: link.isLogin ? I18n.t("login_approval_confirm_approve") : I18n.t("device_link_approve")
                    callback: function() { link.decide(false) }
                }
                ApprovalButton {
                    objectName: "device-link-deny"
                    visible: !link.busy
                    outlined: true
                    implicitHeight: 52
                    tint: "#F44336"
                    label: link.isLogin ? I18n.t("login_approval_confirm_deny") : I18n.t("device_link_deny")
                    callback: function() { link.decide(true) }
                }
            }

            // The outcome.
            ColumnLayout {
                visible: link.view === "outcome"
                Layout.fillWidth: true
                spacing: 12
                readonly property bool refused: link.outcome !== "approved"
                readonly property bool offerReset: link.outcome === "mismatch" || (link.outcome === "denied" && link.isLogin)
                ApprovalMark {
                    sign: parent.refused ? "\u2298" : "\u2714"
                    tint: parent.refused ? "#F44336" : "#4265E8"
                }
                Line {
                    objectName: "device-link-outcome-title"
                    font.pixelSize: 22
                    font.bold: true
                    text: link.outcome === "approved" ? I18n.t("device_link_approved_title")
                        : link.outcome === "mismatch" ? I18n.t("login_approval_match_denied_title")
                        : link.isLogin ? I18n.t("login_approval_blocked_title") : I18n.t("device_link_denied_title")
                }
                Line {
                    objectName: "device-link-outcome-lead"
                    color: Theme.muted
                    text: link.outcome === "approved" ? I18n.t("device_link_approved_lead")
                        : link.outcome === "mismatch" ? I18n.t("login_approval_match_denied_lead")
                        : link.isLogin ? I18n.t("login_approval_blocked_lead") : I18n.t("device_link_denied_lead")
                }
                ApprovalButton {
                    objectName: "device-link-change-password"
                    visible: parent.offerReset
                    label: I18n.t("login_approval_change_password")
                    callback: function() { link.changePassword() }
                }
                ApprovalButton {
                    objectName: "device-link-done"
                    outlined: parent.offerReset
                    label: I18n.t("close")
                    callback: function() { link.close() }
                }
            }

            // Signed out here.
            ColumnLayout {
                visible: link.view === "signIn"
                Layout.fillWidth: true
                spacing: 12
                ApprovalMark { sign: "\u260E" }
                Line { objectName: "device-link-sign-in-hint"; text: I18n.t("device_link_error_unauthorized") }
                ApprovalButton {
                    objectName: "device-link-sign-in"
                    label: I18n.t("accept_login_button")
                    callback: function() { link.signIn() }
                }
                ApprovalButton {
                    objectName: "device-link-dismiss-signin"
                    outlined: true
                    label: I18n.t("accept_later")
                    callback: function() { link.close() }
                }
            }

            // A request that cannot be decided.
            ColumnLayout {
                visible: link.view === "error"
                Layout.fillWidth: true
                spacing: 12
                ApprovalMark { sign: "\u2298"; tint: "#F44336" }
                Line {
                    objectName: "device-link-error"
                    text: link.error !== "" ? link.error : I18n.t("device_link_error_generic")
                }
                ApprovalButton {
                    objectName: "device-link-close"
                    label: I18n.t("close")
                    callback: function() { link.close() }
                }
            }
        }
    }
}
