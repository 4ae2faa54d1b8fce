#pragma once
// Fixed tables of the web package that many feature files share: input
// patterns, the label tables of payments, printing, the waitlist and
// translations, the pages that carry charge notices or count menu views, and
// the limiters with fixed settings. Built once on first use and only read
// afterwards (the limiters guard themselves).

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "web/limiter.h"

namespace corvanel::web::shared {

using LabelTable = std::map<std::string, std::string, std::less<>>;

// ---- Input patterns (std::regex, ECMAScript) ----

// Menu prices: "12", "12,5", "12.50" or "1.234,56".
const std::regex& menuPricePattern();
const std::regex& menuPriceGroupedPattern();
// Bill amounts: up to nine digits with up to two decimals, or "1.234,56".
const std::regex& billAmountPattern();
const std::regex& billAmountGroupedPattern();
// Identifiers of the marketplace link: a lower-case UUID.
const std::regex& merchantIDPattern();
// Staff and TV PINs: 4 to 6 digits.
const std::regex& pinPattern();
// Establishment slugs: 2 to 60 of a–z, 0–9 and "-".
const std::regex& slugPattern();
// A numbered list line and a table separator line of the operator manual.
const std::regex& manualListPattern();
const std::regex& manualTableSeparatorPattern();

// Whether the whole text matches the pattern.
bool matches(const std::regex& pattern, std::string_view text);

// ---- Route sets ----

// GET route patterns of the pages whose views are counted.
const std::set<std::string, std::less<>>& countedMenuPages();

// ---- Label tables ----

const LabelTable& paymentMethodLabels();     // "cash" → "Dinheiro", …
const LabelTable& waitlistEstimateSources();  // "recent" → "acomodações das últimas 2 horas", …
const LabelTable& waitlistGuestActions();     // "a-caminho" → "coming", …
const LabelTable& printJobKinds();            // "ticket" → "Comanda", …
const LabelTable& printJobStates();           // "pending" → "Na fila", …
const LabelTable& ticketChannelHeadings();    // "counter" → "BALCÃO", …
const LabelTable& billTicketTitles();         // "open" → "PRÉ-CONTA", …
const LabelTable& printerCodePages();         // "cp860" → "CP860 (português)", …
const LabelTable& translatableTexts();        // "welcome_title" → "Título de boas-vindas da página da mesa", …
const LabelTable& translationStates();        // "missing" → "Falta traduzir", …

// ---- Limiters with fixed settings, keyed by the peer's address ----

limiter& billReadLimiter();        // 6000 per minute: guest bill reads
limiter& billReadBurstLimiter();   // 120 per minute: guest bill reads

}  // namespace corvanel::web::shared
