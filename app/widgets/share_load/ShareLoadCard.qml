import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The share load of one VPN: the load now and at its peak, the bar with its
// zone legend and advice, the people, the sharing capacity, the hourly chart
// and, outside the green zone, the button to buy more capacity.
Rectangle {
    id: card
    objectName: "share-load-card"
    property var view: null
    property var onBuy: null
    readonly property bool measured: view !== null && view.measured
    implicitHeight: column.implicitHeight + 32
    radius: 18
    color: "#13233F"
    border.width: 1
    border.color: measured && view.zone !== "green" ? Qt.alpha(view.color, 0.55) : "#30466B"

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            Rectangle {
                width: 10; height: 10; radius: 5
                color: card.measured ? card.view.color : "#789BDD"
            }
            Line {
                objectName: "share-load-title"
                text: card.view ? card.view.title : ""
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                font.bold: true
                font.pixelSize: 15
            }
            Rectangle {
                objectName: "share-load-pill"
                visible: card.measured
                radius: 10
                implicitWidth: pill.implicitWidth + 16
                implicitHeight: pill.implicitHeight + 6
                color: card.view ? Qt.alpha(card.view.color, 0.16) : "transparent"
                Text {
                    id: pill
                    anchors.centerIn: parent
                    text: card.view ? card.view.zoneLabel : ""
                    color: card.view ? card.view.color : Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.bold: true
                }
            }
        }
        RowLayout {
            visible: card.measured
            spacing: 10
            Text {
                objectName: "share-load-now"
                text: card.view ? card.view.nowText : ""
                color: card.view ? card.view.color : Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 30
                font.bold: true
            }
            Line { text: card.view ? card.view.peakText : ""; color: "#9AB0D6" }
        }
        ShareLoadBar {
            visible: card.measured
            Layout.fillWidth: true
            view: card.view
            barHeight: 10
        }
        Row {
            visible: card.measured
            Layout.fillWidth: true
            Repeater {
                model: card.view ? card.view.segments : []
                delegate: Text {
                    required property var modelData
                    required property int index
                    width: column.width * modelData
                    text: index === 0 ? I18n.t("share_load_zone_green")
                        : index === 1 ? I18n.t("share_load_zone_yellow") : I18n.t("share_load_zone_red_short")
                    horizontalAlignment: index === 0 ? Text.AlignLeft : index === 1 ? Text.AlignHCenter : Text.AlignRight
                    elide: Text.ElideRight
                    color: Qt.alpha(index === 0 ? "#6FD39B" : index === 1 ? "#F2C94C" : "#F06B6B", 0.85)
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
        }
        Line {
            objectName: "share-load-advice"
            visible: card.measured
            text: card.view ? card.view.advice : ""
            color: "#9AB0D6"
        }
        Line {
            objectName: "share-load-measuring"
            visible: !card.measured
            text: I18n.t("share_load_measuring")
            color: "#9AB0D6"
        }
        Line { objectName: "share-load-people"; text: card.view ? card.view.people : "" }
        SharingCapacity { Layout.fillWidth: true; view: card.view }
        Line {
            visible: card.view !== null && card.view.chartShown
            text: I18n.t("share_load_chart_title")
            color: "#9AB0D6"
        }
        Item {
            objectName: "share-load-chart"
            visible: card.view !== null && card.view.chartShown
            Layout.fillWidth: true
            implicitHeight: 54 + 18
            Row {
                id: bars
                height: 54
                width: parent.width
                Repeater {
                    id: hours
                    model: card.view ? card.view.chart : []
                    delegate: Item {
                        required property var modelData
                        width: bars.width / Math.max(1, hours.count)
                        height: 54
                        Rectangle {
                            x: 1.2
                            width: Math.max(0, parent.width - 2.4)
                            height: modelData.height
                            anchors.bottom: parent.bottom
                            radius: 2
                            color: modelData.color
                        }
                    }
                }
            }
            Text {
                anchors.left: parent.left; anchors.bottom: parent.bottom
                text: I18n.t("share_load_chart_from"); color: "#9AB0D6"; font.pixelSize: 11
                font.family: Theme.fontFamily
            }
            Text {
                anchors.right: parent.right; anchors.bottom: parent.bottom
                text: I18n.t("share_load_chart_now"); color: "#9AB0D6"; font.pixelSize: 11
                font.family: Theme.fontFamily
            }
        }
        Rectangle {
            objectName: "share-load-buy"
            visible: card.view !== null && card.view.buyShown
            Layout.fillWidth: true
            implicitHeight: 44
            radius: 12
            color: card.view && card.view.zone === "red" ? "#F06B6B" : "#4265E8"
            opacity: typeof card.onBuy === "function" ? 1 : 0.5
            Text {
                anchors.centerIn: parent
                text: "+  " + I18n.t("share_load_buy")
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            TapHandler { onTapped: if (typeof card.onBuy === "function") card.onBuy() }
        }
    }
}
