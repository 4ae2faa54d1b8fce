// The privacy pages' wording rules.

#include "features/privacy/privacy_text.h"

#include <string_view>

#include "store/settings_sections_guest.h"

namespace corvanel::web::privacy {

namespace {

// Words counts, terms and phrase lists in Portuguese and cuts an establishment's own text into
// paragraphs of lines. Durations and months go through one helper that takes the singular for
// exactly 1, so 0 reads as plural, and the retention sentence builds on the month wording. The
// functions keep no state between calls.
std::string count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string complianceDuration(std::int64_t minutes) {
  // Units are tried from the largest down and taken only when they divide evenly: 2880 gives "2
  // dias", while 1560 leaves 120 over a day and becomes "26 horas".
  if (minutes >= 1440 && minutes % 1440 == 0) return count(minutes / 1440, "dia", "dias");
  if (minutes >= 60 && minutes % 60 == 0) return count(minutes / 60, "hora", "horas");
  // Whole hours have returned above, so the remainder here is 1 to 59 and "0 minutos" never
  // follows the hours.
  if (minutes > 60) {
    return count(minutes / 60, "hora", "horas") + " e " + count(minutes % 60, "minuto", "minutos");
  }
  return count(minutes, "minuto", "minutos");
}

std::string privacyMonths(std::int64_t months) { return count(months, "mês", "meses"); }

std::string privacyRetention(const std::string& subject, const std::string& verb, std::int64_t months,
                             const privacyContext& ctx) {
  if (ctx.Generic) {
    return subject + " não têm exclusão automática por padrão; cada estabelecimento pode definir um prazo, em meses.";
  }
  if (months <= 0) return subject + " ficam no histórico do estabelecimento, sem exclusão automática.";
  return subject + " " + verb + " automaticamente depois de " + privacyMonths(months) + ".";
}

std::string privacyJoin(const std::vector<std::string>& phrases) {
  if (phrases.empty()) return {};
  std::string out = phrases.front();
  for (std::size_t i = 1; i < phrases.size(); ++i) out += (i + 1 == phrases.size() ? " ou " : ", ") + phrases[i];
  return out;
}

std::vector<complianceParagraph> complianceParagraphs(const std::string& text) {
  const std::string clean = store::CleanComplianceText(text, true);
  std::vector<complianceParagraph> out;
  complianceParagraph current;
  std::size_t at = 0;
  while (at <= clean.size()) {
    std::size_t nl = clean.find('\n', at);
    if (nl == std::string::npos) nl = clean.size();
    const std::string_view line(clean.data() + at, nl - at);
    if (line.empty()) {
      // A run of blank lines adds no empty paragraph; clearing after the move makes the vector
      // safe to fill again.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.emplace_back(line);
    }
    at = nl + 1;
  }
  // The last paragraph may have no blank line after it to close it.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace corvanel::web::privacy
