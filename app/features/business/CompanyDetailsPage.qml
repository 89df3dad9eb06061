import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One company of the account: its work VPNs, the user's requests to its
// administrators with their replies, and the form that writes a new one.
// After an account change it only says so.
Rectangle {
    id: page
    objectName: "companyDetailsPage"
    color: Theme.pageBase
    required property var model

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: page.width - 48
            spacing: 12
            PrimaryIconButton {
                objectName: "companyBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
            Line {
                text: page.model.current ? page.model.name : I18n.t("business_company_title")
                font.pixelSize: 24
                font.bold: true
            }
            Line {
                objectName: "companyAccountChanged"
                visible: !page.model.current
                text: I18n.t("business_error_account_changed")
                horizontalAlignment: Text.AlignHCenter
            }
            ColumnLayout {
                visible: page.model.current
                Layout.fillWidth: true
                spacing: 12
                Line { text: I18n.t("business_company_work_vpn"); font.bold: true }
                Repeater {
                    model: page.model.grants
                    delegate: ColumnLayout {
                        required property var modelData
                        objectName: "companyGrant"
                        Layout.fillWidth: true
                        Line { text: modelData.name; font.bold: true }
                        Line { text: modelData.from; color: Theme.muted }
                        Line {
                            objectName: "business-grant-speed-limit"
                            visible: modelData.speedLimit.length > 0
                            text: modelData.speedLimit
                        }
                        Line {
                            visible: modelData.speedLimit.length > 0
                            text: I18n.t("speed_limit_orvix_only")
                            color: Theme.muted
                            font.pixelSize: 12
                        }
                    }
                }
                ColumnLayout {
                    objectName: "business-company-no-vpn"
                    visible: !page.model.grantsVpn
                    Layout.fillWidth: true
                    Line { text: I18n.t("business_company_no_vpn_title"); font.bold: true }
                    Line { text: page.model.noVpnBody; color: Theme.muted }
                }
                Line {
                    visible: page.model.requests.length > 0
                    text: I18n.t("business_my_requests")
                    font.bold: true
                }
                Repeater {
                    model: page.model.requests
                    delegate: Item {
                        id: requestTile
                        required property var modelData
                        required property int index
                        objectName: "companyRequest-" + index
                        Layout.fillWidth: true
                        implicitHeight: requestLines.implicitHeight
                        ColumnLayout {
                            id: requestLines
                            anchors.left: parent.left
                            anchors.right: parent.right
                            Line { text: requestTile.modelData.title }
                            Line {
                                visible: requestTile.modelData.status.length > 0
                                text: requestTile.modelData.status
                                color: Theme.muted
                                font.pixelSize: 12
                            }
                        }
                        // The tile opens its replies, by pointer or keyboard.
                        KitTapArea {
                            anchors.fill: parent
                            label: requestTile.modelData.title
                            onClicked: page.model.showReplies(requestTile.index)
                        }
                    }
                }
                Rectangle {
                    objectName: "companyReplies"
                    visible: page.model.replies.length > 0
                    Layout.fillWidth: true
                    implicitHeight: repliesColumn.implicitHeight + 24
                    radius: 12
                    color: "#1d2f57"
                    ColumnLayout {
                        id: repliesColumn
                        x: 12
                        y: 12
                        width: parent.width - 24
                        Repeater {
                            model: page.model.replies
                            delegate: Line {
                                required property string modelData
                                text: modelData
                                horizontalAlignment: Text.AlignHCenter
                            }
                        }
                        SecondaryTextButton {
                            label: I18n.t("close")
                            callback: function() { page.model.closeReplies() }
                        }
                    }
                }
                Line {
                    text: I18n.t(page.model.grantsVpn ? "business_report_title" : "business_request_title")
                    font.bold: true
                }
                ColumnLayout {
                    objectName: "business-report-form"
                    Layout.fillWidth: true
                    TextArea {
                        id: reportText
                        objectName: "businessReportText"
                        Accessible.name: I18n.t(page.model.grantsVpn ? "business_report_title" : "business_request_title")
                        Accessible.description: I18n.t("business_report_hint")
                        Layout.fillWidth: true
                        Layout.minimumHeight: 72
                        enabled: !page.model.sending
                        placeholderText: I18n.t("business_report_hint")
                        wrapMode: TextEdit.Wrap
                        text: page.model.text
                        onTextChanged: if (text !== page.model.text) page.model.text = text
                        color: Theme.white
                        placeholderTextColor: Theme.muted
                        background: Rectangle {
                            radius: 12
                            color: "#14213d"
                            border.color: "#33ffffff"
                            TvFocusDecoration {
                                anchors.fill: parent
                                radius: 12
                                visible: reportText.activeFocus
                            }
                        }
                    }
                    Line {
                        text: page.model.text.length + " / 5000"
                        color: Theme.muted
                        font.pixelSize: 12
                        horizontalAlignment: Text.AlignRight
                    }
                    KitCheckBox {
                        id: diagnostics
                        objectName: "business-report-diagnostics"
                        visible: page.model.grantsVpn
                        enabled: !page.model.sending
                        checked: page.model.diagnosticsConsent
                        text: I18n.t("business_report_diagnostics")
                        onToggled: page.model.diagnosticsConsent = checked
                        contentItem: Text {
                            leftPadding: diagnostics.indicator.width + diagnostics.spacing
                            text: diagnostics.text
                            textFormat: Text.PlainText
                            verticalAlignment: Text.AlignVCenter
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                    }
                    Line {
                        objectName: "businessReportMessage"
                        visible: page.model.message.length > 0
                        text: page.model.message
                        color: page.model.messageIsError ? "#E57373" : "#7FD1A3"
                        horizontalAlignment: Text.AlignHCenter
                    }
                    SecondaryTextButton {
                        objectName: "businessReportSend"
                        Layout.fillWidth: true
                        enabled: !page.model.sending
                        label: I18n.t("business_report_send")
                        callback: function() { page.model.send() }
                    }
                }
            }
        }
    }
}
