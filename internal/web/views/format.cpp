#include "web/views/format.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "jsonutil/json_text.h"
#include "reports/period.h"
#include "store/instant.h"

namespace corvanel::web::views {
namespace {

template <typename J>
std::string EncodeJSON(const J& value) {
  return jsonutil::HTMLSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

int Digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string Money(std::int64_t cents) { return i18n::Money("pt-BR", cents); }

std::string MoneyUnbroken(std::int64_t cents) {
  std::string text = Money(cents);
  if (const std::size_t at = text.find(' '); at != std::string::npos) text.replace(at, 1, "\u00a0");
  return text;
}

std::string PriceInput(std::int64_t cents) { return Money(cents).substr(3); }

std::string Duration(std::optional<double> seconds) {
  if (!seconds) return "—";
  return reports::FormatDuration(*seconds);
}

std::string ReportTime(std::optional<Time> t, const timezone::Zone& zone) {
  if (!t) return "—";
  auto lt = zone.ToLocal(*t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute, lt.Second);
}

std::int64_t Bar(std::int64_t value, std::int64_t maximum) {
  if (maximum <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(value) * 100 / static_cast<double>(maximum));
}

std::string SurveyTime(std::string_view stamp, std::string_view zone) {
  auto t = store::ParseInstant(stamp);
  if (!t) return std::string(stamp);
  auto z = timezone::Zone::Load(zone);
  if (!z) z = timezone::Zone::Load("America/Sao_Paulo");
  if (!z) z = timezone::Zone::Fixed("-03", -10800);
  auto lt = z->ToLocal(*t);
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", lt.Day, lt.Month, lt.Year, lt.Hour, lt.Minute);
}

bool SurveyChecked(const FormValues& answers, std::int64_t questionID, std::string_view value) {
  auto it = answers.find("q_" + std::to_string(questionID));
  if (it == answers.end()) return false;
  for (const auto& v : it->second) {
    if (v == value) return true;
  }
  return false;
}

std::string SurveyValue(const FormValues& form, std::string_view key) {
  auto it = form.find(std::string(key));
  if (it == form.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string ButtonKindLabel(std::string_view kind) {
  if (kind == "waiter") return "Chamado";
  if (kind == "bill") return "Conta";
  if (kind == "menu") return "Cardápio";
  if (kind == "survey") return "Pesquisa";
  if (kind == "link") return "Link";
  if (kind == "custom") return "Personalizado";
  return "";
}

std::string CallType(std::string_view type) { return type == "bill" ? "Conta" : "Garçom"; }

std::string CallStatus(std::string_view status) {
  if (status == "done") return "Concluído";
  if (status == "acknowledged") return "Em atendimento";
  return "Aguardando";
}

const std::vector<std::string>& CoverPresets() {
  static const std::vector<std::string> v = {"brasa", "mar", "mata", "noite", "terracota", "creme"};
  return v;
}

const std::vector<std::string>& LogoPresets() {
  static const std::vector<std::string> v = {"circulo", "losango", "selo", "escudo", "hexagono", "folha"};
  return v;
}

std::string PresetLabel(std::string_view preset) {
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"brasa", "Brasa"},     {"mar", "Mar"},         {"mata", "Mata"},     {"noite", "Noite"},
      {"terracota", "Terracota"}, {"creme", "Creme"}, {"circulo", "Círculo"}, {"losango", "Losango"},
      {"selo", "Selo"},       {"escudo", "Escudo"},   {"hexagono", "Hexágono"}, {"folha", "Folha"},
  };
  for (const auto& [name, label] : labels) {
    if (name == preset) return std::string(label);
  }
  return "";
}

std::string Initial(std::string_view text) {
  // Skip white space (Unicode White_Space) at the start; the first remaining
  // character is the initial.
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) {
      // Not UTF-8: the byte itself.
      return std::string(text.substr(static_cast<std::size_t>(start), 1));
    }
    if (u_isUWhiteSpace(c)) continue;
    UChar32 up = u_toupper(c);
    char buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, up, err);
    if (err) return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    return std::string(buf, static_cast<std::size_t>(len));
  }
  return "S";
}

