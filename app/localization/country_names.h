// Country names in the UI languages, from two built-in tables, and the pick of
// the best name from a backend catalogue's (language, name) pairs.

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::localization {

// One (language key, name) pair of a backend catalogue.
using CatalogName = std::pair<std::string, std::string>;

// The language part of a tag ("pt-BR" → "pt"), lower-cased; "cn" counts as "zh".
std::string primaryLanguage(std::string_view languageTag);

// The country's name in the UI language of `languageTag`, or none when the
// code is not two letters or neither table knows it.
std::optional<std::string> countryNameForCode(std::optional<std::string_view> code,
                                              std::string_view languageTag);

// The code of a country given its English name (or a common alias).
std::optional<std::string> countryCodeForEnglishName(std::string_view englishName);

// The best name for `languageTag` among `names`: the language's own name, else
// the built-in name for `countryCode`, else English, else the first one.
std::optional<std::string> localizedCatalogName(
    const std::vector<CatalogName>& names, std::string_view languageTag,
    std::optional<std::string_view> countryCode = std::nullopt);

}  // namespace tolvan::localization
