import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The assistant's chat panel: its header of tools, the conversation, the
// error notice and the input bar (or, signed out, the sign-in button).
Rectangle {
    id: panel
    objectName: "qel-chat-panel"
    required property QtObject qel
    required property var geo
    // The height the panel may take, H.
    required property real available
    readonly property alias voiceSlot: voiceSlot
    anchors.fill: parent
    anchors.margins: 10
    radius: 24
    color: "#111a2e"
    border.color: "#2a3756"

    // Scroll-follow: a newer request ends the older; at most 60 ticks.
    property int followGeneration: 0
    property int followTicks: 0
    property int stillTicks: 0
    property real lastEnd: -1
    function listEnd() { return Math.max(0, list.contentHeight - list.height) }
    function follow(jump) {
        followGeneration += 1
        followTicks = 0
        stillTicks = 0
        lastEnd = listEnd()
        if (jump) list.contentY = lastEnd
        else { scrollAnim.to = lastEnd; scrollAnim.restart() }
        followTimer.restart()
    }
    NumberAnimation { id: scrollAnim; target: list; property: "contentY"; duration: 200; easing.type: Easing.OutCubic }
    Timer {
        id: followTimer
        interval: 16
        repeat: true
        onTriggered: {
            panel.followTicks += 1
            if (list.dragging || list.flicking || panel.followTicks >= 60) { stop(); return }
            const end = panel.listEnd()
            if (end !== panel.lastEnd) {
                panel.stillTicks = 0
                panel.lastEnd = end
                if (Math.abs(list.contentY - end) > 0.5) { scrollAnim.stop(); list.contentY = end }
            } else {
                panel.stillTicks += 1
                if (!scrollAnim.running && Math.abs(list.contentY - end) > 0.5) { stop(); return }
                if (panel.stillTicks >= 3) stop()
            }
        }
    }
    Connections {
        target: panel.qel
        function onFollowRequested(jump) { panel.follow(jump) }
    }
    Component.onCompleted: follow(true)

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        // Header.
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            // A layout sizes by implicit size, which for the logo is its image's.
            TolvanLogo {
                logoHeight: 38
                Layout.preferredWidth: width
                Layout.preferredHeight: height
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    text: "Ask Qel"
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.weight: 700
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("qel_subtitle")
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            PrimaryIconButton {
                objectName: "qel-refresh"
                implicitWidth: 36; implicitHeight: 36
                icon: "refresh"
                tooltip: I18n.t("qel_refresh")
                enabled: !panel.qel.busy && panel.qel.signedIn
                opacity: enabled ? 1 : 0.4
                callback: function() { panel.qel.refresh() }
            }
            PrimaryIconButton {
                objectName: "qel-clear"
                implicitWidth: 36; implicitHeight: 36
                icon: "delete"
                tooltip: I18n.t("qel_clear")
                enabled: panel.qel.canClear
                opacity: enabled ? 1 : 0.4
                callback: function() { panel.qel.clear() }
            }
            QelHistoryExportButton {
                visible: panel.qel.exportAvailable
                implicitWidth: 36; implicitHeight: 36
            }
            // The height control: a press toggles, a vertical drag resizes.
            Rectangle {
                id: heightControl
                objectName: "qel-toggle-height"
                readonly property bool selected: panel.qel.expanded
                readonly property bool usable: panel.geo.resizable
                implicitWidth: 44; implicitHeight: 44
                radius: 10
                color: selected ? "#3a2a7a" : "#26204a"
                opacity: usable ? 1 : 0.4
                KitToolTip {
                    visible: heightMouse.containsMouse
                    text: I18n.t(panel.qel.expanded ? "qel_height_compact" : "qel_height_expand")
                }
                KitIcon {
                    anchors.centerIn: parent
                    name: panel.qel.expanded ? "expand_less" : "expand_more"
                }
                KitTapArea {
                    id: heightMouse
                    anchors.fill: parent
                    label: I18n.t(panel.qel.expanded ? "qel_height_compact" : "qel_height_expand")
                    // The keyboard's press toggles, as a click does.
                    onClicked: (mouse) => { if (mouse === null) panel.qel.selectHeight(!panel.qel.expanded) }
                    enabled: heightControl.usable
                    hoverEnabled: true
                    preventStealing: true
                    property real startY: 0
                    property real lastY: 0
                    property real lastT: 0
                    property real speed: 0
                    property bool moved: false
                    onPressed: (mouse) => {
                        startY = mouse.y + heightControl.mapToItem(null, 0, 0).y
                        lastY = startY; lastT = Date.now(); speed = 0; moved = false
                    }
                    onPositionChanged: (mouse) => {
                        const y = mouse.y + heightControl.mapToItem(null, 0, 0).y
                        if (!moved && Math.abs(y - startY) < 6) return
                        if (!moved) { moved = true; panel.qel.dragStart(panel.geo.height) }
                        const now = Date.now()
                        if (now > lastT) speed = (y - lastY) * 1000 / (now - lastT)
                        panel.qel.dragUpdate(y - lastY, panel.geo.compact, panel.available)
                        lastY = y; lastT = now
                    }
                    onReleased: {
                        if (moved) panel.qel.dragEnd(speed, panel.geo.compact, panel.available)
                        else panel.qel.selectHeight(!panel.qel.expanded)
                    }
                    onCanceled: if (moved) panel.qel.dragEnd(NaN, panel.geo.compact, panel.available)
                }
            }
            PrimaryIconButton {
                objectName: "qel-close"
                implicitWidth: 36; implicitHeight: 36
                icon: "close"
                tooltip: I18n.t("qel_close")
                callback: function() { panel.qel.close() }
            }
        }

        // The conversation.
        Flickable {
            id: list
            objectName: "qel-messages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: conversation.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: conversation
                width: list.width
                spacing: 10

                SecondaryTextButton {
                    objectName: "qel-older"
                    visible: panel.qel.hasOlder
                    Layout.alignment: Qt.AlignHCenter
                    label: I18n.t("qel_older")
                    callback: panel.qel.busy ? null : function() { panel.qel.older() }
                }
                ColumnLayout {
                    objectName: "qel-welcome"
                    visible: panel.qel.messages.length === 0
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        Layout.fillWidth: true
                        text: I18n.t("qel_welcome")
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.pixelSize: 18
                        font.weight: 700
                        wrapMode: Text.Wrap
                    }
                    Text {
                        Layout.fillWidth: true
                        text: I18n.t("qel_intro")
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 6
                        Repeater {
                            model: panel.qel.prompts
                            delegate: KitButton {
                                id: chip
                                required property var modelData
                                objectName: "qel-prompt-" + modelData.key
                                text: modelData.label
                                callback: panel.qel.busy || panel.qel.checkingConnection
                                          ? null : function() { panel.qel.prompt(chip.modelData.key) }
                                background: Rectangle {
                                    radius: 16
                                    color: chip.down ? Theme.mutedBlue : Theme.navy
                                    border.width: 1
                                    border.color: chip.activeFocus ? Theme.focusRing : Theme.navyBorder
                                }
                                TvFocusDecoration {
                                    objectName: "qelPromptDecoration"
                                    anchors.fill: parent
                                    z: 1
                                    radius: 16
                                    visible: chip.visualFocus
                                }
                                contentItem: Text {
                                    text: chip.text
                                    color: Theme.white
                                    opacity: chip.enabled ? 1 : 0.6
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 13
                                    leftPadding: 12; rightPadding: 12; topPadding: 7; bottomPadding: 7
                                }
                            }
                        }
                    }
                }
                Repeater {
                    model: panel.qel.messages
                    delegate: ColumnLayout {
                        id: bubbleColumn
                        required property var modelData
                        readonly property bool mine: modelData.role === "user"
                        Layout.fillWidth: true
                        spacing: 6
                        Rectangle {
                            objectName: "qel-message-" + bubbleColumn.modelData.id
                            Layout.alignment: bubbleColumn.mine ? Qt.AlignRight : Qt.AlignLeft
                            Layout.maximumWidth: conversation.width * 0.85
                            implicitWidth: Math.min(bubbleText.implicitWidth + 24, conversation.width * 0.85)
                            implicitHeight: bubbleText.implicitHeight + 16
                            radius: 16
                            color: bubbleColumn.mine ? "#2f3f6e" : "#1a2440"
                            TextEdit {
                                id: bubbleText
                                objectName: "qel-message-text-" + bubbleColumn.modelData.id
                                anchors.fill: parent
                                anchors.margins: 8
                                anchors.leftMargin: 12
                                anchors.rightMargin: 12
                                readOnly: true
                                selectByMouse: true
                                text: bubbleColumn.modelData.text
                                textFormat: TextEdit.PlainText
                                color: Theme.white
                                font.pixelSize: 14
                                wrapMode: TextEdit.Wrap
                            }
                        }
                        Repeater {
                            model: bubbleColumn.modelData.cards
                            delegate: QelActionCard {
                                required property var modelData
                                Layout.fillWidth: true
                                card: modelData
                                qel: panel.qel
                            }
                        }
                    }
                }
                RowLayout {
                    objectName: "qel-thinking"
                    visible: panel.qel.busy
                    spacing: 8
                    KitBusyIndicator { implicitWidth: 20; implicitHeight: 20; running: parent.visible }
                    Text {
                        text: I18n.t("qel_thinking")
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.pixelSize: 13
                    }
                }
            }
        }

        Text {
            id: errorNote
            objectName: "qel-error"
            visible: panel.qel.errorText.length > 0
            Layout.fillWidth: true
            text: panel.qel.errorText
            textFormat: Text.PlainText
            color: Theme.redAccent
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            NoticeImpression {
                target: errorNote
                enabled: errorNote.visible
                reason: "qel_request_failed"
                severity: "error"
                presentation: "inline"
                screen: "QelWorkspace"
                identity: [panel.qel.errorRevision, panel.qel.epoch, panel.qel.errorSerial]
                readonly property int revision: panel.qel.errorRevision
                readonly property int epoch: panel.qel.epoch
                relevance: function() { return panel.qel.noticeCurrent(revision, epoch) }
            }
        }

        PrimaryTextButton {
            objectName: "qel-sign-in"
            visible: !panel.qel.signedIn
            Layout.fillWidth: true
            label: I18n.t("qel_sign_in")
            callback: function() { panel.qel.signIn() }
        }

        RowLayout {
            objectName: "qel-input-bar"
            visible: panel.qel.signedIn
            Layout.fillWidth: true
            spacing: 6
            ScrollView {
                Layout.fillWidth: true
                Layout.maximumHeight: 4 * 20 + 16
                TextArea {
                    id: input
                    objectName: "qel-input"
                    placeholderText: I18n.t("qel_placeholder")
                    wrapMode: TextArea.Wrap
                    enabled: panel.qel.inputEnabled
                    color: Theme.white
                    placeholderTextColor: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    background: Rectangle {
                        radius: 10
                        color: Theme.navy
                        border.color: input.activeFocus ? Theme.focusRing : Theme.navyBorder
                        TvFocusDecoration {
                            objectName: "qelInputDecoration"
                            anchors.fill: parent
                            radius: 10
                            visible: input.activeFocus
                        }
                    }
                    text: panel.qel.input
                    Accessible.name: I18n.t("qel_placeholder")
                    // The panel exists to take a message: typing goes there at once.
                    // Once, as soon as it may take text (a history still loading holds it).
                    property bool focusOnOpen: true
                    function takeFocusOnOpen() {
                        if (!focusOnOpen || !input.enabled || !input.visible) return
                        focusOnOpen = false
                        input.forceActiveFocus(Qt.OtherFocusReason)
                    }
                    Component.onCompleted: Qt.callLater(takeFocusOnOpen)
                    onEnabledChanged: takeFocusOnOpen()
                    onVisibleChanged: takeFocusOnOpen()
                    // Enter sends, Shift+Enter starts a new line.
                    Keys.onPressed: (event) => {
                        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
                        event.accepted = true
                        const mods = event.modifiers & ~Qt.KeypadModifier
                        if (mods === Qt.ShiftModifier) input.insert(input.cursorPosition, "\n")
                        else if (mods === Qt.NoModifier && !panel.qel.busy) panel.qel.send()
                    }
                    onTextChanged: {
                        if (text.length > 8000) text = text.substring(0, 8000)
                        if (text !== panel.qel.input) panel.qel.input = text
                    }
                    Connections {
                        target: panel.qel
                        function onInputChanged() {
                            if (input.text !== panel.qel.input) {
                                input.text = panel.qel.input
                                input.cursorPosition = input.length
                            }
                        }
                    }
                }
            }
            // The voice controls' place: made afresh for each account, so no
            // dictation or reply of the last one carries over.
            Loader {
                id: voiceSlot
                objectName: "qelVoiceSlot"
                readonly property int accountRevision: panel.qel.accountRevision
                onAccountRevisionChanged: {
                    sourceComponent = null
                    sourceComponent = voiceControls
                }
                sourceComponent: voiceControls
                Layout.preferredWidth: item ? item.implicitWidth : 0
                Layout.preferredHeight: 44
                Component {
                    id: voiceControls
                    Item {
                        implicitWidth: controls.implicitWidth
                        implicitHeight: 44
                        QelVoiceControls {
                            id: controls
                            anchors.verticalCenter: parent.verticalCenter
                            replyText: panel.qel.replyText
                            enabled: panel.qel.voiceEnabled
                            canStart: panel.qel.voiceCanStart
                            busy: panel.qel.busy
                            onTranscript: function(text) { panel.qel.dictated(text) }
                        }
                    }
                }
            }
            RoundButton {
                id: sendButton
                objectName: "qel-send"
                implicitWidth: 44; implicitHeight: 44
                enabled: !panel.qel.busy
                KitToolTip {
                    visible: sendButton.hovered
                    text: I18n.t(panel.qel.pendingRequest ? "qel_retry" : "qel_send")
                }
                Accessible.name: I18n.t(panel.qel.pendingRequest ? "qel_retry" : "qel_send")
                background: Rectangle {
                    radius: width / 2
                    color: parent.down ? Theme.lip : Theme.accentBlue
                    opacity: parent.enabled ? 1 : 0.5
                }
                contentItem: KitIcon {
                    name: panel.qel.pendingRequest ? "refresh" : "arrow_down"
                    rotation: panel.qel.pendingRequest ? 0 : 180
                }
                onClicked: panel.qel.send()
                TvFocusDecoration {
                    objectName: "qelSendDecoration"
                    anchors.fill: parent
                    z: 1
                    radius: width / 2
                    visible: sendButton.visualFocus
                }
            }
        }
    }
}
