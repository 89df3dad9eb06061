import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The repair wizard: header, progress, the steps (or their summary) and the
// body of the phase. Everything it shows comes from the model's `view`.
Rectangle {
    id: page
    objectName: "AutofixPage"
    required property var model
    readonly property var view: model ? model.view : ({})
    color: Theme.pageBase

    TolvanAppBar {
        id: bar
        objectName: "autofix-header"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        scrollTarget: list
        title: ""
        // The navigator's pages have no stack to imply a back button from.
        leading: Component {
            PrimaryIconButton {
                objectName: "autofix-back"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (page.model) page.model.act("close", 0) }
            }
        }
    }

    Flickable {
        id: list
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            x: 16
            width: list.width - 32
            spacing: 14

            // The phase's disc, title, place and status.
            RowLayout {
                Layout.fillWidth: true
                spacing: 14
                readonly property var header: page.view.header || ({})
                Rectangle {
                    id: disc
                    implicitWidth: 56
                    implicitHeight: 56
                    radius: 28
                    readonly property color accent: parent.header.accent || "#597cff"
                    gradient: Gradient {
                        GradientStop { position: 0.0; color: Qt.alpha(disc.accent, 0.34) }
                        GradientStop { position: 1.0; color: Qt.alpha(disc.accent, 0.08) }
                    }
                    border.width: 1
                    border.color: Qt.alpha(accent, 0.45)
                    Behavior on border.color { ColorAnimation { duration: 400 } }
                    KitIcon { anchors.centerIn: parent; name: parent.parent.header.icon || ""; size: 28; color: parent.accent }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: parent.parent.header.title || ""
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 20
                        font.bold: true
                    }
                    Text {
                        visible: text !== ""
                        text: parent.parent.header.subtitle || ""
                        textFormat: Text.PlainText
                        color: "#8fa6d1"
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                    Text {
                        objectName: "autofix-status"
                        visible: text !== ""
                        text: parent.parent.header.status || ""
                        textFormat: Text.PlainText
                        color: "#d7e2f5"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
            }

            // The progress of the checks.
            Rectangle {
                objectName: "autofix-progress"
                Layout.fillWidth: true
                implicitHeight: 4
                radius: 2
                color: "#16233f"
                Rectangle {
                    height: parent.height
                    radius: 2
                    width: parent.width * Math.max(0, Math.min(1, page.view.progress || 0))
                    Behavior on width { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0.0; color: "#4265e8" }
                        GradientStop { position: 1.0; color: "#6fd39b" }
                    }
                }
            }

            Item {
                Layout.fillWidth: true
                implicitHeight: page.view.showSteps ? stepsCard.implicitHeight : stepsSummary.implicitHeight
                AutofixStepsCard {
                    id: stepsCard
                    width: parent.width
                    opacity: page.view.showSteps ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity { NumberAnimation { duration: 320 } }
                    rows: page.view.steps || []
                    hideLink: !!page.view.stepsHide
                    model: page.model
                }
                AutofixStepsSummary {
                    id: stepsSummary
                    width: parent.width
                    opacity: page.view.showSteps ? 0 : 1
                    visible: opacity > 0 && columns.length > 0
                    Behavior on opacity { NumberAnimation { duration: 320 } }
                    columns: page.view.summary || []
                    model: page.model
                }
            }

            // The body of the phase.
            Item {
                id: bodyArea
                Layout.fillWidth: true
                readonly property var body: page.view.body || ({})
                implicitHeight: body.kind === "solution" ? solution.implicitHeight
                              : body.kind === "notice" ? noticeCard.implicitHeight : hint.implicitHeight + 16
                Text {
                    id: hint
                    objectName: bodyArea.body.kind === "line" ? (bodyArea.body.key || "autofix-hint") : ""
                    visible: bodyArea.body.kind === "line"
                    width: parent.width
                    y: 8
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: bodyArea.body.text || ""
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                AutofixNoticeCard {
                    id: noticeCard
                    visible: bodyArea.body.kind === "notice"
                    width: parent.width
                    notice: bodyArea.body.kind === "notice" ? bodyArea.body : ({})
                    model: page.model
                }
                AutofixSolutionSection {
                    id: solution
                    visible: bodyArea.body.kind === "solution"
                    width: parent.width
                    section: bodyArea.body.kind === "solution" ? bodyArea.body : ({})
                    model: page.model
                }
                // A new kind of body fades in, rising a little.
                transform: Translate { id: rise }
                property string shownKey: page.view.bodyKey || ""
                onShownKeyChanged: enter.restart()
                ParallelAnimation {
                    id: enter
                    NumberAnimation { target: bodyArea; property: "opacity"; from: 0; to: 1; duration: 360 }
                        NumberAnimation { target: rise; property: "y"; from: bodyArea.height * 0.04; to: 0; duration: 360 }
                }
                NoticeImpression {
                    target: bodyArea
                    reason: (page.view.notice || {}).reason || ""
                    severity: (page.view.notice || {}).severity || "info"
                    presentation: "banner"
                    screen: "AutofixPage"
                    serviceId: (page.view.notice || {}).serviceId || ""
                    attemptId: (page.view.notice || {}).attemptId || ""
                    fixId: (page.view.notice || {}).fixId || ""
                    identity: [(page.view.notice || {}).noticeKey || ""]
                    relevance: function() { return page.model ? page.model.isCurrentAccount() : false }
                }
            }
        }
    }
}
