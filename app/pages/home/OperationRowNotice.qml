import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One line under a location tile: what the server does and its timing.
Item {
    id: row
    objectName: "operation-row-notice"
    property var notice: null
    readonly property bool shown: notice !== null && notice.active
    readonly property color accentColor: notice ? notice.accent : "#6F93FF"

    visible: shown
    implicitHeight: shown ? 18 : 0

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 64
        spacing: 6
        OperationSpinner {
            size: 11
            stroke: 1.6
            color: row.accentColor
        }
        Text {
            Layout.fillWidth: true
            text: !row.notice ? ""
                  : row.notice.timing.length > 0 ? row.notice.title + " · " + row.notice.timing
                  : row.notice.title + "…"
            textFormat: Text.PlainText
            color: row.accentColor
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
    }

    NoticeImpression {
        target: row
        enabled: row.shown && row.notice.late
        reason: row.notice ? row.notice.lateReason : ""
        severity: "warning"
        presentation: "inline"
        identity: row.notice ? row.notice.noticeKey : []
        serviceId: row.notice ? row.notice.serviceId : ""
        relevance: function() { return row.notice !== null && row.notice.reportLate }
    }
}
