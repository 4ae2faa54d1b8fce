// The printers admin page and its forms (see printers_admin.h).

#include "features/printing/printers_admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "auth/middleware.h"
#include "features/guest/presence.h"
#include "features/printing/delivery.h"
#include "features/printing/documents.h"
#include "features/printing/printers.h"
#include "features/printing/printers_auto.h"
#include "features/printing/printing_internal.h"
#include "features/shared/admin_layout.h"
#include "features/shared/tables.h"
#include "features/stations/station_helpers.h"
#include "netutil/ip.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "store/instant.h"
#include "store/store_store.h"
#include "web/core.h"
#include "web/forms.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/views/crud.h"
#include "web/views/format.h"

namespace corvanel::web::printing {

namespace {

using nlohmann::json;

// Draws the printers admin page and handles the posts of its forms, and defines the address and
// state helpers the rest of the module can call. A post that succeeds changes the store, writes an
// audit entry, wakes the spooler where waiting jobs may now be printable, and redirects back to
// the page with a result code in the query. A refused post draws the page again through
// renderPrinters with status 400, either directly or from the error tables that turn store
// exceptions into messages. registerPrintingPages ties handlers, access levels and flash texts
// together, and takes the shared context from the Printing service, which must be able to supply
// it by then.
constexpr int kNameMax = 60;
// The longest a DNS name can be in text form. It is compared after brackets and a final dot have
// been stripped.
constexpr std::size_t kHostMax = 253;
constexpr const char* kPage = "/admin/impressoras";
constexpr const char* kOutside =
    "Use um endereço da rede local (como 192.168.x.x, 10.x.x.x ou 172.16.x.x a 172.31.x.x). Impressora fora da rede "
    "do estabelecimento não é aceita.";
// The form's refusal of an address outside the printers' network, for a
// name or for an address.
std::string outsideMessage(bool named) {
  return named ? std::string("Esse nome aponta para fora da rede local. ") + kOutside : std::string(kOutside);
}
// The form's refusal of this server's own listening port, on any address of
// this machine (loopback is otherwise a printer address like any other).
constexpr const char* kOwnPort =
    "Esse endereço e porta são do próprio Corvanel neste computador, não de uma impressora. Confira o IP da "
    "impressora e a porta (normalmente 9100).";
constexpr const char* kStillQueued = "Este trabalho ainda está na fila.";
constexpr const char* kJobChanged = "O trabalho mudou de situação enquanto isso. Confira a lista.";

// A key the table lacks gives an empty string, so an unknown code leaves a blank on the page
// instead of failing the whole render.
std::string label(const shared::LabelTable& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// Colour class of a job's status badge. A status outside the table gets no class.
std::string statusClass(std::string_view status) {
  static const shared::LabelTable classes{{"pending", "blue"}, {"printed", "green"}, {"failed", "red"}, {"discarded", "grey"}};
  return label(classes, status);
}

// Converts to the establishment's local time before formatting. The day comes first and the year
// is left out: 5 March, 14:07:09 is "05/03 14:07:09" with seconds and "05/03 14:07" without.
std::string stamp(const timezone::Zone& zone, store::Time t, bool seconds) {
  const timezone::LocalTime l = zone.ToLocal(t);
  if (seconds) return fmt::format("{:02}/{:02} {:02}:{:02}:{:02}", l.Day, l.Month, l.Hour, l.Minute, l.Second);
  return fmt::format("{:02}/{:02} {:02}:{:02}", l.Day, l.Month, l.Hour, l.Minute);
}

// The field a failed printer form names, kept on the request for the form
// check that the page's re-render asks.
struct printerFormField {
  std::string name;
};

// Answers 303 so that the browser fetches the page with GET and a reload does not post the form
// again. The code has to be one of those given a text with r.Flash in registerPrintingPages.
void redirectOK(httpd::ResponseWriter& w, httpd::Request& r, std::string_view code) {
  httpd::Redirect(w, r, std::string(kPage) + "?ok=" + std::string(code), 303);
}

// Dereferences the user without a check, so it belongs in handlers whose route demands a signed-in
// manager or admin.
std::int64_t establishmentOf(httpd::Request& r) { return auth::User(r)->EstablishmentID; }

// The test result of the query ("teste", "impressora"), or null.
json printTestResult(httpd::Request& r, const std::vector<store::Printer>& printers) {
  const std::string code(r.Query().Get("teste"));
  if (code.empty()) return nullptr;
  const auto id = netutil::ParseIntField(r.Query().Get("impressora"), 1, INT64_MAX, {.allowPlus = false});
  if (!id) return nullptr;
  // The search covers just the printers already loaded for this establishment, so a printer
  // deleted since the test, or an id from elsewhere, shows no result.
  const auto p = std::find_if(printers.begin(), printers.end(), [&](const store::Printer& x) { return x.ID == *id; });
  if (p == printers.end()) return nullptr;
  if (code == "ok") {
    return json{{"OK", true},
                {"Text", "Página de teste enviada para " + p->Name +
                             ". Confira o papel: a régua precisa caber numa linha e os acentos precisam sair certos."}};
  }
  // The query carries a code and the wording comes from the table. An unknown code shows nothing,
  // unlike printErrorMessage, which falls back to a general text.
  const auto& messages = printErrorMessages();
  const auto m = messages.find(code);
  if (m == messages.end()) return nullptr;
  return json{{"OK", false}, {"Text", "A página de teste não chegou a " + p->Name + ": " + m->second}};
}

// Draws the page; a non-empty error answers 400. `extras` go over the
// page data (the dialog to reopen and the posted form).
void renderPrinters(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view error,
                    std::string_view field = {}, json extras = json::object()) {
  const store::User* user = auth::User(r);
  const std::int64_t est = user->EstablishmentID;
  store::Settings settings;
  std::vector<store::Printer> printers;
  std::vector<store::PrinterRoute> routes;
  std::vector<store::Station> stations;
  std::vector<store::PrintJob> jobs;
  // These reads are separate calls with no handler around them, so an exception from one of them
  // leaves the function before anything has been written to the response.
  settings = c.est.Settings(est);
  printers = c.printers.Printers(est);
  routes = c.printers.PrinterRoutes(est);
  stations = stations::activeStations(c.stations, est);
  jobs = c.printers.PrintJobs(est, 50);
  const timezone::Zone zone = printLocation(settings);

  // Filled while the printer rows are built, then used for the stations' printer names and,
  // through nameOf, for the bill and close printers. The printer loop therefore has to run first.
  std::map<std::int64_t, std::string> names;
  json printerRows = json::array();
  for (const store::Printer& p : printers) {
    names[p.ID] = p.Name;
    const printerStateJSON st = printerState(p);
    json row{{"ID", std::to_string(p.ID)},
             {"Name", p.Name},
             {"Host", p.Host},
             {"Port", std::to_string(p.Port)},
             {"PaperMM", std::to_string(p.PaperMM)},
             {"Columns", std::to_string(p.Columns)},
             {"CodePage", p.CodePage},
             {"Cut", p.Cut},
             {"Copies", std::to_string(p.Copies)},
             {"ManyCopies", p.Copies > 1},
             {"ConfirmClose", p.ConfirmClose},
             {"Active", p.Active},
             {"Pending", std::to_string(p.Pending)},
             {"HasPending", p.Pending > 0},
             {"Failing", p.Failing()},
             {"Address", p.Host + ":" + std::to_string(p.Port)},
             {"CodePageLabel", label(shared::printerCodePages(), p.CodePage)},
             {"Message", st.Message},
             {"Since", st.State == "failing" && st.FailingSince ? stamp(zone, *st.FailingSince, false) : ""},
             {"LastOK", p.LastOKAt ? stamp(zone, *p.LastOKAt, false) : ""}};
    // Being switched off wins over failing, as printerState decides. Its "ok" state is split in
    // two here: a printer with no successful print yet is shown as untested instead of as
    // responding.
    if (st.State == "off") {
      row["State"] = "Desligada no cadastro";
      row["StateClass"] = "grey";
    } else if (st.State == "failing") {
      row["State"] = "Sem responder";
      row["StateClass"] = "red";
    } else if (!p.LastOKAt) {
      row["State"] = "Ainda sem impressão";
      row["StateClass"] = "blue";
    } else {
      row["State"] = "Respondendo";
      row["StateClass"] = "green";
    }
    // Keys are the form's field names, so the edit dialog posts back what printerForm reads.
    // Switches are "on" or empty because printerForm compares them with "on".
    row["EditValues"] = views::VueProps(json{{"name", p.Name},
                                             {"host", p.Host},
                                             {"port", std::to_string(p.Port)},
                                             {"paper_mm", std::to_string(p.PaperMM)},
                                             {"columns", std::to_string(p.Columns)},
                                             {"codepage", p.CodePage},
                                             {"copies", std::to_string(p.Copies)},
                                             {"cut", p.Cut ? "on" : ""},
                                             {"confirm_close", p.ConfirmClose ? "on" : ""},
                                             {"active", p.Active ? "on" : ""}});
    row["NameValues"] = views::VueProps(json{{"name", p.Name}});
    printerRows.push_back(std::move(row));
  }

  // The printers of a choice, the chosen one selected, those switched off marked.
  auto pickOptions = [&](std::int64_t chosen) {
    json options = json::array();
    for (const store::Printer& p : printers) {
      options.push_back(json{{"ID", std::to_string(p.ID)}, {"Name", p.Name}, {"Off", !p.Active},
                             {"Selected", p.ID == chosen}});
    }
    return options;
  };
  json stationRows = json::array();
  for (const store::Station& st : stations) {
    // A station without a route keeps 0, the same value pickPrinter reads as no printer. When the
    // loop below finds a route it stops, so the first match counts.
    std::int64_t printerID = 0;
    bool automatic = false;
    for (const store::PrinterRoute& rt : routes) {
      if (rt.StationID == st.ID) {
        printerID = rt.PrinterID;
        automatic = rt.Auto;
        break;
      }
    }
    stationRows.push_back(json{{"ID", std::to_string(st.ID)},
                               {"Name", st.Name},
                               {"PrinterID", std::to_string(printerID)},
                               {"PrinterName", printerID ? names[printerID] : ""},
                               {"Auto", automatic},
                               {"Options", pickOptions(printerID)}});
  }

  json jobRows = json::array();
  for (const store::PrintJob& j : jobs) {
    // Kept in a variable because the title is compared with it: a title that merely repeats the
    // kind is left blank in the row.
    const std::string kind = label(shared::printJobKinds(), j.Kind);
    // The buttons follow the status: a pending job can be discarded, a failed one retried or
    // discarded, a printed or discarded one reprinted unless it is a test page. printJobReprint
    // branches on the same conditions, so a change here needs the same change there. The error
    // text is hidden for printed jobs, where it could only speak of an earlier attempt.
    jobRows.push_back(json{{"ID", std::to_string(j.ID)},
                           {"When", stamp(zone, j.CreatedAt, true)},
                           {"Printer", j.PrinterName},
                           {"Kind", kind},
                           {"Title", j.Title == kind ? "" : j.Title},
                           {"Status", label(shared::printJobStates(), j.Status)},
                           {"StatusClass", statusClass(j.Status)},
                           {"Attempts", std::to_string(j.Attempts)},
                           {"Error", !j.LastError.empty() && j.Status != store::PrintPrinted
                                         ? printErrorMessage(j.LastError)
                                         : ""},
                           {"Reprint", j.Reprint},
                           {"CanRetry", j.Status == store::PrintFailed},
                           {"CanReprint", (j.Status == store::PrintPrinted || j.Status == store::PrintDiscarded) &&
                                              j.Kind != store::PrintKindTest},
                           {"CanDiscard", j.Status == store::PrintPending || j.Status == store::PrintFailed}});
  }
  // Uses find, not operator[], so that looking up 0 or a deleted printer gives an empty name
  // without adding an entry to the map.
  auto nameOf = [&](std::int64_t id) {
    const auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };

  json data{{"Printers", std::move(printerRows)},
            {"Stations", std::move(stationRows)},
            {"Jobs", std::move(jobRows)},
            {"Settings", json{{"PrintBillPrinterID", std::to_string(settings.PrintBillPrinterID)},
                              {"PrintClosePrinterID", std::to_string(settings.PrintClosePrinterID)},
                              {"PrintBillOnRequest", settings.PrintBillOnRequest}}},
            {"BillOptions", pickOptions(settings.PrintBillPrinterID)},
            {"CloseOptions", pickOptions(settings.PrintClosePrinterID)},
            {"BillPrinter", nameOf(settings.PrintBillPrinterID)},
            {"ClosePrinter", nameOf(settings.PrintClosePrinterID)},
            {"HasPrinters", !printers.empty()},
            {"IsAdmin", user->Role == store::RoleAdmin},
            {"CanAdd", printers.size() < static_cast<std::size_t>(store::MaxPrinters)},
            {"MaxPrinters", std::to_string(store::MaxPrinters)},
            {"Flash", flash(r)},
            {"Error", std::string(error)},
            {"ErrorField", std::string(field)},
            {"TestResult", printTestResult(r, printers)}};
  // Laid over the finished page data so that the caller's values win, and before the dialogs
  // below, whose models are built from `data` and need the posted form in it.
  for (auto& [key, value] : extras.items()) data[key] = value;
  if (!error.empty() && !data.contains("OpenModal")) data["OpenModal"] = "";  // not a dialog's error

  json modals = json::object();
  // The dialog ids form the "#modal-..." targets: printerRefused asks for "#modal-novo" or
  // "#modal-editar", so renaming one here means changing it there as well.
  const std::pair<const char*, views::CrudModal> dialogs[] = {
      {"Novo", {"novo", "Nova impressora", kPage, "Salvar"}},
      {"Editar", {"editar", "Editar impressora", kPage, "Salvar"}},
      {"Excluir", {"excluir", "Excluir impressora", kPage, "Excluir", true}},
  };
  for (const auto& [key, modal] : dialogs) modals[key] = views::CrudModalModel(modal, data);
  data["Modals"] = std::move(modals);

  // The page shows a queue that keeps changing and may hold posted form values, so the browser is
  // told not to store it.
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, error.empty() ? 200 : 400, "admin/impressoras", "Impressoras", data);
}

void printersPage(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  renderPrinters(c, w, r, "");
}

// Reads the printer form into `in`; the failing field and its message.
std::optional<std::pair<std::string, std::string>> printerForm(const printingContext& c, httpd::Request& r,
                                                               store::PrinterInput& in) {
  // Fields are checked in order and the first failure returns, leaving `in` partly filled; a
  // caller must not save it then. The order matters in two places: the own-port check needs both
  // the resolved host and the port, and the default column count depends on the paper width.
  in.Name = std::string(netutil::TrimSpace(r.FormValue("name")));
  if (in.Name.empty() || charCount(in.Name) > static_cast<std::size_t>(kNameMax)) {
    return std::pair{"name", fmt::format("Informe um nome de 1 a {} caracteres.", kNameMax)};
  }
  const Printing& printing = printingOf(c);
  // May look a name up on the network, so the request's stop token goes along and a closed
  // connection can end the wait.
  const printerHost host = normalizePrinterHost(printing.options.resolve, r.cancel, r.FormValue("host"));
  if (!host.error.empty()) return std::pair{"host", host.error};
  // What is saved is the cleaned form, not the text as typed: " 192.168.0.50. " is stored as
  // 192.168.0.50.
  in.Host = host.host;
  // With the plus sign off, a value such as "+9100" is refused instead of being read as 9100.
  const netutil::IntFieldOptions decimal{.allowPlus = false};
  const std::string port(netutil::TrimSpace(r.FormValue("port")));
  // An empty field means 9100, the usual port for raw printing over TCP. Text that is not a number
  // from 1 to 65535 is refused, not replaced by this default.
  in.Port = 9100;
  if (!port.empty()) {
    const auto v = netutil::ParseIntField(port, 1, 65535, decimal);
    if (!v) return std::pair{"port", "Informe uma porta de 1 a 65535 (normalmente 9100)."};
    in.Port = static_cast<int>(*v);
  }
  // This server's own listening port is no printer, on any of its addresses.
  if (printing.options.ownListeners.ReachesAny(host.addresses, static_cast<std::uint16_t>(in.Port))) {
    return std::pair{"host", kOwnPort};
  }
  const std::string paper = r.FormValue("paper_mm");
  // A missing value means the 80 mm roll; anything other than "58" or "80" is refused.
  in.PaperMM = 80;
  if (!paper.empty()) {
    if (paper != "58" && paper != "80") return std::pair{"paper_mm", "Escolha a bobina de 58 ou de 80 mm."};
    in.PaperMM = paper == "58" ? 58 : 80;
  }
  const std::string columns(netutil::TrimSpace(r.FormValue("columns")));
  // The default follows the paper chosen above: 32 columns on 58 mm, 48 on 80 mm. A typed value
  // from 24 to 64 replaces it whatever the paper.
  in.Columns = in.PaperMM == 58 ? 32 : 48;
  if (!columns.empty()) {
    const auto v = netutil::ParseIntField(columns, 24, 64, decimal);
    if (!v) return std::pair{"columns", fmt::format("Informe de {} a {} colunas (32 em 58 mm e 48 em 80 mm, em geral).", 24, 64)};
    in.Columns = static_cast<int>(*v);
  }
  in.CodePage = r.FormValue("codepage");
  // Unlike port, paper, columns and copies, the code page has no default: an empty or missing
  // value is refused, because the table has to contain it.
  if (!shared::printerCodePages().contains(in.CodePage)) return std::pair{"codepage", "Escolha a página de código."};
  const std::string copies(netutil::TrimSpace(r.FormValue("copies")));
  in.Copies = 1;
  if (!copies.empty()) {
    const auto v = netutil::ParseIntField(copies, 1, 3, decimal);
    if (!v) return std::pair{"copies", fmt::format("Informe de 1 a {} vias.", 3)};
    in.Copies = static_cast<int>(*v);
  }
  // Browsers leave an unticked checkbox out of the post, so absence means off. A request that
  // omits "active" therefore saves the printer switched off.
  in.Cut = r.FormValue("cut") == "on";
  in.ConfirmClose = r.FormValue("confirm_close") == "on";
  in.Active = r.FormValue("active") == "on";
  return std::nullopt;
}

// The printer form refused: the page again with the form's dialog open on
// the submitted values, `field` marked.
void printerRefused(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message,
                    const std::string& field) {
  // Has to be set before renderPrinters, since the form check registered in registerPrintingPages
  // reads it during that render. An empty field, as for the printer limit, marks no input.
  if (!field.empty()) r.SetValue(std::make_shared<printerFormField>(printerFormField{field}));
  // A path without an id came from the create form, one with an id from the edit form. FormAction
  // repeats the request's own path, so sending the corrected form reaches the same handler.
  const json reopen{{"OpenModal", r.PathValue("id").empty() ? "#modal-novo" : "#modal-editar"},
                    {"Form", safeForm(r)},
                    {"FormValues", safeFormValues(r)},
                    {"FormAction", r.path}};
  renderPrinters(c, w, r, message, field, reopen);
}

// Shared by create and update: id 0 creates, any other id updates. A duplicate name or a full
// establishment arrives as a store exception, which skips the audit, the kick and the redirect and
// is answered by the saveErrors table with the form reopened.
void printerSave(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::int64_t id) {
  const std::int64_t est = establishmentOf(r);
  store::PrinterInput in;
  if (const auto failed = printerForm(c, r, in)) return printerRefused(c, w, r, failed->second, failed->first);
  const store::Printer saved = id == 0 ? c.printers.CreatePrinter(est, in, c.core.Env().now())
                                       : c.printers.UpdatePrinter(est, id, in, c.core.Env().now());
  // The name stays out of the detail.
  c.core.audit(r, "printer.save", std::to_string(saved.ID),
          fmt::format("impressora={} endereco={}:{} bobina={} colunas={} pagina={} corte={} vias={} confirmar={} "
                      "ativa={}",
                      saved.ID, saved.Host, saved.Port, saved.PaperMM, saved.Columns, saved.CodePage,
                      printYesNo(saved.Cut), saved.Copies, printYesNo(saved.ConfirmClose), printYesNo(saved.Active)));
  // A corrected address or a printer switched on again may free waiting jobs. It comes after the
  // store call so that the woken spooler finds the new data, and it does not wait for printing.
  printingOf(c).kickPrinting();
  redirectOK(w, r, "impressoras-salva");
}

void printerCreate(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) { printerSave(c, w, r, 0); }
void printerUpdate(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  printerSave(c, w, r, pathID(r));
}

void printerDelete(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = establishmentOf(r);
  const std::int64_t id = pathID(r);
  // Goes first: if it throws, the settings still name a printer that exists.
  c.printers.DeletePrinter(est, id);
  // Only the print keys change, inside the settings' own write transaction,
  // so that a section saved meanwhile keeps its change.
  bool chosen = false;
  try {
    // This read is outside the write transaction and just decides whether a write is needed at
    // all.
    const store::Settings st = c.est.Settings(est);
    chosen = st.PrintBillPrinterID == id || st.PrintClosePrinterID == id;
  } catch (const std::exception&) {
    // Without the settings the clean-up is skipped; the delete stands.
  }
  if (chosen) {
    // Compares each key again inside the transaction, because another request may have picked a
    // different printer since the read above. That newer choice must not be reset to 0.
    c.est.UpdateSettings(est, [id](store::Settings& st) {
      if (st.PrintBillPrinterID == id) st.PrintBillPrinterID = 0;
      if (st.PrintClosePrinterID == id) st.PrintClosePrinterID = 0;
    });
  }
  c.core.audit(r, "printer.delete", std::to_string(id), fmt::format("impressora={}", id));
  redirectOK(w, r, "impressoras-excluida");
}

// Prints a test page while the request waits, then records it with its outcome. The same `in`
// describes the page to the renderer and to the record, so both hold the same document.
void printerTest(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = establishmentOf(r);
  const std::int64_t id = pathID(r);
  Printing& printing = printingOf(c);
  store::Printer printer;
  store::Settings settings;
  printer = c.printers.Printer(est, id);
  settings = c.est.Settings(est);
  store::PrintJobInput in;
  in.PrinterID = printer.ID;
  in.Kind = std::string(store::PrintKindTest);
  in.Title = "Página de teste";
  in.Document = printDocument(testDocument(printer, printLocation(settings), c.core.Env().now()));
  if (const std::int64_t uid = requestUserID(r); uid > 0) in.RequestedBy = uid;
  std::string bytes;
  try {
    // renderPrintJob takes a stored job, and a test page is not stored yet at this point, so one
    // is put together with just the fields at hand.
    store::PrintJob job;
    job.PrinterID = in.PrinterID;
    job.Kind = in.Kind;
    job.Title = in.Title;
    job.Document = in.Document;
    bytes = renderPrintJob(job, printer);
  } catch (const std::exception& e) {
    // A page that cannot be rendered ends the request as an internal error and leaves no record. A
    // delivery that fails is different: it comes back as a code in `sent`, is recorded and is
    // shown to the user.
    throw InternalError(e);
  }
  // Straight to the printer on this request, outside the queue; a browser
  // that goes away cancels the delivery, never the record of its outcome.
  const DeliveryResult sent = deliverPrint(printing.options.resolve, printing.options.ownListeners, r.cancel,
                                           printer.Host, static_cast<std::uint16_t>(printer.Port), bytes,
                                           printer.ConfirmClose, testPrintTimeouts);
  // Runs for success and failure alike, with the code telling them apart, and before the redirect
  // so that the page drawn next can show the outcome.
  c.printers.RecordTestPrint(est, in, sent.code, c.core.Env().now());
  // This word travels in the query and is read back by printTestResult, so "ok" must not be used
  // as an error code.
  const std::string result = sent.ok() ? "ok" : sent.code;
  // The printer has just answered, so jobs waiting for it are worth trying right away.
  if (sent.ok()) printing.kickPrinting();
  c.core.audit(r, "printer.test", std::to_string(id), fmt::format("impressora={} resultado={}", id, result));
  // Goes around redirectOK because the result is not a flash text. A good test of printer 7 leads
  // to /admin/impressoras?teste=ok&impressora=7#impressora-7, where the fragment scrolls to that
  // printer.
  httpd::Redirect(w, r, fmt::format("{}?teste={}&impressora={}#impressora-{}", kPage, result, id, id), 303);
}

void printerResume(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t id = pathID(r);
  // The store is changed before the kick further down; the other way round, the spooler could
  // wake, still see the printer held back and go idle again.
  c.printers.ResumePrinter(establishmentOf(r), id);
  c.core.audit(r, "printer.resume", std::to_string(id), fmt::format("impressora={}", id));
  printingOf(c).kickPrinting();
  redirectOK(w, r, "impressoras-retomada");
}

void printerDiscardPending(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = establishmentOf(r);
  const std::int64_t id = pathID(r);
  int discarded = 0;
  // The result is dropped on purpose: the call is there for the lookup itself, which comes before
  // any job is touched.
  c.printers.Printer(est, id);
  discarded = c.printers.DiscardPendingJobs(est, id, c.core.Env().now());
  c.core.audit(r, "print.discard", std::to_string(id), fmt::format("impressora={} pendentes={}", id, discarded));
  redirectOK(w, r, "impressoras-descartados");
}

void printJobReprint(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = establishmentOf(r);
  const std::int64_t id = pathID(r);
  std::string action;
  const store::PrintJob job = c.printers.PrintJob(est, id);
  // A failed job goes back to the queue itself, under its own id. A printed or discarded one is
  // left as it is and copied into a new job, so the list keeps the record of the first print.
  if (job.Status == store::PrintFailed) {
    c.printers.RetryPrintJob(est, id, c.core.Env().now());
    action = "print.retry";
  } else if ((job.Status == store::PrintPrinted || job.Status == store::PrintDiscarded) &&
             job.Kind != store::PrintKindTest) {
    const store::Printer printer = c.printers.Printer(est, job.PrinterID);
    // Checked before anything is queued, since a copy for a switched-off printer would just wait.
    // The user gets the page with the reason and status 400.
    if (!printer.Active) {
      return renderPrinters(c, w, r,
                            "A impressora deste trabalho está desligada no cadastro. Ligue-a para reimprimir.");
    }
    // Copies what the job prints and what it belongs to, but not its status, attempts or last
    // error, so the new job starts fresh. The document is taken as it was stored, so the paper
    // repeats the earlier content even if the order or bill has changed since.
    store::PrintJobInput again;
    again.PrinterID = job.PrinterID;
    again.Kind = job.Kind;
    again.OrderID = job.OrderID;
    again.StationID = job.StationID;
    again.BillID = job.BillID;
    again.Title = job.Title;
    again.Document = job.Document;
    again.Reprint = true;
    // Left unset when there is no positive user id, instead of storing 0 as if it were a user.
    if (const std::int64_t uid = requestUserID(r); uid > 0) again.RequestedBy = uid;
    c.printers.EnqueuePrintJobs(est, {again}, c.core.Env().now());
    action = "print.reprint";
  } else {
    // A pending job, or a test page (which the page never offers again).
    return renderPrinters(c, w, r, kStillQueued);
  }
  // Names the job the user clicked. After a reprint that is the earlier job, not the new copy.
  c.core.audit(r, action, std::to_string(job.ID),
          fmt::format("trabalho={} impressora={} tipo={}", job.ID, job.PrinterID, job.Kind));
  printingOf(c).kickPrinting();
  redirectOK(w, r, "impressoras-fila");
}

void printJobDiscard(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t id = pathID(r);
  // A Conflict thrown here, as when the job has moved on since the page was drawn, goes to the
  // refusal handler given to this route, which draws the page with its message. There is no kick
  // afterwards because discarding adds nothing to print.
  c.printers.DiscardPrintJob(establishmentOf(r), id, c.core.Env().now());
  c.core.audit(r, "print.discard", std::to_string(id), fmt::format("trabalho={}", id));
  redirectOK(w, r, "impressoras-descartado");
}

// The pick rule: empty or "0" is no printer; else a decimal id among `ids`.
// Nothing for an invalid value.
std::optional<std::int64_t> pickPrinter(httpd::Request& r, const std::string& field, const std::set<std::int64_t>& ids) {
  // Zero and nothing are different answers, so callers test for a value first. With ids 3 and 7,
  // "7" gives 7, an empty or missing field and "0" give 0, and "9", "+7" or "abc" give nothing.
  const std::string value(netutil::TrimSpace(r.FormValue(field)));
  if (value.empty() || value == "0") return 0;
  const auto id = netutil::ParseIntField(value, 1, INT64_MAX, {.allowPlus = false});
  if (!id || !ids.contains(*id)) return std::nullopt;
  return *id;
}

// Saves the whole routing form in one go. Everything is read and checked before the first write,
// so a refused form leaves both routes and settings as they were.
void printerRoutesSave(const printingContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = establishmentOf(r);
  std::set<std::int64_t> ids;
  std::vector<store::Station> stations;
  std::vector<store::PrinterRoute> existing;
  for (const store::Printer& p : c.printers.Printers(est)) ids.insert(p.ID);
  stations = stations::activeStations(c.stations, est);
  existing = c.printers.PrinterRoutes(est);
  std::vector<store::PrinterRoute> routes;
  std::set<std::int64_t> active;
  int automatic = 0;
  for (const store::Station& st : stations) {
    // Noted before the station's choice is looked at, so a station set to no printer still counts
    // as shown on the form and its old route is not carried over below.
    active.insert(st.ID);
    const std::string key = std::to_string(st.ID);
    const auto pick = pickPrinter(r, "station_" + key, ids);
    if (!pick) return renderPrinters(c, w, r, "Escolha uma impressora cadastrada para a estação " + st.Name + ".");
    // No route is added, and as the store receives the full list, this is how a station loses the
    // route it had. Its "auto" box is ignored too.
    if (*pick == 0) continue;
    const bool isAuto = r.FormValue("auto_" + key) == "on";
    if (isAuto) ++automatic;
    routes.push_back(store::PrinterRoute{st.ID, *pick, isAuto});
  }
  const auto bill = pickPrinter(r, "bill_printer", ids);
  const auto close = pickPrinter(r, "close_printer", ids);
  if (!bill || !close) return renderPrinters(c, w, r, "Escolha uma impressora cadastrada para a conta.");
  // The routes of stations switched off stay: the form does not show them.
  for (const store::PrinterRoute& rt : existing) {
    if (!active.contains(rt.StationID)) routes.push_back(rt);
  }
  // Printing the bill on request needs a bill printer, so without one the option is saved as off
  // even if the box was ticked.
  const bool onRequest = *bill != 0 && r.FormValue("bill_on_request") == "on";
  c.printers.SetPrinterRoutes(est, routes, c.core.Env().now());
  // Only the three print keys, inside the settings' own write transaction.
  c.est.UpdateSettings(est, [&](store::Settings& st) {
    st.PrintBillPrinterID = *bill;
    st.PrintClosePrinterID = *close;
    st.PrintBillOnRequest = onRequest;
  });
  // The station count includes routes carried over from switched-off stations, while the automatic
  // count covers just those on the form. With two routes chosen and one carried over, it records
  // estacoes=3.
  c.core.audit(r, "printer.routes", "",
          fmt::format("estacoes={} automaticas={} preconta={} fechamento={} ao_pedir_conta={}", routes.size(),
                      automatic, *bill, *close, printYesNo(onRequest)));
  redirectOK(w, r, "impressoras-rotas");
}

// Checks one part of a host name by the usual DNS rule: 1 to 63 letters, digits or hyphens, with
// no hyphen at either end. Capitals fail, so the caller lowers the text first. "cozinha-1" passes;
// "-cozinha", "cozinha_1" and an empty part do not.
bool hostLabelOK(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

// Reduces a stored printer to one state: "off", "failing" or "ok". Off is tested first, so a
// switched-off printer reports no failure even if one is still on record. The failure time, error
// and message are filled for "failing" alone, while the pending count is given in each state.
printerStateJSON printerState(const store::Printer& p) {
  printerStateJSON st{.ID = p.ID, .Name = p.Name, .State = "ok", .Pending = p.Pending};
  if (!p.Active) {
    st.State = "off";
  } else if (p.FailingSince) {
    st.State = "failing";
    st.FailingSince = p.FailingSince;
    st.Error = p.LastError;
    // Without a stored code the message stays empty; passing the empty code on would give the
    // general failure text instead.
    st.Message = p.LastError.empty() ? "" : printErrorMessage(p.LastError);
  }
  return st;
}

// Uses ordered_json so that the keys come out in the order they are added here; the plain json
// type would sort them by name.
nlohmann::ordered_json printerStateObject(const printerStateJSON& st) {
  nlohmann::ordered_json j;
  j["id"] = st.ID;
  j["name"] = st.Name;
  j["state"] = st.State;
  // The key is present in every state, as null when the printer is not failing, so readers can
  // rely on finding it.
  j["failingSince"] = st.FailingSince ? nlohmann::ordered_json(store::FormatTime(*st.FailingSince)) : nullptr;
  j["error"] = st.Error;
  j["message"] = st.Message;
  j["pending"] = st.Pending;
  return j;
}

// Gives a general text for a code the table lacks, so a job or printer with an unfamiliar error
// still shows something.
std::string printErrorMessage(std::string_view code) {
  const auto& messages = printErrorMessages();
  const auto it = messages.find(code);
  return it == messages.end() ? "Falha na impressão." : it->second;
}

// Turns typed text into a host to store, or a message for the form. The text is trimmed, lowered
// and stripped, then tried as an address literal, and only if that fails checked as a name and
// looked up. On success `error` is empty and the addresses are filled, which printerForm needs for
// its own-port check.
printerHost normalizePrinterHost(const env::Resolver& resolve, std::stop_token stop, std::string_view raw) {
  std::string h(netutil::TrimSpace(raw));
  // Takes unsigned char because tolower is undefined for negative values, which bytes of accented
  // letters can be where char is signed.
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  // Accepts an IPv6 address in brackets as used in URLs, so "[fd00::5]" becomes "fd00::5". The
  // last of these steps drops the final dot of a fully written name: "impressora.lan." becomes
  // "impressora.lan". The empty check comes after them, so "[]" or "." counts as no address.
  if (h.starts_with('[')) h.erase(0, 1);
  if (h.ends_with(']')) h.pop_back();
  if (h.ends_with('.')) h.pop_back();
  if (h.empty()) return {"", "Informe o endereço IP da impressora (por exemplo, 192.168.0.50)."};
  if (h.size() > kHostMax) return {"", "Endereço longo demais."};

  // An address literal, IPv6 possibly with a zone (which the policy refuses).
  const std::size_t zone = h.find('%');
  const std::string base = h.substr(0, zone);
  const bool zoneOK = zone == std::string::npos || (zone + 1 < h.size() && base.find(':') != std::string::npos);
  if (const auto ip = netutil::IP::Parse(base); ip && zoneOK) {
    if (zone != std::string::npos || !printerAddrAllowed(*ip)) return {"", kOutside};
    // Returns the parsed address in its own text form, so different spellings can be stored alike,
    // and hands the address back so that literals and names go through the same own-port check.
    return {ip->String(), "", {*ip}};
  }

  // Cuts the name at its dots and checks the parts one by one. For "impressora.lan" the first dot
  // is at 10, giving "impressora"; the search goes on from 11, finds no dot and takes the rest,
  // "lan". Two dots in a row give an empty part, which is refused.
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = h.find('.', at);
    if (!hostLabelOK(std::string_view(h).substr(at, dot == std::string::npos ? std::string::npos : dot - at))) {
      return {"", "Endereço inválido: use o IP da impressora (por exemplo, 192.168.0.50) ou um nome da rede."};
    }
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  std::vector<netutil::IP> addresses;
  try {
    // The lookup happens while the form is being saved, so a name that cannot be found right now
    // is refused too. A name that leads outside the local network gets its own message; other
    // failures suggest typing the IP instead.
    addresses = printerAddress(resolve, std::move(stop), h);
  } catch (const PrinterOutsideNetwork&) {
    return {"", outsideMessage(true)};
  } catch (const std::exception&) {
    return {"", "Não foi possível encontrar esse nome na rede agora. Use o endereço IP da impressora."};
  }
  // Gives back the name, not the address it led to. Deliveries receive the stored host together
  // with the resolver, so the printer's address may change while its name stays. The addresses
  // found now serve the caller's check.
  return {h, "", std::move(addresses), true};
}

void registerPrintingPages(Registrar& r) {
  // Handlers and error lambdas below keep this reference, so the context has to live as long as
  // the routes do.
  const printingContext& c = printingContextOf(r.Core().Service<Printing>());
  shared::deleteDialog(r);
  r.MenuSection(shared::modulesSection());
  r.MenuEntry({.Section = shared::kModulesSection,
               .Label = "Impressoras",
               .Path = "/admin/impressoras",
               .Icon = "log",
               .Hint = "Configure as impressoras da loja",
               .Order = 50,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  // A refused save reopens the form; a job that changed meanwhile is said
  // on the page.
  auto refusal = [&c](std::string message) {
    return ErrorTable::On<store::Conflict>(
        [&c, message](httpd::ResponseWriter& w, httpd::Request& req, const store::Conflict&) {
          renderPrinters(c, w, req, message);
        });
  };
  // One table for both create and update. A duplicate name marks the name field, while the printer
  // limit belongs to no field and passes an empty one; in both cases the dialog reopens with what
  // was typed.
  const ErrorTable& saveErrors = r.Errors({
      ErrorTable::On<store::Duplicate>([&c](httpd::ResponseWriter& w, httpd::Request& req, const store::Duplicate&) {
        printerRefused(c, w, req, "Já existe uma impressora com esse nome.", "name");
      }),
      ErrorTable::On<store::PrinterLimit>(
          [&c](httpd::ResponseWriter& w, httpd::Request& req, const store::PrinterLimit&) {
            printerRefused(c, w, req, fmt::format("O limite é de {} impressoras por estabelecimento.", store::MaxPrinters),
                           "");
          }),
  });
  // Managers can see the page, test, resume, discard and reprint. Creating, changing and deleting
  // printers and choosing routes take an admin.
  r.Route("GET", kPage, AccessManager, handlerOf(c, printersPage, r.Core().StoreErrors()));
  r.Route("POST", kPage, AccessAdmin, handlerOf(c, printerCreate, saveErrors)).policy.audit =
      "printer.create";
  r.Route("POST", "/admin/impressoras/{id}", AccessAdmin, handlerOf(c, printerUpdate, saveErrors))
      .policy.audit = "printer.update";
  r.Route("POST", "/admin/impressoras/{id}/excluir", AccessAdmin, handlerOf(c, printerDelete, r.Core().StoreErrors()))
      .policy.audit = "printer.delete";
  // The audit name set on the route is broader than the entry the handler writes: this one says
  // "printer.update", while printerTest records "printer.test" with the result.
  r.Route("POST", "/admin/impressoras/{id}/teste", AccessManager, handlerOf(c, printerTest, r.Core().StoreErrors()))
      .policy.audit = "printer.update";
  r.Route("POST", "/admin/impressoras/{id}/retomar", AccessManager, handlerOf(c, printerResume, r.Core().StoreErrors()))
      .policy.audit = "printer.update";
  r.Route("POST", "/admin/impressoras/{id}/descartar", AccessManager,
          handlerOf(c, printerDiscardPending, r.Core().StoreErrors()))
      .policy.audit = "printer.update";
  // The id here is a job's, not a printer's. The extra "trabalhos" segment keeps the path apart
  // from the printer routes, including the two that end in "descartar".
  r.Route("POST", "/admin/impressoras/trabalhos/{id}/reimprimir", AccessManager,
          handlerOf(c, printJobReprint, r.Errors({refusal(kJobChanged)})))
      .policy.audit = "printer.update";
  r.Route("POST", "/admin/impressoras/trabalhos/{id}/descartar", AccessManager,
          handlerOf(c, printJobDiscard, r.Errors({refusal("Só dá para descartar trabalho na fila ou que falhou.")})))
      .policy.audit = "printer.update";
  r.Route("POST", "/admin/roteamento-impressao", AccessAdmin, handlerOf(c, printerRoutesSave, r.Core().StoreErrors()))
      .policy.audit = "settings.update";
  registerPrintingAPI(r);
  r.Path({.prefix = "/api/printing", .httpsOnly = true});
  r.Page("admin/impressoras");
  // Finds a value just when printerRefused has stored one on this request. A plain visit or an
  // error not tied to a field gives an empty name, which marks nothing.
  r.FormCheck({"/admin/impressoras", [](httpd::Request& req) {
                 const printerFormField* f = req.Value<printerFormField>();
                 return f ? f->name : std::string();
               }});
  // The keys are the codes the handlers above pass to redirectOK, so a code changed in one place
  // has to be changed in the other for its text to appear.
  r.Flash("impressoras-salva", "Impressora salva.");
  r.Flash("impressoras-excluida", "Impressora excluída. As rotas e os trabalhos dela saíram da fila.");
  r.Flash("impressoras-rotas", "Escolhas de impressão salvas.");
  r.Flash("impressoras-fila", "O trabalho voltou para a fila.");
  r.Flash("impressoras-descartado", "Trabalho descartado.");
  r.Flash("impressoras-retomada", "A fila desta impressora volta a tentar agora.");
  r.Flash("impressoras-descartados", "Trabalhos pendentes da impressora descartados.");
}

}  // namespace corvanel::web::printing
