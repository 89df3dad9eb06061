/*
 * Turns the JSON list of free locations into records with uniform display labels, and chooses the
 * exit a route starts with. Entries are validated one by one; labelling then works on the
 * surviving list as a whole, because the language can depend on all labels and a number is added
 * only where several entries share a country and city. The first pass therefore settles names and
 * counts, and the second writes the labels. City and country names come from two constant tables,
 * and no state is kept between calls.
 */
#include "app/models/free_vpn_location.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "app/models/free_vpn_capabilities.h"

namespace tolvan::models {

namespace {

struct CityRow {
  const char* code;
  const char* country;
  const char* english;
  const char* russian;
};

// Several codes may name one city: "nyc", "ewr" and "jfk" all give New York, so servers under
// these codes are numbered as one group. Codes must be in small letters, since the lookup compares
// them with a lowered code.
constexpr CityRow kCities[] = {
    {"ams", "NL", "Amsterdam", "Амстердам"},
    {"ein", "NL", "Eindhoven", "Эйндховен"},
    {"rtm", "NL", "Rotterdam", "Роттердам"},
    {"atl", "US", "Atlanta", "Атланта"},
    {"chi", "US", "Chicago", "Чикаго"},
    {"ord", "US", "Chicago", "Чикаго"},
    {"dal", "US", "Dallas", "Даллас"},
    {"dfw", "US", "Dallas", "Даллас"},
    {"nyc", "US", "New York", "Нью-Йорк"},
    {"ewr", "US", "New York", "Нью-Йорк"},
    {"jfk", "US", "New York", "Нью-Йорк"},
    {"lax", "US", "Los Angeles", "Лос-Анджелес"},
    {"sjc", "US", "San Jose", "Сан-Хосе"},
    {"sfo", "US", "San Francisco", "Сан-Франциско"},
    {"sea", "US", "Seattle", "Сиэтл"},
    {"mia", "US", "Miami", "Майами"},
    {"ash", "US", "Ashburn", "Эшберн"},
    {"iad", "US", "Ashburn", "Эшберн"},
    {"ovb", "RU", "Novosibirsk", "Новосибирск"},
    {"mow", "RU", "Moscow", "Москва"},
    {"msk", "RU", "Moscow", "Москва"},
    {"led", "RU", "Saint Petersburg", "Санкт-Петербург"},
    {"spb", "RU", "Saint Petersburg", "Санкт-Петербург"},
    {"ekb", "RU", "Yekaterinburg", "Екатеринбург"},
    {"kzn", "RU", "Kazan", "Казань"},
    {"fra", "DE", "Frankfurt", "Франкфурт"},
    {"ber", "DE", "Berlin", "Берлин"},
    {"muc", "DE", "Munich", "Мюнхен"},
    {"hel", "FI", "Helsinki", "Хельсинки"},
    {"sto", "SE", "Stockholm", "Стокгольм"},
    {"arn", "SE", "Stockholm", "Стокгольм"},
    {"rix", "LV", "Riga", "Рига"},
    {"waw", "PL", "Warsaw", "Варшава"},
    {"vie", "AT", "Vienna", "Вена"},
    {"zrh", "CH", "Zurich", "Цюрих"},
    {"hkg", "HK", "Hong Kong", "Гонконг"},
    {"lon", "GB", "London", "Лондон"},
    {"lhr", "GB", "London", "Лондон"},
    {"par", "FR", "Paris", "Париж"},
    {"cdg", "FR", "Paris", "Париж"},
    {"sin", "SG", "Singapore", "Сингапур"},
    {"sgp", "SG", "Singapore", "Сингапур"},
    {"tok", "JP", "Tokyo", "Токио"},
    {"tyo", "JP", "Tokyo", "Токио"},
    {"ist", "TR", "Istanbul", "Стамбул"},
    {"ala", "KZ", "Almaty", "Алматы"},
    {"tbs", "GE", "Tbilisi", "Тбилиси"},
    {"evn", "AM", "Yerevan", "Ереван"},
};

struct CountryRow {
  const char* code;
  const char* english;
  const char* russian;
};

// Codes are compared exactly, in capitals. Every country of the city table has a row here; a city
// added for another country needs one too, or its label shows the bare code.
constexpr CountryRow kCountries[] = {
    {"NL", "Netherlands", "Нидерланды"},
    {"US", "United States", "США"},
    {"RU", "Russia", "Россия"},
    {"DE", "Germany", "Германия"},
    {"FI", "Finland", "Финляндия"},
    {"HK", "Hong Kong", "Гонконг"},
    {"GB", "United Kingdom", "Великобритания"},
    {"FR", "France", "Франция"},
    {"SG", "Singapore", "Сингапур"},
    {"JP", "Japan", "Япония"},
    {"PL", "Poland", "Польша"},
    {"AT", "Austria", "Австрия"},
    {"CH", "Switzerland", "Швейцария"},
    {"ES", "Spain", "Испания"},
    {"IT", "Italy", "Италия"},
    {"SE", "Sweden", "Швеция"},
    {"NO", "Norway", "Норвегия"},
    {"DK", "Denmark", "Дания"},
    {"CZ", "Czechia", "Чехия"},
    {"HU", "Hungary", "Венгрия"},
    {"RO", "Romania", "Румыния"},
    {"BG", "Bulgaria", "Болгария"},
    {"RS", "Serbia", "Сербия"},
    {"TR", "Turkey", "Турция"},
    {"IL", "Israel", "Израиль"},
    {"AE", "UAE", "ОАЭ"},
    {"CA", "Canada", "Канада"},
    {"BR", "Brazil", "Бразилия"},
    {"KR", "South Korea", "Южная Корея"},
    {"IN", "India", "Индия"},
    {"AU", "Australia", "Австралия"},
    {"KZ", "Kazakhstan", "Казахстан"},
    {"AM", "Armenia", "Армения"},
    {"GE", "Georgia", "Грузия"},
    {"AZ", "Azerbaijan", "Азербайджан"},
    {"UZ", "Uzbekistan", "Узбекистан"},
    {"BY", "Belarus", "Беларусь"},
    {"UA", "Ukraine", "Украина"},
    {"LV", "Latvia", "Латвия"},
    {"LT", "Lithuania", "Литва"},
    {"EE", "Estonia", "Эстония"},
    {"IE", "Ireland", "Ирландия"},
    {"BE", "Belgium", "Бельгия"},
    {"PT", "Portugal", "Португалия"},
    {"GR", "Greece", "Греция"},
    {"CY", "Cyprus", "Кипр"},
    {"MD", "Moldova", "Молдова"},
    {"SK", "Slovakia", "Словакия"},
};

const CityRow* cityOf(const std::string& lowerCode) {
  for (const auto& row : kCities)
    if (lowerCode == row.code) return &row;
  return nullptr;
}

std::string countryName(const std::string& code, bool russian) {
  for (const auto& row : kCountries)
    if (code == row.code) return russian ? row.russian : row.english;
  return code;
}

// Cyrillic capital and small letters (А-я) and Ё, ё, as UTF-8.
bool hasCyrillic(const std::string& text) {
  // Writing the bound as i + 1 keeps an empty text from wrapping below zero. Stepping by single
  // bytes is enough, because 0xD0 and 0xD1 are lead bytes in UTF-8 and cannot occur inside another
  // character.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    if ((a == 0xD0 && ((b >= 0x90 && b <= 0xBF) || b == 0x81)) ||
        (a == 0xD1 && ((b >= 0x80 && b <= 0x8F) || b == 0x91)))
      return true;
  }
  return false;
}

