import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Checks of the user's own addresses through the test's tunnel, newest
// first, with how many of the trial's checks are left.
ColumnLayout {
    id: body
    objectName: "nopay-custom-check"
    property var sheet
    property var engine
    spacing: 12

    NopayCustomCheckState {
        id: st
        onChecked: field.text = ""
    }
    Component.onCompleted: st.start(body.engine)

    NopaySheetHeader {
        Layout.fillWidth: true
        icon: "public"
        title: st.texts.title || ""
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        // The sheet exists to take an address: its field has the keyboard from the start.
        KitTextField {
            id: field
            objectName: "nopay-custom-field"
            Layout.fillWidth: true
            enabled: st.left > 0
            placeholderText: st.texts.hint || ""
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            // The kit's muted hint reads below 4.5:1 on this darker field.
            placeholderTextColor: "#a0abc6"
            background: Rectangle { radius: 12; color: "#14213b"; border.color: "#1C2E4E" }
            onAccepted: st.check(text)
            onVisibleChanged: if (visible && enabled) forceActiveFocus(Qt.OtherFocusReason)
            Component.onCompleted: Qt.callLater(function() {
                if (field.enabled) field.forceActiveFocus(Qt.OtherFocusReason)
            })
        }
        NopayPrimaryButton {
            objectName: "nopay-custom-go"
            Layout.preferredWidth: 132
            label: st.texts.go || ""
            busy: st.busy
            onTap: st.left > 0 && !st.busy ? function() { st.check(field.text) } : null
        }
    }
    Text {
        objectName: "nopay-custom-status"
        Layout.fillWidth: true
        text: st.status
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: st.error ? "#FFA25C" : "#8FA3C7"
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    Repeater {
        model: st.results
        delegate: RowLayout {
            required property var modelData
            required property int index
            objectName: "nopay-custom-result-" + index
            Layout.fillWidth: true
            spacing: 8
            KitIcon {
                name: modelData.ok ? "check_circle" : "cancel"
                size: 16
                color: modelData.ok ? "#6FD39B" : "#FF6B6B"
            }
            Text {
                objectName: "nopay-custom-result-" + index + "-label"
                Layout.fillWidth: true
                text: modelData.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            Text {
                objectName: "nopay-custom-result-" + index + "-text"
                text: modelData.text
                textFormat: Text.PlainText
                color: modelData.ok ? "#6FD39B" : "#FF6B6B"
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
    }
    Text {
        Layout.fillWidth: true
        text: st.texts.note || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 11
    }
}
