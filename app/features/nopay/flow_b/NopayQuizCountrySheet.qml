import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The countries the quiz can aim at, with a search; the test exit that
// stands in for each. Choose closes the sheet with the selected country.
ColumnLayout {
    id: body
    objectName: "nopay-quiz-countries"
    property var sheet
    property var engine
    property var exits: []
    property string countryWanted
    spacing: 12

    NopayQuizCountryState { id: st }
    Component.onCompleted: st.start(body.engine, body.exits, body.countryWanted)

    Text {
        Layout.fillWidth: true
        text: st.texts.title || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 20
        font.bold: true
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 44
        radius: 14
        color: "#14213b"
        border.color: search.activeFocus ? "#4F7BFF" : "#1C2E4E"
        TvFocusDecoration { anchors.fill: parent; z: 1; radius: 14; visible: search.activeFocus }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 8
            KitIcon { name: "search"; size: 16; color: Theme.muted }
            TextField {
                id: search
                objectName: "nopay-quiz-country-search"
                Layout.fillWidth: true
                Accessible.name: st.texts.search || ""
                placeholderText: st.texts.search || ""
                color: Theme.white
                placeholderTextColor: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 14
                background: Item {}
                onTextChanged: st.query = text
            }
        }
    }
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 160
        // As tall as the rows: the sheet grows to its limit, then the list scrolls.
        Layout.preferredHeight: Math.max(160, list.contentHeight)
        NopaySpinner {
            objectName: "nopay-quiz-countries-loading"
            anchors.centerIn: parent
            visible: st.loading
        }
        ListView {
            id: list
            objectName: "nopay-quiz-country-list"
            anchors.fill: parent
            visible: !st.loading
            clip: true
            spacing: 4
            boundsBehavior: Flickable.StopAtBounds
            model: st.rows
            delegate: AbstractButton {
                id: row
                required property var modelData
                required property int index
                // Tab goes down the list in its order, whenever the row was made.
                onParentChanged: Kit.keepTabOrder(row)
                objectName: "nopay-quiz-country-" + modelData.code
                width: ListView.view.width
                implicitHeight: 48
                activeFocusOnTab: true
                Accessible.name: modelData.badge !== "" ? modelData.name + ", " + modelData.badge : modelData.name
                onClicked: st.select(modelData.code)
                TvFocusDecoration { anchors.fill: parent; z: 1; radius: 12; visible: row.visualFocus }
                background: Rectangle {
                    radius: 12
                    color: row.modelData.selected ? "#1f4F7BFF" : "transparent"
                    border.width: row.modelData.selected ? 1 : 0
                    border.color: "#4F7BFF"
                }
                contentItem: RowLayout {
                    spacing: 10
                    NpFlag { Layout.leftMargin: 8; code: row.modelData.code; size: 24 }
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                    }
                    Rectangle {
                        objectName: row.objectName + "-badge"
                        visible: row.modelData.badge !== ""
                        property string text: row.modelData.badge
                        Layout.maximumWidth: 190
                        implicitWidth: Math.min(190, badgeText.implicitWidth + 16)
                        implicitHeight: 22
                        radius: 11
                        color: row.modelData.good ? "transparent" : "#26394F"
                        border.width: row.modelData.good ? 1 : 0
                        border.color: "#6FD39B"
                        Text {
                            id: badgeText
                            anchors.fill: parent
                            anchors.leftMargin: 8
                            anchors.rightMargin: 8
                            verticalAlignment: Text.AlignVCenter
                            text: row.modelData.badge
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: row.modelData.good ? "#6FD39B" : "#A9B8D4"
                            font.family: Theme.fontFamily
                            font.pixelSize: 11
                        }
                    }
                    KitIcon {
                        Layout.rightMargin: 8
                        visible: row.modelData.selected
                        name: "check"
                        size: 16
                        color: "#4F7BFF"
                    }
                }
            }
        }
    }
    NopayBigButton {
        objectName: "nopay-quiz-country-choose"
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 288
        enabled: st.canChoose
        opacity: enabled ? 1 : 0.5
        label: st.texts.choose || ""
        onTap: function() { body.sheet.pop(st.chosen()) }
    }
}
