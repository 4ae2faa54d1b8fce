#include "store/menu_rules.h"

namespace corvanel::store {
namespace {

std::string Trim(std::string s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

bool HasContains(const MenuItem& item) {
  for (const auto& a : item.Allergens) {
    if (a.Level == AllergenContains && AllergenName(a.Code)) return true;
  }
  return false;
}

}  // namespace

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
  if (t.size() != 5 || t[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

const std::vector<std::string>& WeekdayNames() {
  static const std::vector<std::string> names = {"domingo", "segunda", "terça", "quarta", "quinta", "sexta", "sábado"};
  return names;
}

std::vector<std::string> MenuItem::AllergenNames(std::string_view level) const {
  std::vector<std::string> out;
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

std::string MenuItem::ContainsLine() const {
  auto names = AllergenNames(AllergenContains);
  if (names.empty()) return "";
  return "Alérgicos: contém " + JoinNames(names) + ".";
}

std::string MenuItem::MayContainLine() const {
  auto names = AllergenNames(AllergenMayContain);
  if (names.empty()) return "";
  return (HasContains(*this) ? "Pode conter " : "Alérgicos: pode conter ") + JoinNames(names) + ".";
}

std::string MenuItem::AllergenLine() const { return Trim(ContainsLine() + " " + MayContainLine()); }

bool MenuItem::SoldOut() const { return StockQty && *StockQty <= 0; }

std::string MenuItem::StatusLabel() const {
  if (!Available) return "Indisponível";
  if (SoldOut()) return "Esgotado";
  if (OutOfHours) return "Fora do horário";
  return "";
}

std::string MenuItem::NutritionLine() const {
  std::string out;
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

std::string MenuSchedule::Label() const {
  const auto& names = WeekdayNames();
  auto on = [&](int d) { return (Days >> d) & 1; };
  std::string days;
  if ((Days & 127) == 127) {
    days = "todos os dias";
  } else {
    int count = 0, starts = 0, start = 0;
    for (int d = 0; d < 7; ++d) {
      if (!on(d)) continue;
      ++count;
      if (!on((d + 6) % 7)) {
        ++starts;
        start = d;
      }
    }
    if (count >= 3 && starts == 1) {
      days = "de " + names[start] + " a " + names[(start + count - 1) % 7];
    } else {
      std::vector<std::string> listed;
      for (int i = 1; i <= 7; ++i) {
        if (on(i % 7)) listed.push_back(names[i % 7]);
      }
      days = "em: " + JoinNames(listed);
    }
  }
  std::string label = "Disponível " + days;
  auto opens = ScheduleMinutes(Opens), closes = ScheduleMinutes(Closes);
  if (opens && closes && *opens != *closes) label += ", das " + Opens + " às " + Closes;
  return label;
}

}  // namespace corvanel::store