std::string Decimal(double value, int places) {
  if (places < 0) places = 0;
  std::string s = fmt::format("{:.{}f}", value, places);
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

std::string Decimal(std::optional<double> value, int places) { return value ? Decimal(*value, places) : ""; }

std::string DateBR(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::string(date);
  int y = Digits(date, 0, 4), m = Digits(date, 5, 2), d = Digits(date, 8, 2);
  if (y < 0 || m < 0 || d < 0) return std::string(date);
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::string(date);
  return fmt::format("{:02d}/{:02d}/{:04d}", d, m, y);
}

std::string VueProps(const nlohmann::json& value) { return EncodeJSON(value); }
std::string VueProps(const nlohmann::ordered_json& value) { return EncodeJSON(value); }

std::string SafeURL(std::string_view url) {
  // Browsers ignore surrounding control characters and spaces, and drop tabs
  // and line breaks inside a URL; a URL that needs either is refused rather
  // than guessed at.
  auto isCtlOrSpace = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  while (!url.empty() && isCtlOrSpace(url.front())) url.remove_prefix(1);
  while (!url.empty() && isCtlOrSpace(url.back())) url.remove_suffix(1);
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  std::size_t colon = url.find(':');
  std::size_t delim = url.find_first_of("/?#\\");
  if (colon == std::string_view::npos || (delim != std::string_view::npos && delim < colon)) {
    return std::string(url);  // relative
  }
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") return std::string(url);
  return "";
}

std::string HTMLEscape(std::string_view text) {
  // Copies the runs between special characters whole.
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    if (from == 0) out.reserve(text.size() + text.size() / 8 + 8);
    out.append(text, from, i - from);
    out.append(entity);
    from = i + 1;
  }
  if (from == 0) return std::string(text);
  out.append(text, from);
  return out;
}

namespace {

// The next byte in [from, to) that starts a character above U+00FF (0xC4
// and up; 0xC2 and 0xC3 start U+0080…U+00FF); npos when there is none.
std::size_t NextWideByte(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0xC4) return i;
  }
  return std::string_view::npos;
}

// Where the next <script or <style start tag begins, at or after `from`.
std::size_t NextRawTextTag(std::string_view s, std::size_t from) {
  for (std::size_t at = s.find("<s", from); at != std::string_view::npos; at = s.find("<s", at + 2)) {
    const std::string_view rest = s.substr(at + 1);
    const std::size_t name = rest.starts_with("script") ? 6 : rest.starts_with("style") ? 5 : 0;
    if (name == 0 || rest.size() <= name) continue;
    const char after = rest[name];
    if (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/') return at;
  }
  return std::string_view::npos;
}

void AppendJSONEscape(std::string& out, char32_t code) {
  const auto unit = [&](unsigned u) { fmt::format_to(std::back_inserter(out), "\\u{:04x}", u); };
  if (code < 0x10000) return unit(static_cast<unsigned>(code));
  code -= 0x10000;
  unit(0xD800 + static_cast<unsigned>(code >> 10));
  unit(0xDC00 + static_cast<unsigned>(code & 0x3FF));
}

}  // namespace

std::string Latin1HTML(std::string page) {
  const std::string_view s = page;
  std::size_t wide = NextWideByte(s, 0, s.size());
  if (wide == std::string_view::npos) return page;
  std::string out;
  out.reserve(page.size() + 64);
  std::size_t copied = 0;  // page[0, copied) is in out
  // Writes the characters above U+00FF in [from, to) as references (or, in
  // a JSON block, as escapes).
  const auto rewrite = [&](std::size_t from, std::size_t to, bool json) {
    for (std::size_t at = NextWideByte(s, from, to); at < to; at = NextWideByte(s, at + 1, to)) {
      // A stray, overlong or truncated sequence stays as it is.
      std::int32_t next = static_cast<std::int32_t>(at);
      UChar32 c = 0;
      U8_NEXT(s.data(), next, static_cast<std::int32_t>(to), c);
      if (c < 0) continue;
      out.append(s, copied, at - copied);
      if (json) AppendJSONEscape(out, static_cast<char32_t>(c));
      else fmt::format_to(std::back_inserter(out), "&#{};", c);
      copied = static_cast<std::size_t>(next);
      at = copied - 1;
    }
  };
  std::size_t from = 0;
  while (from < s.size()) {
    const std::size_t tag = NextRawTextTag(s, from);
    const std::size_t textEnd = tag == std::string_view::npos ? s.size() : tag;
    rewrite(from, textEnd, false);
    if (tag == std::string_view::npos) break;
    const std::size_t open = s.find('>', tag);
    if (open == std::string_view::npos) break;
    const bool script = s.compare(tag + 1, 6, "script") == 0;
    const std::size_t close = s.find(script ? "</script" : "</style", open);
    const std::size_t bodyEnd = close == std::string_view::npos ? s.size() : close;
    // Only a JSON block has a form of its own for such characters; a script
    // or a style sheet keeps its bytes.
    const std::string_view startTag = s.substr(tag, open - tag);
    if (script && (startTag.find("type=\"application/json\"") != std::string_view::npos ||
                   startTag.find("type=application/json") != std::string_view::npos)) {
      rewrite(open, bodyEnd, true);
    }
    from = bodyEnd;
  }
  if (copied == 0) return page;
  out.append(s, copied);
  return out;
}

}  // namespace corvanel::web::views
