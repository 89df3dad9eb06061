import QtQuick
import Tolvan.Widgets

// Body text. With a notice origin it reports itself as a shown notice when
// a reason is given or it is drawn in the red of error texts, while the
// origin is current and the visibility predicate allows.
Text {
    id: root
    property string body
    property real fontSize: 14
    property int alignment: Text.AlignHCenter
    property string noticeReason: ""
    property var noticeOrigin: null
    property var visibilityPredicate: null

    readonly property bool tracksNotice: noticeOrigin !== null && noticeOrigin !== undefined
        && (noticeReason.length > 0 || Qt.colorEqual(color, Theme.materialRed)
            || Qt.colorEqual(color, Theme.redAccent))
    readonly property alias impression: impression

    text: body
    textFormat: Text.PlainText
    color: Theme.white
    font.family: Theme.fontFamily
    font.pixelSize: fontSize
    horizontalAlignment: alignment
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.Wrap

    NoticeImpression {
        id: impression
        target: root
        enabled: root.tracksNotice
        reason: root.noticeReason.length > 0 ? root.noticeReason : "visible_error_text"
        severity: "error"
        presentation: "inline"
        identity: root.tracksNotice ? [root.body, root.noticeOrigin.accountRevision, root.noticeOrigin.owner] : []
        relevance: function() {
            if (!root.noticeOrigin || !root.noticeOrigin.isCurrent()) return false
            if (typeof root.visibilityPredicate !== "function") return true
            const answer = root.visibilityPredicate()
            return answer === undefined || answer === null ? true : answer
        }
    }
}
