#pragma once
// Formatting for pages: money, prices, durations, times, bar widths, dates and
// the labels of codes, in the Brazilian form. View models call these and hand
// the results to the templates, which only place them.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timezone/timezone.h"
#include "web/views/data.h"

namespace corvanel::web::views {

using Time = std::chrono::system_clock::time_point;

// "R$ 1.234,56", "R$ -0,05".
std::string Money(std::int64_t cents);
// Money with a no-break space (U+00A0) after "R$", for running text on narrow
// paper: the figure never breaks away from its "R$".
std::string MoneyUnbroken(std::int64_t cents);
// Money without "R$ ": "1.234,56", for form fields.
std::string PriceInput(std::int64_t cents);
// The report duration text of the seconds ("2 min 5 s"), or "—" when absent.
std::string Duration(std::optional<double> seconds);
// "dd/mm/yyyy hh:mm:ss" in `zone`, or "—" when absent.
std::string ReportTime(std::optional<Time> t, const timezone::Zone& zone);
// value × 100 ÷ maximum cut toward zero (a bar's width in percent); 0 when
// the maximum is not positive.
std::int64_t Bar(std::int64_t value, std::int64_t maximum);
// An RFC 3339 stamp as "dd/mm/yyyy hh:mm" in the named zone (São Paulo when
// the name is empty or unknown); a stamp that does not parse comes back as is.
std::string SurveyTime(std::string_view stamp, std::string_view zone);

// Whether the answers under "q_<id>" hold `value`.
bool SurveyChecked(const FormValues& answers, std::int64_t questionID, std::string_view value);
// The first value under `key`, or empty.
std::string SurveyValue(const FormValues& form, std::string_view key);
// "Chamado", "Conta", "Cardápio", "Pesquisa", "Link", "Personalizado", or empty.
std::string ButtonKindLabel(std::string_view kind);
// "Conta" for "bill", "Garçom" otherwise.
std::string CallType(std::string_view type);
// "Concluído", "Em atendimento" or "Aguardando".
std::string CallStatus(std::string_view status);
// The preset names of covers and logos, and their display names ("Hexágono").
const std::vector<std::string>& CoverPresets();
const std::vector<std::string>& LogoPresets();
std::string PresetLabel(std::string_view preset);
// The first character of the trimmed text, upper-cased; "S" for none.
std::string Initial(std::string_view text);
// Fixed notation with `places` decimals and a decimal comma ("3,50"); empty
// when absent.
std::string Decimal(double value, int places);
std::string Decimal(std::optional<double> value, int places);
// "2026-03-14" → "14/03/2026"; any other text unchanged.
std::string DateBR(std::string_view date);

// JSON text with <, >, & (and U+2028/U+2029) escaped, map keys sorted, for
// data-props attributes and JSON script elements.
std::string VueProps(const nlohmann::json& value);
std::string VueProps(const nlohmann::ordered_json& value);

// `url` when it is relative or uses http, https, mailto or tel; empty
// otherwise. Every text placed in an href or src goes through it.
std::string SafeURL(std::string_view url);

// & < > " ' as entities.
std::string HTMLEscape(std::string_view text);

// The page with every character above U+00FF written as a character
// reference ("—" → "&#8212;"), and inside <script type="application/json">
// blocks as a JSON escape ("\u2014"); other script and style elements and
// invalid UTF-8 are left as they are. The browser shows the same text, but
// keeps a document without such characters in 8-bit strings: a single
// dash in the title otherwise doubles the size of every text and attribute
// of a long menu, and its decoding and parsing take visibly longer on a
// phone.
std::string Latin1HTML(std::string page);

}  // namespace corvanel::web::views
