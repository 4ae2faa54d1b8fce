#pragma once
// The web-order admin page (weborders_admin.cpp): the web-order section
// of the settings, its districts and the status of ordering now.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::weborders {

struct webContext;

// Cents as a form field shows them: whole reais, a comma and exactly two
// cent digits ("0,05", "1234,56"), without grouping.
std::string priceInputCents(std::int64_t cents);

// `text` between double quotes, with '"', '\' and control characters
// escaped ("\n", "\t", "\r", "\x1b", "\u0085"); printable characters,
// accented letters included, stay as they are. Used to name a district in
// the form's messages.
std::string webQuoteText(std::string_view text);

// GET and POST /admin/pedidos-web, for administrators, and the side-menu line.
void registerWebOrdersAdmin(Registrar& r, const webContext& c);

}  // namespace corvanel::web::weborders