// Three ASCII letters followed only by digits, "-" and "_".
std::optional<std::string> cityCodeOf(const std::string& label) {
  if (label.size() < 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i)
    if (!std::isalpha(static_cast<unsigned char>(label[i]))) return std::nullopt;
  // Any further letter rejects the label, so "ams-01" gives "ams" while "Amsterdam" gives none and
  // is not mistaken for a code.
  for (size_t i = 3; i < label.size(); ++i) {
    const char c = label[i];
    if (!(c == '-' || c == '_' || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return json::toLower(label.substr(0, 3));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One trailing run of blanks, "_" or "-" followed by digits.
std::string withoutTrailingNumber(const std::string& text) {
  // Scans backwards, first over the digits and then over the separators before them. "Frankfurt_2"
  // loses "_2" and "Zone - 12" becomes "Zone", but "Frankfurt2" stays whole because no separator
  // marks the digits as a server number.
  size_t end = text.size();
  size_t digits = end;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  if (digits == end) return text;
  size_t sep = digits;
  while (sep > 0 && (isSpace(text[sep - 1]) || text[sep - 1] == '_' || text[sep - 1] == '-')) --sep;
  if (sep == digits) return text;
  return json::trim(text.substr(0, sep));
}

// Gives at least one part, even for an empty text, so the caller may take front() unchecked.
// "Germany · Frankfurt_2" gives "Germany" and "Frankfurt_2".
std::vector<std::string> splitOnMiddleDot(const std::string& text) {
  static const std::string dot = "\u00B7";
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(dot, from);
    parts.push_back(
        json::trim(text.substr(from, at == std::string::npos ? std::string::npos : at - from)));
    if (at == std::string::npos) break;
    // The dot takes two bytes in UTF-8, so the step is its byte length, not 1.
    from = at + dot.size();
  }
  return parts;
}

}  // namespace

std::optional<FreeVpnLocation> FreeVpnLocation::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* id = json::field(value, "city_id");
  const Json* label = json::field(value, "label");
  if (id == nullptr || !id->is_number_integer() || id->get<long long>() <= 0) return std::nullopt;
  if (label == nullptr || !label->is_string()) return std::nullopt;
  FreeVpnLocation l;
  l.cityId = id->get<long long>();
  l.label = label->get<std::string>();
  // A missing or unfit country code does not reject the entry; it leaves the code empty, and
  // labelling may fill it from the city table.
  if (const auto code = json::strictText(value, "country_code"); code && isCountryCode(*code))
    l.countryCode = *code;
  l.available = json::isTrue(value, "available");
  return l;
}

std::vector<FreeVpnLocation> FreeVpnLocation::listFromJson(
    const Json& value, const std::optional<std::string>& langCode) {
  std::vector<FreeVpnLocation> out;
  if (!value.is_array()) return out;
  // Invalid entries are dropped before labelling, so they neither influence the language nor use
  // up a number.
  for (const Json& entry : value)
    if (auto l = fromJson(entry)) out.push_back(std::move(*l));
  return formatLocations(std::move(out), langCode);
}

// Keeps the order and number of entries; only labels and country codes change. Labels it has
// numbered itself can be passed through again: the old number is stripped and counted anew.
std::vector<FreeVpnLocation> FreeVpnLocation::formatLocations(
    std::vector<FreeVpnLocation> locations, const std::optional<std::string>& langCode) {
  if (locations.empty()) return locations;
  bool russian = false;
  if (langCode) {
    // A prefix test, so "ru", "RU" and "ru-RU" all select Russian. Any other given language
    // selects English, even if the labels are Cyrillic.
    russian = json::toLower(*langCode).rfind("ru", 0) == 0;
  } else {
    // One Cyrillic label is enough to switch the whole list, which keeps a single list from mixing
    // languages in its table names.
    russian = std::any_of(locations.begin(), locations.end(),
                          [](const FreeVpnLocation& l) { return hasCyrillic(l.label); });
  }
  struct Record {
    std::string baseCity, cc, country, key;
    bool formatted = false;
  };
  // Runs parallel to `locations`: one record is pushed per entry, formatted or not, so the second
  // pass can pair them by index.
  std::vector<Record> records;
  std::map<std::string, int> counts;
  for (const auto& l : locations) {
    Record r;
    const std::string label = json::trim(l.label);
    const std::string code = json::toUpper(json::trim(l.countryCode));
    const auto cityCode = cityCodeOf(label);
    const CityRow* row = cityCode ? cityOf(*cityCode) : nullptr;
    if (row != nullptr) {
      // The server's country wins over the table's, and the country name follows the winner, so
      // label and code stay in agreement.
      r.cc = !code.empty() ? code : row->country;
      r.baseCity = russian ? row->russian : row->english;
      r.country = countryName(r.cc, russian);
      // A label that is neither a known code nor split by a dot stays unformatted: the second pass
      // skips it, leaving its text and country code as received.
      r.formatted = true;
    } else if (label.find("\u00B7") == std::string::npos) {
      r.baseCity = label;
      r.cc = code;
    } else {
      const auto parts = splitOnMiddleDot(label);
      r.country = parts.front();
      std::string rest;
      // Only the first part is the country; later parts are joined again, so "A · B · C_2" gives
      // country "A" and city "B · C".
      for (size_t i = 1; i < parts.size(); ++i) rest += (i > 1 ? " · " : "") + parts[i];
      r.baseCity = withoutTrailingNumber(rest);
      r.cc = code;
      r.formatted = true;
    }
    if (r.formatted) {
      // Both label styles meet in this key: in English, "fra-1" and "Germany · Frankfurt_2" both
      // give "germany|frankfurt" and become Frankfurt 1 and Frankfurt 2. The country is part of it
      // so that equal city names in different countries are not numbered together.
      r.key = json::toLower(r.country) + "|" + json::toLower(r.baseCity);
      ++counts[r.key];
    }
    records.push_back(std::move(r));
  }
  std::map<std::string, int> running;
  for (size_t i = 0; i < locations.size(); ++i) {
    const Record& r = records[i];
    if (!r.formatted) continue;
    std::string label = r.baseCity;
    // Numbers follow list order, not the server's own: "ams-03" and "ams-07" become Amsterdam 1
    // and Amsterdam 2, while a lone "ams-03" stays plain Amsterdam. This needs the complete
    // counts, or the first of a pair would get no number.
    if (counts[r.key] > 1) label += " " + std::to_string(++running[r.key]);
    if (!r.country.empty()) label = r.country + " · " + label;
    locations[i].label = label;
    if (!r.cc.empty()) locations[i].countryCode = r.cc;
  }
  return locations;
}

FreeVpnLocation pickDefaultFreeExit(const FreeVpnCapabilities* capabilities, long long entryCityId,
                                    const std::vector<FreeVpnLocation>& exits) {
  // Stays empty without capabilities or without a recommendation for this kind of route, and the
  // country order then decides.
  std::optional<long long> preferred;
  if (capabilities != nullptr)
    preferred = entryCityId != 0 ? capabilities->recommendedExitCityId
                                 : capabilities->recommendedSingleCityId;
  if (preferred) {
    for (const auto& e : exits)
      if (e.cityId == *preferred) return e;
  }
  // Countries form the outer loop, so an earlier country wins even when an exit of a later one
  // stands first in the list.
  for (const char* code : kDefaultFreeExitOrder) {
    for (const auto& e : exits)
      if (e.countryCode == code) return e;
  }
  return exits.front();
}

}  // namespace tolvan::models
