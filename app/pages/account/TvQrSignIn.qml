import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The QR sign-in panel: a card above the e-mail form in TV mode ("tv"), or
// the body of the QR sign-in page ("page").
Item {
    id: panel
    objectName: "tvQrSignInPanel"

    required property string deviceName
    required property string layout
    signal signedIn()

    readonly property bool tv: layout === "tv"
    readonly property var texts: I18n.strings
    readonly property alias linkState: linkState

    implicitWidth: tv ? Math.min(720, tvCard.implicitWidth) : pageCard.implicitWidth
    implicitHeight: tv ? tvCard.implicitHeight : pageCard.implicitHeight

    TvQrSignInState {
        id: linkState
        deviceName: panel.deviceName
        layout: panel.layout
        onSignedIn: panel.signedIn()
    }

    // Leaving the route: the attempt ends with the panel.
    Component.onDestruction: linkState.dispose()

    component QrTile: Rectangle {
        property int side: 188
        property string address: ""
        objectName: "tv-qr-code"
        implicitWidth: side
        implicitHeight: side
        radius: 12
        color: "#ffffff"
        QrCode {
            anchors.fill: parent
            anchors.margins: 10
            text: parent.address
            color: "#000000"
        }
    }

    // A turning arc.
    component Spinner: Canvas {
        id: spinner
        property int side: 20
        implicitWidth: side
        implicitHeight: side
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = Math.max(2, side / 10)
            ctx.strokeStyle = Theme.accentLight
            ctx.lineCap = "round"
            ctx.beginPath()
            ctx.arc(side / 2, side / 2, side / 2 - ctx.lineWidth, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        EndlessTurn on rotation {
            duration: 900
            active: spinner.visible
        }
    }

    component WaitingLine: RowLayout {
        property string text: ""
        spacing: 8
        Spinner { side: 22 }
        Text {
            text: parent.text
            textFormat: Text.PlainText
            color: Theme.muted
            font.pixelSize: 13
        }
    }

    // The end of a link that did not sign in: its reason and a new code.
    component RetryBox: ColumnLayout {
        property string message: ""
        spacing: 14
        Text {
            objectName: "tvQrMessage"
            Layout.fillWidth: true
            text: parent.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.white
            font.pixelSize: 15
        }
        TvFocusRing {
            Layout.alignment: Qt.AlignHCenter
            radius: 22
            Button {
                id: retry
                objectName: "tv-qr-retry"
                implicitHeight: 44
                leftPadding: 20
                rightPadding: 20
                onClicked: linkState.start_()
                // Takes the focus as soon as it shows, so that a remote can press it at once.
                onVisibleChanged: if (visible) forceActiveFocus(Qt.OtherFocusReason)
                background: Rectangle {
                    radius: 22
                    color: retry.down ? Theme.mutedBlue : Theme.accentBlue
                }
                contentItem: Text {
                    text: "\u21bb  " + (panel.texts["tv_qr_new_code"] || "")
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.pixelSize: 15
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }

    component UserCode: Text {
        objectName: "tv-qr-user-code"
        text: linkState.userCode
        textFormat: Text.PlainText
        color: Theme.white
        font.family: "DejaVu Sans Mono"  // tabular figures
        font.bold: true
        font.letterSpacing: 3
    }

    // --- TV layout
    Rectangle {
        id: tvCard
        objectName: "tv-qr-sign-in"
        visible: panel.tv
        width: Math.min(720, panel.width)
        implicitWidth: 720
        implicitHeight: tvColumn.implicitHeight + 48
        radius: 20
        color: Theme.navy
        border.color: Theme.navyBorder

        ColumnLayout {
            id: tvColumn
            anchors.fill: parent
            anchors.margins: 24
            spacing: 10

            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "\u25a3"  // a QR mark
                textFormat: Text.PlainText
                color: Theme.accentLight
                font.pixelSize: 30
            }
            Text {
                objectName: "tvQrTitle"
                Layout.fillWidth: true
                text: panel.texts["tv_qr_title"] || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.white
                font.pixelSize: 22
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                text: panel.texts["tv_qr_subtitle"] || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.muted
                font.pixelSize: 14
            }
            Item {
                visible: linkState.stage === "loading"
                Layout.fillWidth: true
                Layout.preferredHeight: 200
                Spinner { anchors.centerIn: parent; side: 36 }
            }
            // The code beside its steps, or above them where the card is narrow.
            GridLayout {
                id: tvShowing
                readonly property bool wide: tvColumn.width >= 520
                visible: linkState.stage === "showing"
                Layout.fillWidth: true
                Layout.topMargin: 8
                columns: wide ? 2 : 1
                columnSpacing: 28
                rowSpacing: 16

                QrTile {
                    side: 188
                    address: linkState.verifyUrl
                    Layout.alignment: tvShowing.wide ? Qt.AlignTop : Qt.AlignHCenter
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Repeater {
                        model: [["1", "tv_qr_step_scan"], ["2", "tv_qr_step_confirm"]]
                        RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 10
                            Rectangle {
                                Layout.alignment: Qt.AlignTop
                                implicitWidth: 26
                                implicitHeight: 26
                                radius: 13
                                color: Theme.accentBlue
                                Text {
                                    anchors.centerIn: parent
                                    text: modelData[0]
                                    textFormat: Text.PlainText
                                    color: Theme.white
                                    font.bold: true
                                    font.pixelSize: 13
                                }
                            }
                            Text {
                                Layout.fillWidth: true
                                text: panel.texts[modelData[1]] || ""
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.white
                                font.pixelSize: 15
                            }
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: panel.texts["tv_qr_or_code"] || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.muted
                        font.pixelSize: 13
                    }
                    Rectangle {
                        implicitWidth: tvCode.implicitWidth + 32
                        implicitHeight: tvCode.implicitHeight + 16
                        radius: 10
                        color: "transparent"
                        border.color: Theme.accentLight
                        border.width: 1.5
                        UserCode {
                            id: tvCode
                            anchors.centerIn: parent
                            font.pixelSize: 30
                        }
                    }
                    WaitingLine { text: panel.texts["tv_qr_waiting"] || "" }
                }
            }
            RetryBox {
                visible: linkState.stage === "denied" || linkState.stage === "failed"
                Layout.fillWidth: true
                Layout.topMargin: 12
                message: panel.texts[linkState.stage === "denied" ? "tv_qr_denied" : "tv_qr_failed"] || ""
            }
        }
    }

    // --- page layout
    Rectangle {
        id: pageCard
        objectName: "qr-sign-in-page-card"
        visible: !panel.tv
        width: panel.width
        implicitWidth: 360
        implicitHeight: pageColumn.implicitHeight + 48
        radius: 20
        color: Theme.navy
        border.color: Theme.navyBorder

        ColumnLayout {
            id: pageColumn
            anchors.fill: parent
            anchors.margins: 24
            spacing: 14

            Item {
                visible: linkState.stage === "loading"
                Layout.fillWidth: true
                Layout.preferredHeight: 300
                Spinner { anchors.centerIn: parent; side: 36 }
            }
            QrTile {
                visible: linkState.stage === "showing"
                side: 200
                address: linkState.verifyUrl
                Layout.alignment: Qt.AlignHCenter
            }
            UserCode {
                visible: linkState.stage === "showing"
                Layout.alignment: Qt.AlignHCenter
                font.pixelSize: 34
            }
            Text {
                objectName: "qr-sign-in-countdown"
                visible: linkState.stage === "showing"
                Layout.fillWidth: true
                text: I18n.strings && I18n.t("login_qr_expires_in", {"time": linkState.clock})
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.muted
                font.pixelSize: 14
            }
            WaitingLine {
                visible: linkState.stage === "showing"
                Layout.alignment: Qt.AlignHCenter
                text: panel.texts["login_qr_waiting"] || ""
            }
            RetryBox {
                visible: linkState.stage === "denied" || linkState.stage === "failed"
                Layout.fillWidth: true
                message: panel.texts[linkState.stage === "denied" ? "tv_qr_denied" : "tv_qr_failed"] || ""
            }
        }
    }
}
