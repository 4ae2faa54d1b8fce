// The fixed tables of the web package.

#include "features/shared/tables.h"

#include <chrono>

#include "escpos/escpos.h"

namespace corvanel::web::shared {
namespace {

using namespace std::chrono_literals;

// `optimize` makes a pattern slower to build and faster to match, which suits patterns that are
// built once and kept.
constexpr auto kSyntax = std::regex::ECMAScript | std::regex::optimize;

}  // namespace

// Like the other tables here, the pattern is a local static: built on the first call, safely even
// when threads race for it, and valid until the program ends.
const std::regex& menuPricePattern() {
  // Takes "12", "12,5" and "12.50", but not "1.234,50", which has both separators.
  static const std::regex p(R"(^\d+([,.]\d{1,2})?$)", kSyntax);
  return p;
}
const std::regex& menuPriceGroupedPattern() {
  // Needs at least one group of three and exactly two decimals: "1.234,50" matches, "1.234" does
  // not.
  static const std::regex p(R"(^\d{1,3}(\.\d{3})+,\d{2}$)", kSyntax);
  return p;
}
const std::regex& billAmountPattern() {
  // At most nine digits before the separator, so "1234567890" is refused.
  static const std::regex p(R"(^\d{1,9}([,.]\d{1,2})?$)", kSyntax);
  return p;
}
const std::regex& billAmountGroupedPattern() {
  static const std::regex p(R"(^\d{1,3}(\.\d{3})+,\d{2}$)", kSyntax);
  return p;
}
const std::regex& merchantIDPattern() {
  // Hex digits in groups of 8, 4, 4, 4 and 12, in lower case only.
  static const std::regex p(R"(^[0-9a-f]{8}-(?:[0-9a-f]{4}-){3}[0-9a-f]{12}$)", kSyntax);
  return p;
}
const std::regex& pinPattern() {
  static const std::regex p(R"(^[0-9]{4,6}$)", kSyntax);
  return p;
}
const std::regex& slugPattern() {
  static const std::regex p(R"(^[a-z0-9-]{2,60}$)", kSyntax);
  return p;
}
const std::regex& manualListPattern() {
  // Has no end anchor: it matches just the "1. " that opens a line and leaves the rest of the line
  // free.
  static const std::regex p(R"(^\d+\.\s+)", kSyntax);
  return p;
}
const std::regex& manualTableSeparatorPattern() {
  // Each cell needs three dashes or more, with optional colons, and the outer bars may be missing:
  // "|---|:---:|" and "--- | ---" both match.
  static const std::regex p(R"(^\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?$)", kSyntax);
  return p;
}

bool matches(const std::regex& pattern, std::string_view text) {
  // A search, not a full match, so each pattern has to carry its own anchors. manualListPattern
  // depends on this, because text may follow what it matches.
  return std::regex_search(text.begin(), text.end(), pattern);
}

const std::set<std::string, std::less<>>& countedMenuPages() {
  // These are route patterns with their placeholders, not request paths. The transparent
  // comparison allows a lookup by string_view without building a string.
  static const std::set<std::string, std::less<>> pages = {"/m/{token}/cardapio", "/cardapio/{slug}"};
  return pages;
}

const LabelTable& paymentMethodLabels() {
  static const LabelTable t = {{"cash", "Dinheiro"},        {"pix", "Pix"},
                               {"debit", "Cartão de débito"}, {"credit", "Cartão de crédito"},
                               {"voucher", "Vale-refeição"}, {"other", "Outra forma"}};
  return t;
}

const LabelTable& waitlistEstimateSources() {
  static const LabelTable t = {{"recent", "acomodações das últimas 2 horas"},
                               {"history", "média dos últimos 30 dias"},
                               {"default", "minutos por grupo das opções"},
                               {"none", "ainda sem dados"}};
  return t;
}

const LabelTable& waitlistGuestActions() {
  // The values here are action names for the program, not texts to show as in the label tables
  // around it.
  static const LabelTable t = {{"a-caminho", "coming"}, {"mais-tempo", "more_time"}, {"desistir", "client_cancel"}};
  return t;
}

const LabelTable& printJobKinds() {
  static const LabelTable t = {{"ticket", "Comanda"},
                               {"cancel", "Cancelamento"},
                               {"bill", "Pré-conta"},
                               {"close", "Conta fechada"},
                               {"test", "Página de teste"}};
  return t;
}

const LabelTable& printJobStates() {
  static const LabelTable t = {
      {"pending", "Na fila"}, {"printed", "Impresso"}, {"failed", "Falhou"}, {"discarded", "Descartado"}};
  return t;
}

const LabelTable& ticketChannelHeadings() {
  static const LabelTable t = {{"counter", "BALCÃO"}, {"pickup", "RETIRADA"}, {"delivery", "ENTREGA"}};
  return t;
}

const LabelTable& billTicketTitles() {
  static const LabelTable t = {
      {"open", "PRÉ-CONTA"}, {"closed", "CONTA FECHADA"}, {"cancelled", "CONTA CANCELADA"}, {"expired", "CONTA EXPIRADA"}};
  return t;
}

const LabelTable& printerCodePages() {
  // The renderer's own list, so the page offers exactly what it can print.
  static const LabelTable t = [] {
    LabelTable labels;
    for (const escpos::CodePage& cp : escpos::kCodePages) labels.emplace(cp.Name, cp.Label);
    return labels;
  }();
  return t;
}

const LabelTable& translatableTexts() {
  static const LabelTable t = {{"welcome_title", "Título de boas-vindas da página da mesa"},
                               {"welcome_subtitle", "Subtítulo de boas-vindas da página da mesa"},
                               {"closed_message", "Mensagem de fechado"},
                               {"allergen_notice", "Aviso de alergias do cardápio"},
                               {"payment_notice", "Formas de pagamento aceitas"},
                               {"couvert_label", "Nome do couvert"}};
  return t;
}

const LabelTable& translationStates() {
  static const LabelTable t = {{"missing", "Falta traduzir"},
                               {"outdated", "Revisar: o português mudou"},
                               {"ok", "Traduzida"},
                               {"default", "Texto padrão (já traduzido)"}};
  return t;
}

limiter& billReadLimiter() {
  // Returned by reference because the state has to be shared: a caller working on a copy would
  // count by itself.
  static limiter l(6000, 60s);
  return l;
}
limiter& billReadBurstLimiter() {
  // A separate object from the limiter above, so the two keep their counts apart.
  static limiter l(120, 60s);
  return l;
}

}  // namespace corvanel::web::shared
