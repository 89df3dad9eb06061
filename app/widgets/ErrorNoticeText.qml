import QtQuick
import Tolvan.Widgets

// An inline error text that reports itself as a seen notice once it shows,
// while the account it was made for is still the current one. Without an
// origin it is a plain text.
Text {
    id: errorText
    // A NoticeOrigin, or null.
    property var origin: null
    // Optional: a function; a false answer holds the report back.
    property var extraGate: null
    property string screen: ""

    textFormat: Text.PlainText
    wrapMode: Text.Wrap

    NoticeImpression {
        target: errorText
        enabled: errorText.origin !== null && errorText.origin !== undefined
        reason: "visible_error_text"
        severity: "error"
        presentation: "inline"
        screen: errorText.screen
        identity: errorText.origin ? [errorText.text, errorText.origin.accountRevision,
                                      errorText.origin.owner] : [errorText.text]
        relevance: function() {
            if (!errorText.origin || !errorText.origin.isCurrent()) return false
            if (typeof errorText.extraGate !== "function") return true
            return errorText.extraGate() !== false
        }
    }
}
