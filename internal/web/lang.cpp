// The request's language: guest pages in the establishment's offered
// languages, the language switch, guest scripts' declared language, and the
// charge notices and opening labels in the guest's language.

#include "web/lang.h"

#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "web/render.h"
#include "web/server.h"

namespace corvanel::web {
namespace {

bool Offered(const std::vector<std::string>& offered, std::string_view code) {
  for (const auto& c : offered) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

std::string langName(std::string_view code) {
  if (code == "en") return "English";
  if (code == "es") return "Español";
  return "Português";
}

std::optional<std::string> requestedLang(httpd::Request& r) {
  // Only the first value counts: "?lang=&lang=en" requests nothing, even though a later value
  // names a language.
  auto values = r.Query().All("lang");
  if (values.empty() || values.front().empty()) return std::nullopt;
  return i18n::Normalize(values.front());
}

std::string publicLang(httpd::Request& r, const store::LanguageSettings& settings) {
  const std::vector<std::string> offered = settings.OfferedLanguages();
  if (offered.size() < 2) return "pt-BR";
  // A supported language that is not offered is passed over, not refused: with Portuguese and
  // Spanish offered, "?lang=en" falls through to Accept-Language.
  if (auto asked = requestedLang(r); asked && Offered(offered, *asked)) return *asked;
  if (auto match = i18n::Negotiate(r.header.Get("Accept-Language"), offered)) return *match;
  return "pt-BR";
}

views::PageLang pageLang(httpd::ResponseWriter* w, httpd::Request& r, const store::LanguageSettings& settings) {
  views::PageLang out;
  const std::vector<std::string> offered = settings.OfferedLanguages();
  if (offered.size() < 2) return out;
  out.Code = publicLang(r, settings);
  if (w) {
    // Repeats the test publicLang made: when the URL names an offered language, the header had no
    // say, and the page need not vary by it.
    auto asked = requestedLang(r);
    if (!asked || !Offered(offered, *asked)) w->Headers().Add("Vary", "Accept-Language");
  }
  for (const auto& code : offered) {
    out.Options.push_back(views::LangOption{code, langName(code), langURL(r, code), code == out.Code});
  }
  out.Selector = settings.LanguageSelector;
  return out;
}

std::string langURL(httpd::Request& r, std::string_view code) {
  httpd::Values q = r.Query();
  q.Del("ok");
  q.Set("lang", std::string(code));
  std::string path = r.raw_path.empty() ? r.path : r.raw_path;
  return path + "?" + q.Encode();
}

views::PageLang renderLang(Server& s, httpd::ResponseWriter& w, httpd::Request& r, std::string_view page,
                           const nlohmann::json& data) {
  if (page != "public/error" && !s.registry.languagePages.contains(page)) return {};
  if (auto est = pageEstablishment(data)) {
    try {
      return pageLang(&w, r, s.est->Settings(est->ID));
    } catch (const std::exception& e) {
      // A read that fails after the request was cancelled is not worth a warning. Either way the
      // page is still rendered, with the empty language.
      if (!r.cancel.stop_requested()) {
        s.logAt(logging::Level::Warn, "Falha ao ler os idiomas do estabelecimento", {{"error", e.what()}});
      }
      return {};
    }
  }
  // Without an establishment there is no offer to compare with, so any supported language is
  // taken, and Accept-Language is not consulted.
  views::PageLang out;
  if (auto asked = requestedLang(r)) out.Code = *asked;
  return out;
}

std::string clientLang(httpd::Request& r) {
  std::string tag(r.header.Get("X-Corvanel-Lang"));
  // The query is a fallback for an empty header only. A header naming an unsupported language
  // gives "" even if the query names a supported one.
  if (tag.empty()) {
    auto values = r.Query().All("lang");
    if (!values.empty()) tag = std::string(values.front());
  }
  return i18n::Normalize(tag).value_or("");
}

std::string openingLabelIn(std::string_view lang, std::string_view label) {
  if (lang == "pt-BR") return std::string(label);
  if (label == "Aberto") return i18n::T(lang, "opening.open");
  if (label == "Fechado") return i18n::T(lang, "opening.closed");
  constexpr std::string_view opens = "Abre às ";
  // Cuts by the prefix's length in bytes, in which "à" counts as two, so "Abre às 18:00" leaves
  // "18:00" as the time.
  if (label.starts_with(opens)) return i18n::T(lang, "opening.opens_at", {{"time", label.substr(opens.size())}});
  return std::string(label);
}

std::string billPercent(std::int64_t basisPoints) {
  const bool negative = basisPoints < 0;
  // Negates in unsigned arithmetic because the smallest int64 has no positive counterpart, and
  // negating it as signed would overflow.
  const std::uint64_t bp = negative ? 0 - static_cast<std::uint64_t>(basisPoints) : static_cast<std::uint64_t>(basisPoints);
  std::string out = std::to_string(bp / 100);
  const std::uint64_t cents = bp % 100;
  if (cents != 0) {
    // Pads to two digits before trimming: 1205 leaves 5, which becomes "05" and gives "12,05",
    // while 1250 leaves "50", trimmed to "5". As cents is not zero, a digit always remains.
    std::string frac = (cents < 10 ? "0" : "") + std::to_string(cents);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "," + frac;
  }
  // The sign is added last because the whole part may be 0: -50 gives "-0,5".
  return negative ? "-" + out : out;
}


}  // namespace corvanel::web
