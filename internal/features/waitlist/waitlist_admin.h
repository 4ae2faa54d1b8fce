#pragma once
// The waitlist's admin page (waitlist_admin.cpp): options, the join QR code and
// its door poster, the link of the TV board and the period's indicators.

#include <optional>
#include <string>
#include <string_view>

#include "env/clock.h"
#include "httpd/http.h"
#include "store/settings.h"

namespace corvanel::web {
class ErrorTable;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::waitlist {

struct waitlistContext;

// The label of the pace's source as the page names it ("acomodações das
// últimas 2 horas", "média dos últimos 30 dias", "minutos por grupo das
// opções", "ainda sem dados").
std::string waitlistPaceLabel(std::string_view source);

// A new join token of 26 lower-case base32 characters from `random`.
std::string waitlistTokenFrom(const env::RandomSource& random);

// Draws a new join token and stores it for the establishment, once more when
// the store finds it taken; the second duplicate, and any other failure, is
// thrown.
void waitlistNewToken(const waitlistContext& c, std::int64_t establishmentID);

// Renders the admin page: 400 with `error` and the form showing `submitted`,
// or 200 with the saved settings. Store failures are thrown; a period that
// cannot be computed answers the internal error.
void renderWaitlistAdmin(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view error,
                     const store::Settings* submitted);

// The page's five routes: the page, QR code and poster for managers, the
// option and token saves for administrators.
void registerWaitlistAdmin(Registrar& r, const waitlistContext& c);

}  // namespace corvanel::web::waitlist
