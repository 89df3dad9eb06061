#pragma once

// The store purchase drafts of gifts: one preference entry per account and
// store flow, holding the digest of what was bought and the idempotency key
// the backend's intent was asked with. The same form on the same account
// finds its key again; any change of the form makes a new one.

#include <QString>
#include <optional>
#include <string>

#include "app/features/gift/gift_api.h"
#include "app/services/account_request_scope.h"

namespace tolvan::app {

namespace gift_drafts {
inline constexpr const char* kApple = "gift_apple_draft_";
inline constexpr const char* kGoogle = "gift_google_draft_";
inline constexpr const char* kGoogleSubscription = "gift_google_sub_draft_";
}  // namespace gift_drafts

// What identifies one purchase: a compact JSON array of the term, the
// trimmed texts, language, design, address and time, then "copy_to_me" and
// "subscription" when they apply.
QString giftPurchaseFingerprint(const GiftForm& form, bool byEmail, bool subscription);

// The flow's prefix and the SHA-256 of the scope's owner, or of
// "opaque-session:" and the expected revision for a session without one.
std::string giftDraftKey(const char* prefix, const services::AccountRequestScope& scope);

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
QString giftSha256(const QString& text);

// The idempotency key a stored draft holds for this digest; none when the
// entry is missing, not a JSON object or made for another purchase.
std::optional<QString> giftDraftKeyFor(const std::optional<QString>& stored, const QString& digest);

}  // namespace tolvan::app
