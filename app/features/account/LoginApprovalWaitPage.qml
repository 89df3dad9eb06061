import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The new device waits for a sign-in confirmed on another device of the
// account: the code (or the number to match) to look for there, the
// request's countdown, and what became of it.
Rectangle {
    id: page
    objectName: "loginApprovalWaitPage"
    color: Theme.pageBase

    required property string email
    readonly property alias waitState: wait

    function closePage(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    LoginApprovalWaitState {
        id: wait
        email: page.email
        onCloseRequested: (result) => page.closePage(result)
    }
    Component.onDestruction: wait.dispose()

    component Line: Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 15
    }

    ColumnLayout {
        objectName: "login-approval-" + wait.stage
        width: Math.min(460, page.width - 48)
        x: (page.width - width) / 2
        y: 16
        spacing: 14
        PrimaryIconButton {
            objectName: "login-approval-back"
            icon: "back"
            tooltip: I18n.t("back")
            callback: function() { wait.withPassword() }
        }
        PrimaryLoading {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 140
            visible: wait.stage === "starting"
        }
        // Waiting.
        ColumnLayout {
            visible: wait.stage === "waiting"
            Layout.fillWidth: true
            spacing: 12
            ApprovalMark { sign: "\u260E" }
            Line { text: I18n.t("login_approval_wait_title"); font.pixelSize: 22; font.bold: true }
            Line {
                objectName: "login-approval-lead"
                color: Theme.muted
                text: (wait.matchCode !== "" ? I18n.t("login_approval_match_wait_text")
                                             : I18n.t("login_approval_wait_text")).replace("{email}", page.email)
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: card.implicitHeight + 32
                radius: 16
                color: Theme.navy
                border.color: Theme.navyBorder
                ColumnLayout {
                    id: card
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8
                    Line {
                        color: Theme.muted
                        text: wait.matchCode !== "" ? I18n.t("login_approval_match_label")
                                                    : I18n.t("login_approval_code_label")
                    }
                    Line {
                        objectName: wait.matchCode !== "" ? "login-approval-match-code" : "login-approval-code"
                        text: wait.matchCode !== "" ? wait.matchCode : wait.userCode
                        font.pixelSize: wait.matchCode !== "" ? 44 : 30
                        font.bold: true
                        font.letterSpacing: 2
                    }
                    Line {
                        color: Theme.muted
                        font.pixelSize: 13
                        text: wait.matchCode !== "" ? I18n.t("login_approval_match_hint")
                                                    : I18n.t("login_approval_code_hint")
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.navyBorder }
                    Line {
                        objectName: "login-approval-countdown"
                        font.pixelSize: 13
                        text: I18n.t("login_approval_expires_in").replace("{time}", wait.clock)
                    }
                }
            }
            Line { text: I18n.t("login_approval_no_push"); color: Theme.muted; font.pixelSize: 13 }
            ApprovalButton {
                objectName: "login-approval-password"
                outlined: true
                label: I18n.t("login_approval_with_password")
                callback: function() { wait.withPassword() }
            }
        }
        // The final stages.
        ColumnLayout {
            visible: ["expired", "denied", "failed"].indexOf(wait.stage) >= 0
            Layout.fillWidth: true
            spacing: 12
            ApprovalMark {
                sign: wait.stage === "expired" ? "\u25F7" : wait.stage === "denied" ? "\u2298" : "\u26A0"
                tint: wait.stage === "expired" ? "#4265E8" : "#F44336"
            }
            Line {
                objectName: "login-approval-final-title"
                visible: wait.stage !== "failed"
                font.pixelSize: 22
                font.bold: true
                text: wait.stage === "expired" ? I18n.t("login_approval_expired_title")
                                               : I18n.t("login_approval_denied_title")
            }
            Line {
                color: wait.stage === "failed" ? Theme.white : Theme.muted
                text: wait.stage === "expired" ? I18n.t("login_approval_expired_text")
                    : wait.stage === "denied" ? I18n.t("login_approval_denied_text")
                    : I18n.t("login_approval_failed")
            }
            ApprovalButton {
                objectName: "login-approval-primary"
                label: wait.stage === "expired" ? I18n.t("login_approval_with_password")
                     : wait.stage === "denied" ? I18n.t("login_approval_change_password")
                     : I18n.t("login_approval_send_again")
                callback: function() {
                    if (wait.stage === "expired") wait.withPassword()
                    else if (wait.stage === "denied") wait.changePassword()
                    else wait.resend()
                }
            }
            ApprovalButton {
                objectName: "login-approval-secondary"
                outlined: true
                label: wait.stage === "expired" ? I18n.t("login_approval_send_again")
                     : wait.stage === "denied" ? I18n.t("login_approval_back")
                     : I18n.t("login_approval_with_password")
                callback: function() {
                    if (wait.stage === "expired") wait.resend()
                    else wait.withPassword()
                }
            }
        }
        ColumnLayout {
            visible: wait.stage === "approved"
            Layout.topMargin: 120
            Layout.fillWidth: true
            ApprovalMark { sign: "\u2714"; tint: "#4CAF50" }
            Line { text: I18n.t("login_approval_approved") }
        }
    }
}
