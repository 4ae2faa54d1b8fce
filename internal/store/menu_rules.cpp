/*
 * Turns menu records into the words and yes/no answers shown or enforced elsewhere: allergen
 * lines, order status and weekly hours. Free text is folded, cut into pieces and matched against
 * folded names and codes, then aliases; the result is a set of positions in the allergen list,
 * which is why codes come back in list order. Schedules hold their days as a bit mask with Sunday
 * as bit 0 and are read on the local clock of the given zone. The fixed lists are built on first
 * use and only read afterwards.
 */
#include "store/menu_rules.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <string>
#include <unordered_map>

#include "netutil/text.h"

namespace corvanel::store {
namespace {

// Strips plain spaces only. AllergenLine needs it to drop the separator when one or both of its
// halves are empty.
std::string Trim(std::string s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Skips codes outside the list just as ContainsLine does, so MayContainLine leaves out its heading
// only when a contains sentence really precedes it.
bool HasContains(const MenuItem& item) {
  for (const auto& a : item.Allergens) {
    if (a.Level == AllergenContains && AllergenName(a.Code)) return true;
  }
  return false;
}

// Index of a code in the allergen list, or nothing.
std::optional<std::size_t> AllergenIndex(std::string_view code);

// Expects a lower-cased rune: U+00C9 (É) would come back unchanged, while U+00E9 becomes e.
// Separators become a space here and FoldLabel collapses the runs.
char32_t FoldRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'-':
    case U'_':
    case 0x00A0:
      return U' ';
    case 0x00E7:
      return U'c';
    default:
      break;
  }
  if (r >= 0x00E0 && r <= 0x00E4) return U'a';
  if (r >= 0x00E8 && r <= 0x00EB) return U'e';
  if (r >= 0x00EC && r <= 0x00EF) return U'i';
  if (r >= 0x00F2 && r <= 0x00F6) return U'o';
  if (r >= 0x00F9 && r <= 0x00FC) return U'u';
  return r;
}

// Folded name and folded code of each allergen, in list order.
struct FoldedAllergen {
  std::string name;
  std::string code;
};

// Keeps one entry per allergen at the same index as in Allergens(), since MatchAllergen returns a
// position found here as a position in that list.
const std::vector<FoldedAllergen>& FoldedAllergens() {
  static const std::vector<FoldedAllergen> list = [] {
    std::vector<FoldedAllergen> out;
    for (const auto& a : Allergens()) out.push_back({FoldLabel(a.Name), FoldLabel(a.Code)});
    return out;
  }();
  return list;
}

// Further folded words people type for the allergens of the list.
const std::unordered_map<std::string, std::string_view>& AllergenAliases() {
  // Keys must be written as FoldLabel leaves them, without the accents it folds and with spaces
  // for hyphens, or no piece will match them. Values must be exact codes of the list, because
  // AllergenIndex looks them up unfolded.
  static const std::unordered_map<std::string, std::string_view> aliases = {
      {"ovo", "eggs"},
      {"peixe", "fish"},
      {"crustaceo", "crustaceans"},
      {"leites", "milk"},
      {"amendoins", "peanuts"},
      {"amendoas", "almonds"},
      {"avelas", "hazelnuts"},
      {"aveias", "oats"},
      {"caju", "cashews"},
      {"castanha do brasil", "brazil_nuts"},
      {"macadamias", "macadamia"},
      {"noz", "walnuts"},
      {"pecas", "pecans"},
      {"noz peca", "pecans"},
      {"pistaches", "pistachios"},
      {"pinole", "pine_nuts"},
      {"pinolis", "pine_nuts"},
      {"castanha", "chestnuts"},
      {"latex", "latex"},
  };
  return aliases;
}

// The list index of the allergen a folded piece names, or nothing.
std::optional<std::size_t> MatchAllergen(const std::string& piece) {
  // Names and codes are tried before aliases, so an alias cannot take over a word the list already
  // uses.
  const auto& folded = FoldedAllergens();
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (folded[i].name == piece || folded[i].code == piece) return i;
  }
  auto alias = AllergenAliases().find(piece);
  if (alias != AllergenAliases().end()) return AllergenIndex(alias->second);
  return std::nullopt;
}

// Compares codes exactly, with no folding: "Milk" finds nothing here.
std::optional<std::size_t> AllergenIndex(std::string_view code) {
  const auto& list = Allergens();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].Code == code) return i;
  }
  return std::nullopt;
}

