#pragma once
// The language a request is answered in. Guest pages and guest requests are
// in Brazilian Portuguese, which every establishment offers, or in English or
// Spanish when the establishment offers them, chosen by the "lang" query
// value, then Accept-Language. Staff, kitchen and TV screens stay Portuguese.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/settings.h"
#include "web/views/data.h"

namespace corvanel::web {

class Server;

// The language's name in that language: "Português", "English", "Español";
// any other code is named "Português".
std::string langName(std::string_view code);

// The language the request's first "lang" query value names (Normalize of
// the locales), or nothing when it is absent, empty or unsupported.
std::optional<std::string> requestedLang(httpd::Request& r);

// The language of a guest page: "pt-BR" when only Portuguese is offered;
// else the requested language when offered, else the best offered match of
// Accept-Language, else "pt-BR".
std::string publicLang(httpd::Request& r, const store::LanguageSettings& settings);

// The page language of a guest page of an establishment: empty when only
// Portuguese is offered; else the page's language, one option per offered
// language and the switch setting. With a writer, adds Accept-Language to
// Vary when the "lang" value names no offered language.
views::PageLang pageLang(httpd::ResponseWriter* w, httpd::Request& r, const store::LanguageSettings& settings);

// The request's path with its query, "ok" removed and "lang" set to `code`
// (parameters sorted by name): /m/abc?z=1&ok=salvo&lang=es with "en" gives
// /m/abc?lang=en&z=1.
std::string langURL(httpd::Request& r, std::string_view code);

// The page language `render` gives a page: empty outside the pages whose
// language follows the guest (the guest error page and the modules' pages
// registered with Registrar::LanguagePage);
// with an establishment in the page data, pageLang of its settings (a failed
// read is logged and gives Portuguese); without one, only the requested
// language, with no options.
views::PageLang renderLang(Server& s, httpd::ResponseWriter& w, httpd::Request& r, std::string_view page,
                           const nlohmann::json& data);

// The language a guest script declares: the X-Corvanel-Lang header when not
// empty, else the "lang" query value, normalised; "" when unsupported. Not
// compared with the establishment's offer.
std::string clientLang(httpd::Request& r);

// An opening-hours label ("Aberto", "Fechado", "Abre às 18:00") in `lang`;
// Portuguese and any other label unchanged.
std::string openingLabelIn(std::string_view lang, std::string_view label);

// The charge notices of a guest page: service charge first, then cover
// charge; the payment notice and the prefix of its line ("" means the
// Portuguese one).
struct ChargeNotices {
  std::vector<std::string> notices;
  std::string payment;
  std::string prefix;
};

// The bill percent text of basis points: whole percent, a comma and the
// hundredths without trailing zeros (1000 → "10", 1250 → "12,5", 1205 → "12,05").
std::string billPercent(std::int64_t basisPoints);

}  // namespace corvanel::web
