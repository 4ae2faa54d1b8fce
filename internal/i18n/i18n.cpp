#include "i18n/i18n.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "embed/embed.h"

namespace corvanel::i18n {
namespace {

using Dictionary = std::map<std::string, std::string, std::less<>>;

struct Dictionaries {
  std::array<std::optional<Dictionary>, 3> byLang;  // in the order of Supported()
};

int LangIndex(std::string_view lang) {
  if (lang == "pt-BR") return 0;
  if (lang == "en") return 1;
  if (lang == "es") return 2;
  return -1;
}

// Loads every locale file once. The first file that cannot be read or parsed
// ends the loading: that language and the ones after it keep no dictionary.
const Dictionaries& Load() {
  static Dictionaries dicts;
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& langs = Supported();
    for (std::size_t i = 0; i < langs.size(); ++i) {
      auto file = embed::Find("locales/" + langs[i] + ".json");
      if (!file) return;
      Dictionary d;
      try {
        auto j = nlohmann::json::parse(file->begin(), file->end());
        if (!j.is_object()) return;
        for (auto& [k, v] : j.items()) {
          if (!v.is_string()) return;
          d.emplace(k, v.get<std::string>());
        }
      } catch (const nlohmann::json::exception&) {
        return;
      }
      dicts.byLang[i] = std::move(d);
    }
  });
  return dicts;
}

const Dictionary* DictOf(std::string_view lang) {
  int i = LangIndex(lang);
  if (i < 0) return nullptr;
  const auto& d = Load().byLang[static_cast<std::size_t>(i)];
  return d ? &*d : nullptr;
}

const std::string* Lookup(const Dictionary* d, std::string_view key) {
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

std::string ValueText(const Arg::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v);
}

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Thousands(std::uint64_t whole, char sep) {
  std::string digits = std::to_string(whole);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(sep);
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& Supported() {
  static const std::vector<std::string> langs = {"pt-BR", "en", "es"};
  return langs;
}

std::string Format(std::string_view text, const Args& args) {
  // Later pairs of the same name replace earlier ones; the last integer "n"
  // sets the plural count.
  std::optional<std::int64_t> count;
  for (const auto& a : args) {
    if (a.name == "n" && std::holds_alternative<std::int64_t>(a.value)) count = std::get<std::int64_t>(a.value);
  }
  auto find = [&](std::string_view name) -> const Arg* {
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  };

  std::string_view chosen = text;
  std::size_t bar = text.find('|');
  if (bar != std::string_view::npos && text.find('|', bar + 1) == std::string_view::npos) {
    chosen = (count && *count != 1) ? text.substr(bar + 1) : text.substr(0, bar);
  }
  std::size_t open = chosen.find('{');
  if (open == std::string_view::npos) return std::string(chosen);

  std::string out;
  out.reserve(chosen.size() + 16);
  std::size_t pos = 0;
  while (open != std::string_view::npos) {
    out.append(chosen.substr(pos, open - pos));
    std::size_t close = chosen.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(chosen.substr(open));
      return out;
    }
    std::string_view name = chosen.substr(open + 1, close - open - 1);
    if (const Arg* a = find(name)) {
      out.append(ValueText(a->value));
    } else {
      out.append(chosen.substr(open, close - open + 1));
    }
    pos = close + 1;
    open = chosen.find('{', pos);
  }
  out.append(chosen.substr(pos));
  return out;
}

std::string T(std::string_view lang, std::string_view key, const Args& args) {
  if (const std::string* s = Lookup(DictOf(lang), key)) return Format(*s, args);
  if (const std::string* s = Lookup(DictOf("pt-BR"), key)) return Format(*s, args);
  return Format(key, args);
}

bool Has(std::string_view lang, std::string_view key) { return Lookup(DictOf(lang), key) != nullptr; }

std::map<std::string, std::string> Client(std::string_view lang) {
  std::map<std::string, std::string> out;
  if (lang == "pt-BR") return out;
  const Dictionary* d = DictOf(lang);
  if (!d) return out;
  for (auto it = d->lower_bound(std::string_view("js.")); it != d->end() && it->first.rfind("js.", 0) == 0; ++it) {
    out.emplace(it->first.substr(3), it->second);
  }
  return out;
}

std::optional<std::string> Normalize(std::string_view tag) {
  std::string t(tag);
  std::replace(t.begin(), t.end(), '_', '-');
  t = Lower(TrimSpace(t));
  if (t.empty() || t.size() > 35) return std::nullopt;
  std::string_view base = std::string_view(t).substr(0, t.find('-'));
  if (base == "en") return "en";
  if (base == "es") return "es";
  if (base == "pt") return "pt-BR";
  return std::nullopt;
}

std::optional<std::string> Negotiate(std::string_view header, const std::vector<std::string>& offered) {
  struct Choice {
    std::string lang;
    double q;
    int order;
  };
  std::vector<Choice> choices;
  int order = 0;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    std::string_view element = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    int i = order++;
    start = comma == std::string_view::npos ? header.size() + 1 : comma + 1;

    element = TrimSpace(element);
    std::size_t semi = element.find(';');
    std::string_view range = TrimSpace(element.substr(0, semi));
    if (range.empty() || range == "*") continue;
    double q = 1;
    while (semi != std::string_view::npos) {
      std::size_t next = element.find(';', semi + 1);
      std::string piece = Lower(TrimSpace(element.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos : next - semi - 1)));
      semi = next;
      if (piece.rfind("q=", 0) != 0) continue;
      std::string_view num = std::string_view(piece).substr(2);
      double v = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec != std::errc() || end != num.data() + num.size() || num.empty() || !(v >= 0 && v <= 1)) v = 0;
      q = v;
    }
    auto lang = Normalize(range);
    if (lang && q > 0) choices.push_back({*lang, q, i});
  }
  std::stable_sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
    if (a.q != b.q) return a.q > b.q;
    return a.order < b.order;
  });
  for (const auto& c : choices) {
    for (const auto& code : offered) {
      if (code == c.lang) return code;
    }
  }
  return std::nullopt;
}

std::string Money(std::string_view lang, std::int64_t cents) {
  bool negative = cents < 0;
  std::uint64_t abs = negative ? (0 - static_cast<std::uint64_t>(cents)) : static_cast<std::uint64_t>(cents);
  std::uint64_t whole = abs / 100;
  unsigned frac = static_cast<unsigned>(abs % 100);
  if (lang == "en") {
    return fmt::format("{}R${}.{:02d}", negative ? "-" : "", Thousands(whole, ','), frac);
  }
  return fmt::format("R$ {}{},{:02d}", negative ? "-" : "", Thousands(whole, '.'), frac);
}

std::string JoinList(std::string_view lang, const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  const std::string& last = items.back();
  if (lang == "en") {
    out += items.size() == 2 ? " and " : ", and ";
  } else if (lang == "es") {
    std::string l = Lower(last);
    bool iSound = (l.rfind("i", 0) == 0 || l.rfind("hi", 0) == 0) && l.rfind("hie", 0) != 0;
    out += iSound ? " e " : " y ";
  } else {
    out += " e ";
  }
  out += last;
  return out;
}

}  // namespace corvanel::i18n