// Keeps unset and zero apart: none gives an empty text, 0 gives "0".
std::string OptionalInput(const std::optional<int>& v) { return v ? std::to_string(*v) : ""; }

}  // namespace

std::string FoldLabel(std::string_view text) {
  text = netutil::TrimSpace(text);
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);

  std::string out;
  out.reserve(lower.size());
  bool pendingSpace = false;
  std::string_view rest = lower;
  while (!rest.empty()) {
    std::size_t size = 0;
    char32_t r = netutil::DecodeRune(rest, size);
    rest.remove_prefix(size);
    // Drops a combining accent, so e followed by U+0301 folds to the same e as the single letter
    // é.
    if (r >= 0x0300 && r <= 0x036F) continue;
    r = FoldRune(r);
    // A space is only remembered and gets written before the next kept letter. Leading and
    // trailing spaces thus vanish, and "a  -  b" gives "a b".
    if (r == U' ') {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    netutil::AppendRune(out, r);
  }
  return out;
}

ParsedAllergens ParseAllergenNames(std::string_view text) {
  // One flag per allergen. If the list grows past 21 entries this size must grow too, or at()
  // below throws for the new ones.
  std::array<bool, 21> found{};
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\n\r,/;|", start);
    // For the last field, end becomes the text's size and start one more than that, which ends the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(start, end - start);
    start = end + 1;
    if (field.empty()) continue;

    // The added spaces let " e " also match at either end of a field. Folding comes before the
    // cut, so "Ovos E Trigo" becomes " ovos e trigo " and yields "ovos" and "trigo".
    std::string padded = " " + FoldLabel(field) + " ";
    std::size_t from = 0;
    while (from <= padded.size()) {
      std::size_t cut = padded.find(" e ", from);
      if (cut == std::string::npos) cut = padded.size();
      std::string piece(netutil::TrimSpace(std::string_view(padded).substr(from, cut - from)));
      from = cut + 3;
      if (piece.empty()) continue;
      auto index = MatchAllergen(piece);
      // One unknown piece discards the codes found so far, so a caller gets either a full result
      // or the word to report.
      if (!index) return {{}, piece};
      found.at(*index) = true;
    }
  }
  ParsedAllergens out;
  // Reading the flags in order removes repeats and sorts: "Leite, ovos e trigo" gives wheat, eggs,
  // milk.
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) out.Codes.push_back(Allergens()[i].Code);
  }
  return out;
}

std::optional<std::vector<MenuAllergen>> NormalizeAllergens(const std::vector<MenuAllergen>& entries) {
  // One level per allergen of the list, empty while no entry has named it. Repeats meet in the
  // same slot.
  std::vector<std::string> levels(Allergens().size());
  for (const auto& e : entries) {
    auto index = AllergenIndex(e.Code);
    if (!index || (e.Level != AllergenContains && e.Level != AllergenMayContain)) return std::nullopt;
    // Once a slot holds "contains" it stays; a "may_contain" can still be raised by a later entry.
    if (levels[*index] != AllergenContains) levels[*index] = e.Level;
  }
  std::vector<MenuAllergen> out;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (!levels[i].empty()) out.push_back({Allergens()[i].Code, levels[i]});
  }
  return out;
}

timezone::Zone ScheduleLocation(std::string_view name) {
  if (auto zone = timezone::Zone::Load(name)) return *zone;
  if (auto zone = timezone::Zone::Load("America/Sao_Paulo")) return *zone;
  // Reached only when neither zone loads; -10800 seconds is the three hours.
  return timezone::Zone::Fixed("-03", -10800);
}

// Positions matter as much as contents: matching and normalizing exchange indexes into this list,
// and sentences name allergens in its order.
const std::vector<Allergen>& Allergens() {
  static const std::vector<Allergen> list = {
      {"wheat", "trigo"},          {"rye", "centeio"},
      {"barley", "cevada"},        {"oats", "aveia"},
      {"crustaceans", "crustáceos"}, {"eggs", "ovos"},
      {"fish", "peixes"},          {"peanuts", "amendoim"},
      {"soy", "soja"},             {"milk", "leite"},
      {"almonds", "amêndoa"},      {"hazelnuts", "avelã"},
      {"cashews", "castanha-de-caju"}, {"brazil_nuts", "castanha-do-pará"},
      {"macadamia", "macadâmia"},  {"walnuts", "nozes"},
      {"pecans", "pecã"},          {"pistachios", "pistache"},
      {"pine_nuts", "pinoli"},     {"chestnuts", "castanhas"},
      {"latex", "látex natural"},
  };
  return list;
}

