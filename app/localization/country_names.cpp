/*
 * Translates between country codes and names with constant tables that are scanned from the top.
 * Codes, names and language tags are first brought to a common form by trimmed(), lowered() and
 * primaryLanguage(), because the tables are compared byte for byte. countryNameForCode() goes from
 * code to name, countryCodeForEnglishName() goes back, and localizedCatalogName() prefers the
 * names its caller supplies and uses the built-in ones as a fallback. Nothing here keeps changing
 * state, so the functions can be called in any order.
 */
#include "app/localization/country_names.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tolvan::localization {

namespace {

// Codes are stored in lower case, since look-ups compare them with a lowered key; an upper-case
// entry would never be found.
struct ThreeLanguageRow {
  const char* code;
  const char* english;
  const char* russian;
  const char* chinese;
};

// Walked in this order by the reverse look-up.
constexpr std::array<ThreeLanguageRow, 48> kThreeLanguage{{
    {"al", "Albania", "Албания", "阿尔巴尼亚"},
    {"ae", "UAE", "ОАЭ", "阿联酋"},
    {"am", "Armenia", "Армения", "亚美尼亚"},
    {"at", "Austria", "Австрия", "奥地利"},
    {"au", "Australia", "Австралия", "澳大利亚"},
    {"az", "Azerbaijan", "Азербайджан", "阿塞拜疆"},
    {"be", "Belgium", "Бельгия", "比利时"},
    {"bg", "Bulgaria", "Болгария", "保加利亚"},
    {"br", "Brazil", "Бразилия", "巴西"},
    {"ca", "Canada", "Канада", "加拿大"},
    {"ch", "Switzerland", "Швейцария", "瑞士"},
    {"cn", "China", "Китай", "中国"},
    {"cy", "Cyprus", "Кипр", "塞浦路斯"},
    {"cz", "Czechia", "Чехия", "捷克"},
    {"de", "Germany", "Германия", "德国"},
    {"dk", "Denmark", "Дания", "丹麦"},
    {"ee", "Estonia", "Эстония", "爱沙尼亚"},
    {"es", "Spain", "Испания", "西班牙"},
    {"fi", "Finland", "Финляндия", "芬兰"},
    {"fr", "France", "Франция", "法国"},
    {"gb", "United Kingdom", "Великобритания", "英国"},
    {"ge", "Georgia", "Грузия", "格鲁吉亚"},
    {"gr", "Greece", "Греция", "希腊"},
    {"hk", "Hong Kong", "Гонконг", "香港"},
    {"hu", "Hungary", "Венгрия", "匈牙利"},
    {"ie", "Ireland", "Ирландия", "爱尔兰"},
    {"il", "Israel", "Израиль", "以色列"},
    {"in", "India", "Индия", "印度"},
    {"is", "Iceland", "Исландия", "冰岛"},
    {"it", "Italy", "Италия", "意大利"},
    {"jp", "Japan", "Япония", "日本"},
    {"kz", "Kazakhstan", "Казахстан", "哈萨克斯坦"},
    {"lt", "Lithuania", "Литва", "立陶宛"},
    {"lu", "Luxembourg", "Люксембург", "卢森堡"},
    {"lv", "Latvia", "Латвия", "拉脱维亚"},
    {"md", "Moldova", "Молдова", "摩尔多瓦"},
    {"nl", "Netherlands", "Нидерланды", "荷兰"},
    {"no", "Norway", "Норвегия", "挪威"},
    {"pl", "Poland", "Польша", "波兰"},
    {"pt", "Portugal", "Португалия", "葡萄牙"},
    {"ro", "Romania", "Румыния", "罗马尼亚"},
    {"rs", "Serbia", "Сербия", "塞尔维亚"},
    {"ru", "Russia", "Россия", "俄罗斯"},
    {"se", "Sweden", "Швеция", "瑞典"},
    {"sg", "Singapore", "Сингапур", "新加坡"},
    {"tr", "Türkiye", "Турция", "土耳其"},
    {"ua", "Ukraine", "Украина", "乌克兰"},
    {"us", "United States", "США", "美国"},
}};

// The nine UI languages the first table lacks, in this column order.
constexpr std::array<const char*, 9> kOtherLanguages{"ar", "pt", "es", "de", "fr",
                                                     "tr", "it", "id", "ur"};

// names[i] belongs to kOtherLanguages[i]; reordering one without the other would pair names with
// the wrong language.
struct PerLanguageRow {
  const char* code;
  std::array<const char*, 9> names;  // in kOtherLanguages order
};

// Each code here also has a row in kThreeLanguage, but not the other way round: 14 countries, "br"
// among them, have no row here and fall back to their English name.
constexpr std::array<PerLanguageRow, 34> kPerLanguage{{
    {"al",
     {"ألبانيا", "Albânia", "Albania", "Albanien", "Albanie", "Arnavutluk", "Albania", "Albania",
      "البانیہ"}},
    {"ae",
     {"الإمارات", "Emirados Árabes Unidos", "Emiratos Árabes Unidos", "VAE", "Émirats arabes unis",
      "BAE", "Emirati Arabi Uniti", "Uni Emirat Arab", "متحدہ عرب امارات"}},
    {"at",
     {"النمسا", "Áustria", "Austria", "Österreich", "Autriche", "Avusturya", "Austria", "Austria",
      "آسٹریا"}},
    {"be",
     {"بلجيكا", "Bélgica", "Bélgica", "Belgien", "Belgique", "Belçika", "Belgio", "Belgia",
      "بیلجیم"}},
    {"bg",
     {"بلغاريا", "Bulgária", "Bulgaria", "Bulgarien", "Bulgarie", "Bulgaristan", "Bulgaria",
      "Bulgaria", "بلغاریہ"}},
    {"ca",
     {"كندا", "Canadá", "Canadá", "Kanada", "Canada", "Kanada", "Canada", "Kanada", "کینیڈا"}},
    {"ch",
     {"سويسرا", "Suíça", "Suiza", "Schweiz", "Suisse", "İsviçre", "Svizzera", "Swiss",
      "سوئٹزرلینڈ"}},
    {"cn", {"الصين", "China", "China", "China", "Chine", "Çin", "Cina", "Tiongkok", "چین"}},
    {"cz",
     {"التشيك", "Tchéquia", "Chequia", "Tschechien", "Tchéquie", "Çekya", "Cechia", "Ceko",
      "چیک جمہوریہ"}},
    {"de",
     {"ألمانيا", "Alemanha", "Alemania", "Deutschland", "Allemagne", "Almanya", "Germania",
      "Jerman", "جرمنی"}},
    {"dk",
     {"الدنمارك", "Dinamarca", "Dinamarca", "Dänemark", "Danemark", "Danimarka", "Danimarca",
      "Denmark", "ڈنمارک"}},
    {"es",
     {"إسبانيا", "Espanha", "España", "Spanien", "Espagne", "İspanya", "Spagna", "Spanyol",
      "اسپین"}},
    {"fi",
     {"فنلندا", "Finlândia", "Finlandia", "Finnland", "Finlande", "Finlandiya", "Finlandia",
      "Finlandia", "فن لینڈ"}},
    {"fr",
     {"فرنسا", "França", "Francia", "Frankreich", "France", "Fransa", "Francia", "Prancis",
      "فرانس"}},
    {"gb",
     {"المملكة المتحدة", "Reino Unido", "Reino Unido", "Vereinigtes Königreich", "Royaume-Uni",
      "Birleşik Krallık", "Regno Unito", "Inggris", "برطانیہ"}},
    {"gr",
     {"اليونان", "Grécia", "Grecia", "Griechenland", "Grèce", "Yunanistan", "Grecia", "Yunani",
      "یونان"}},
    {"hk",
     {"هونغ كونغ", "Hong Kong", "Hong Kong", "Hongkong", "Hong Kong", "Hong Kong", "Hong Kong",
      "Hong Kong", "ہانگ کانگ"}},
    {"ie",
     {"أيرلندا", "Irlanda", "Irlanda", "Irland", "Irlande", "İrlanda", "Irlanda", "Irlandia",
      "آئرلینڈ"}},
    {"in", {"الهند", "Índia", "India", "Indien", "Inde", "Hindistan", "India", "India", "بھارت"}},
    {"it",
     {"إيطاليا", "Itália", "Italia", "Italien", "Italie", "İtalya", "Italia", "Italia", "اٹلی"}},
    {"jp",
     {"اليابان", "Japão", "Japón", "Japan", "Japon", "Japonya", "Giappone", "Jepang", "جاپان"}},
    {"lt",
     {"ليتوانيا", "Lituânia", "Lituania", "Litauen", "Lituanie", "Litvanya", "Lituania", "Lituania",
      "لتھوانیا"}},
    {"lv",
     {"لاتفيا", "Letônia", "Letonia", "Lettland", "Lettonie", "Letonya", "Lettonia", "Latvia",
      "لٹویا"}},
    {"nl",
     {"هولندا", "Países Baixos", "Países Bajos", "Niederlande", "Pays-Bas", "Hollanda",
      "Paesi Bassi", "Belanda", "نیدرلینڈز"}},
    {"no",
     {"النرويج", "Noruega", "Noruega", "Norwegen", "Norvège", "Norveç", "Norvegia", "Norwegia",
      "ناروے"}},
    {"pl",
     {"بولندا", "Polônia", "Polonia", "Polen", "Pologne", "Polonya", "Polonia", "Polandia",
      "پولینڈ"}},
    {"pt",
     {"البرتغال", "Portugal", "Portugal", "Portugal", "Portugal", "Portekiz", "Portogallo",
      "Portugal", "پرتگال"}},
    {"ro",
     {"رومانيا", "Romênia", "Rumania", "Rumänien", "Roumanie", "Romanya", "Romania", "Rumania",
      "رومانیہ"}},
    {"ru", {"روسيا", "Rússia", "Rusia", "Russland", "Russie", "Rusya", "Russia", "Rusia", "روس"}},
    {"se",
     {"السويد", "Suécia", "Suecia", "Schweden", "Suède", "İsveç", "Svezia", "Swedia", "سویڈن"}},
    {"sg",
     {"سنغافورة", "Singapura", "Singapur", "Singapur", "Singapour", "Singapur", "Singapore",
      "Singapura", "سنگاپور"}},
    {"tr",
     {"تركيا", "Turquia", "Turquía", "Türkei", "Turquie", "Türkiye", "Turchia", "Turki", "ترکی"}},
    {"ua",
     {"أوكرانيا", "Ucrânia", "Ucrania", "Ukraine", "Ukraine", "Ukrayna", "Ucraina", "Ukraina",
      "یوکرین"}},
    {"us",
     {"الولايات المتحدة", "Estados Unidos", "Estados Unidos", "USA", "États-Unis", "ABD",
      "Stati Uniti", "Amerika Serikat", "امریکہ"}},
}};

// A further English name for a country. The name must be lower-case, because it is compared with
// input that is already lowered.
struct Alias {
  const char* name;
  const char* code;
};

// Consulted after the English column, so it holds spellings missing there: "uae" is found in the
// first table, "united arab emirates" here.
constexpr std::array<Alias, 9> kAliases{{
    {"united arab emirates", "ae"},
    {"united states of america", "us"},
    {"usa", "us"},
    {"uk", "gb"},
    {"great britain", "gb"},
    {"turkey", "tr"},
    {"czech republic", "cz"},
    {"the netherlands", "nl"},
    {"holland", "nl"},
}};

// Tests the six ASCII blanks directly, so neither the C locale nor the bytes of a multi-byte
// character affect the result.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Moves both ends inward over blanks and copies what is left. Text made only of blanks gives an
// empty string, as the second loop stops at begin.
std::string trimmed(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// ASCII case folding only: the English names and codes are ASCII.
std::string lowered(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects a lower-cased code. The result points into the constant table, so it stays valid for the
// whole run; null means an unknown code.
const ThreeLanguageRow* threeLanguageRow(std::string_view code) {
  for (const auto& row : kThreeLanguage) {
    if (code == row.code) return &row;
  }
  return nullptr;
}

// Finds the country's row first, then the language's column: "de" with "fr" takes index 4,
// "Allemagne". Russian, Chinese and English have no column here and give none.
std::optional<std::string> perLanguageName(std::string_view code, std::string_view language) {
  for (const auto& row : kPerLanguage) {
    if (code != row.code) continue;
    for (size_t i = 0; i < kOtherLanguages.size(); ++i) {
      if (language == kOtherLanguages[i]) return std::string(row.names[i]);
    }
    // Each code has one row, so a language without a column ends the search here.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Trims and lowers before cutting, so " PT_br " gives "pt". An empty tag, or one that starts with
// a separator, gives an empty language, which matches no column.
std::string primaryLanguage(std::string_view languageTag) {
  std::string tag = lowered(trimmed(languageTag));
  const size_t cut = tag.find_first_of("-_");
  if (cut != std::string::npos) tag.resize(cut);
  // Done after the cut, so that "cn-Hans" also becomes "zh".
  return tag == "cn" ? "zh" : tag;
}

// Asks the three-language table, then the nine-language one, then settles for English. The code
// "de" gives "Германия" for "ru", "Allemagne" for "fr-CA" and "Germany" for "ja".
std::optional<std::string> countryNameForCode(std::optional<std::string_view> code,
                                              std::string_view languageTag) {
  if (!code) return std::nullopt;
  const std::string key = lowered(trimmed(*code));
  // Counts bytes after trimming and does not check for letters; two other characters simply match
  // no row.
  if (key.size() != 2) return std::nullopt;
  const std::string language = primaryLanguage(languageTag);
  const ThreeLanguageRow* row = threeLanguageRow(key);
  if (row != nullptr) {
    if (language == "ru") return row->russian;
    if (language == "zh") return row->chinese;
    if (language == "en") return row->english;
  }
  if (auto name = perLanguageName(key, language)) return name;
  // Reached when the language has no column or the country no per-language row: "ee" with "de"
  // gives "Estonia".
  if (row != nullptr) return row->english;
  return std::nullopt;
}

// Compares whole names, ignoring ASCII case and outer blanks. " USA " matches nothing in the
// English column and then gets "us" from the aliases.
std::optional<std::string> countryCodeForEnglishName(std::string_view englishName) {
  const std::string name = lowered(trimmed(englishName));
  if (name.empty()) return std::nullopt;
  for (const auto& row : kThreeLanguage) {
    // The table keeps display capitals, so each entry is lowered for the comparison; the aliases
    // below need no such step.
    if (lowered(row.english) == name) return row.code;
  }
  for (const auto& alias : kAliases) {
    if (name == alias.name) return alias.code;
  }
  return std::nullopt;
}

// Each preference is a separate pass, so a better match wins wherever it stands. Given ("en",
// "Germany") and ("de", "Deutschland"), "de-AT" gives "Deutschland", "fr" with country code "de"
// gives the built-in "Allemagne", and "fr" without a code gives "Germany".
std::optional<std::string> localizedCatalogName(const std::vector<CatalogName>& names,
                                                std::string_view languageTag,
                                                std::optional<std::string_view> countryCode) {
  const std::string language = primaryLanguage(languageTag);
  std::vector<std::pair<std::string, std::string>> kept;  // (primary language, trimmed name)
  // Blank names are dropped first, so an empty entry for the wanted language does not block the
  // fallbacks. Keys are reduced like the request, so a "pt-BR" name serves "pt-PT". The order is
  // kept because the last fallback takes the front entry.
  for (const auto& [key, name] : names) {
    std::string value = trimmed(name);
    if (!value.empty()) kept.emplace_back(primaryLanguage(key), std::move(value));
  }
  // If several keys reduce to the same language, the earliest one wins.
  for (const auto& [key, name] : kept) {
    if (key == language) return name;
  }
  if (countryCode) {
    // Only the nine-language table is asked: for Russian, Chinese or English it finds nothing, and
    // the catalogue's English name is next.
    if (auto builtIn = perLanguageName(lowered(*countryCode), language)) return builtIn;
  }
  for (const auto& [key, name] : kept) {
    if (key == "en") return name;
  }
  // The list is empty when no names came in or all were blank; the answer is then none.
  if (!kept.empty()) return kept.front().second;
  return std::nullopt;
}

}  // namespace tolvan::localization
