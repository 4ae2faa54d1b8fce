#pragma once
// The printers admin page (/admin/impressoras) and the printing status and
// on-demand endpoints (/api/printing/…, /api/kds/{token}/printing…), with
// the rules both share: a printer's state as staff pages see it, the message
// of a delivery error code, and the check of a printer's host.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "netutil/ip.h"
#include "store/printers_store.h"
#include "store/records_store.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::printing {

// A printer's state for the pages and the status answers.
struct printerStateJSON {
  std::int64_t ID = 0;
  std::string Name;
  std::string State;  // "ok", "failing" or "off"
  std::optional<store::Time> FailingSince;
  std::string Error;
  std::string Message;
  int Pending = 0;
};

// Off when inactive; failing (with its time, code and message) when active
// with a failing-since time; else ok.
printerStateJSON printerState(const store::Printer& p);
// The keys id, name, state, failingSince (RFC 3339 or null), error, message, pending.
nlohmann::ordered_json printerStateObject(const printerStateJSON& st);

// The code's message in printErrorMessages; "Falha na impressão." for a
// code that is not there.
std::string printErrorMessage(std::string_view code);

// The host to store, or the message that refuses it.
struct printerHost {
  std::string host;
  std::string error;
  std::vector<netutil::IP> addresses;  // what the host stands for now (the literal, or the name's answer)
  bool named = false;                  // a host name rather than an address
};
// Trims, lowers the case and drops one "[", one "]" and one trailing "."; an
// IP literal (IPv6 possibly with a zone) must pass the printer address
// policy and is stored in its canonical text (an IPv4-mapped address as
// IPv4); a name must pass the label rules and resolve now through
// printerAddress (bounded by 2 seconds and `stop`), every address inside
// the policy. The addresses come back with the host for the form's check,
// once the port is read, that the printer is none of the program's own
// listeners (netutil::OwnListeners).
printerHost normalizePrinterHost(const env::Resolver& resolve, std::stop_token stop, std::string_view raw);

// Registers the page, its forms, the four endpoints, the HTTPS rule of
// /api/printing, the template and the flash texts.
void registerPrintingPages(Registrar& r);
// The status and on-demand endpoints alone (called by registerPrintingPages).
void registerPrintingAPI(Registrar& r);

}  // namespace corvanel::web::printing