// The returned view points into the static list, so it outlives the call.
std::optional<std::string_view> AllergenName(std::string_view code) {
  for (const auto& a : Allergens()) {
    if (a.Code == code) return std::string_view(a.Name);
  }
  return std::nullopt;
}

std::string JoinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string out = names[0];
  for (std::size_t i = 1; i < names.size(); ++i) {
    out += (i + 1 == names.size()) ? " e " : ", ";
    out += names[i];
  }
  return out;
}

std::optional<int> ScheduleMinutes(std::string_view t) {
  // The length is tested first, which keeps t[2] and the digit positions below within the text.
  if (t.size() != 5 || t[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  // "11:30" gives 690. "24:00" was refused above, so a window ending at midnight has to close at
  // "00:00".
  return h * 60 + m;
}

// The index is the weekday's bit number in MenuSchedule's Days.
const std::vector<std::string>& WeekdayNames() {
  static const std::vector<std::string> names = {"domingo", "segunda", "terça", "quarta", "quinta", "sexta", "sábado"};
  return names;
}

std::vector<std::string> MenuItem::AllergenNames(std::string_view level) const {
  std::vector<std::string> out;
  // Walking the fixed list outside and the item's entries inside gives list order, leaves out
  // unknown codes and, with the break, names a repeated entry once. The store:: is needed because
  // the member Allergens hides the function here.
  for (const auto& entry : store::Allergens()) {
    for (const auto& a : Allergens) {
      if (a.Code == entry.Code && a.Level == level) {
        out.push_back(entry.Name);
        break;
      }
    }
  }
  return out;
}

// Follows the item's own order and keeps repeats, unlike AllergenNames.
std::string MenuItem::AllergenCodes(std::string_view level) const {
  std::string out;
  for (const auto& a : Allergens) {
    if (a.Level != level || !AllergenName(a.Code)) continue;
    if (!out.empty()) out += ' ';
    out += a.Code;
  }
  return out;
}

// The first entry with the code decides, and a code outside the list is answered too.
std::string MenuItem::AllergenLevel(std::string_view code) const {
  for (const auto& a : Allergens) {
    if (a.Code == code) return a.Level;
  }
  return "";
}

std::string MenuItem::ContainsLine() const {
  auto names = AllergenNames(AllergenContains);
  if (names.empty()) return "";
  return "Alérgicos: contém " + JoinNames(names) + ".";
}

// Starts with the "Alérgicos:" heading only when no contains sentence carries it already.
std::string MenuItem::MayContainLine() const {
  auto names = AllergenNames(AllergenMayContain);
  if (names.empty()) return "";
  return (HasContains(*this) ? "Pode conter " : "Alérgicos: pode conter ") + JoinNames(names) + ".";
}

std::string MenuItem::AllergenLine() const { return Trim(ContainsLine() + " " + MayContainLine()); }

// An item without a count does not run out; a count of 0 or below does.
bool MenuItem::SoldOut() const { return StockQty && *StockQty <= 0; }

// Reads the OutOfHours flag as it stands; no clock or schedule is consulted here.
bool MenuItem::Orderable() const { return Available && !OutOfHours && !SoldOut(); }

std::string MenuItem::KcalInput() const { return OptionalInput(Kcal); }
std::string MenuItem::PrepInput() const { return OptionalInput(PrepMinutes); }
std::string MenuItem::StockInput() const { return OptionalInput(StockQty); }

// The first reason that applies wins, so an unavailable item with no stock reads "Indisponível".
// The text is empty exactly when Orderable is true.
std::string MenuItem::StatusLabel() const {
  if (!Available) return "Indisponível";
  if (SoldOut()) return "Esgotado";
  if (OutOfHours) return "Fora do horário";
  return "";
}

std::string MenuItem::NutritionLine() const {
  std::string out;
  // Tests presence, not value, so a declared 0 still shows as "0 kcal".
  if (Kcal) out = std::to_string(*Kcal) + " kcal";
  if (!Serving.empty()) {
    if (!out.empty()) out += " · ";
    out += "Porção: " + Serving;
  }
  return out;
}

std::string MenuItem::PrepLine() const {
  if (!PrepMinutes) return "";
  return "Preparo: cerca de " + std::to_string(*PrepMinutes) + " min";
}

// Days needs at least one of its seven bits, hence 1 to 127. Times are both empty, meaning the
// whole day, or both readable and different; a single empty one fails because ScheduleMinutes
// refuses it. Opening later than closing is allowed and means overnight.
bool MenuSchedule::Valid() const {
  if (Days < 1 || Days > 127) return false;
  if (Opens.empty() && Closes.empty()) return true;
  auto opens = ScheduleMinutes(Opens), closes = ScheduleMinutes(Closes);
  return opens && closes && *opens != *closes;
}

// All seven days without times restrict nothing, so they become none. Other schedules pass through
// unchecked; Valid is a separate step.
std::optional<MenuSchedule> MenuSchedule::Normalized(const std::optional<MenuSchedule>& s) {
  if (!s || (s->Days == 127 && s->Opens.empty() && s->Closes.empty())) return std::nullopt;
  return s;
}

// The range test comes before the shift, which would be undefined for a negative weekday.
bool MenuSchedule::HasDay(int weekday) const { return weekday >= 0 && weekday <= 6 && ((Days >> weekday) & 1); }

bool MenuSchedule::Contains(std::chrono::system_clock::time_point t, const timezone::Zone* zone) const {
  timezone::LocalTime local = zone ? zone->ToLocal(t) : timezone::Zone::UTC().ToLocal(t);
  int w = local.Weekday;
  // Seconds are dropped, so the closing minute counts in full: 15:00:59 is still inside a window
  // that closes at 15:00.
  int m = local.Hour * 60 + local.Minute;
  auto opens = ScheduleMinutes(Opens), closes = ScheduleMinutes(Closes);
  // Without two usable, different times the day mask alone decides.
  if (!opens || !closes || *opens == *closes) return HasDay(w);
  if (*opens < *closes) return HasDay(w) && *opens <= m && m <= *closes;
  // An overnight window belongs to the day it opens. With Friday 18:00 to 02:00, Saturday 01:30 is
  // minute 90, below 120, and (6 + 6) % 7 = 5 finds Friday in the mask. Adding 6 instead of
  // subtracting 1 keeps Sunday from going negative.
  return (HasDay(w) && m >= *opens) || (HasDay((w + 6) % 7) && m <= *closes);
}

std::string MenuSchedule::DaysLabel() const {
  const auto& names = WeekdayNames();
  auto on = [&](int d) { return (Days >> d) & 1; };
  // Must come first: a full week has no day whose previous day is off, so the loop would count no
  // start.
  if ((Days & 127) == 127) return "todos os dias";
  int count = 0, starts = 0, start = 0;
  for (int d = 0; d < 7; ++d) {
    if (!on(d)) continue;
    ++count;
    // A run starts where the previous day is off, with Saturday preceding Sunday, so a weekend
    // crossing the week's end counts as one run.
    if (!on((d + 6) % 7)) {
      ++starts;
      start = d;
    }
  }
  // For Friday to Sunday, start is 5 and count 3, so the last day is (5 + 3 - 1) % 7 = 0,
  // "domingo".
  if (count >= 3 && starts == 1) return "de " + names[start] + " a " + names[(start + count - 1) % 7];
  std::vector<std::string> listed;
  // Counts from Monday and reaches Sunday last through 7 % 7 = 0, giving "sábado e domingo".
  for (int i = 1; i <= 7; ++i) {
    if (on(i % 7)) listed.push_back(names[i % 7]);
  }
  return "em: " + JoinNames(listed);
}

std::string MenuSchedule::Label() const {
  std::string label = "Disponível " + DaysLabel();
  auto opens = ScheduleMinutes(Opens), closes = ScheduleMinutes(Closes);
  // Shows times under the same condition Contains uses them, so the label does not promise hours
  // that are ignored.
  if (opens && closes && *opens != *closes) label += ", das " + Opens + " às " + Closes;
  return label;
}

bool MenuCategory::AvailableAt(std::chrono::system_clock::time_point t, const timezone::Zone* zone) const {
  return !Schedule || Schedule->Contains(t, zone);
}

// Without a schedule even a number outside 0 to 6 is on; with one, HasDay refuses it.
bool MenuCategory::DayOn(int weekday) const { return !Schedule || Schedule->HasDay(weekday); }

std::string MenuCategory::ScheduleOpens() const { return Schedule ? Schedule->Opens : ""; }

std::string MenuCategory::ScheduleCloses() const { return Schedule ? Schedule->Closes : ""; }

std::string MenuCategory::ScheduleLabel() const { return Schedule ? Schedule->Label() : ""; }

}  // namespace corvanel::store
