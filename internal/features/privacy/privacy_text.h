#pragma once
// The Portuguese wording the privacy pages and their providers share:
// durations, months, retention sentences, enumerations and the paragraphs
// of the establishment's own texts. Counts are written in decimal digits
// followed by a space and the unit word.

#include <cstdint>
#include <string>
#include <vector>

#include "web/privacy_providers.h"

namespace corvanel::web::privacy {

// Minutes as the page states a term: whole days ("2 dias") from 1440 on,
// else whole hours ("12 horas"), else hours and minutes past 60 ("1 hora e 30
// minutos", "25 horas" for 1500), else minutes ("1 minuto", "0 minutos").
std::string complianceDuration(std::int64_t minutes);

// "1 mês", otherwise "<n> meses".
std::string privacyMonths(std::int64_t months);

// A retention sentence: on the generic page that `subject` has no automatic
// deletion by default but each establishment may set one in months; with
// months of 0 or less that it stays in the history; otherwise
// "<subject> <verb> automaticamente depois de <months>.".
std::string privacyRetention(const std::string& subject, const std::string& verb, std::int64_t months,
                             const privacyContext& ctx);

// "", the phrase itself, or all but the last joined with ", " and " ou "
// before the last.
std::string privacyJoin(const std::vector<std::string>& phrases);

// A paragraph of an establishment's text: its lines.
using complianceParagraph = std::vector<std::string>;

// The text cleaned as a multi-line compliance text (CleanComplianceText),
// split at blank lines into paragraphs and each paragraph at line breaks
// into lines. An empty text gives no paragraph.
std::vector<complianceParagraph> complianceParagraphs(const std::string& text);

}  // namespace corvanel::web::privacy
