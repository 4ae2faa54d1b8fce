// The menu sheet's routes: the export of the menu and the import template
// as CSV or XLSX, and the import page with its preview and confirmation.

#include <nlohmann/json.hpp>

#include "codec/base64.h"
#include "features/menu/menu_internal.h"
#include "features/menu/menu_sheet.h"
#include "spreadsheet/writer.h"
#include "store/errors.h"
#include "web/core.h"
#include "web/views/format.h"

namespace corvanel::web::menu {
namespace {

using nlohmann::json;

constexpr const char* kXLSXType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::size_t kCSVBuffer = 4096;
constexpr std::size_t kMaxReadUpload = 1048577;  // one byte past the sheet limit reads as too large
constexpr std::int64_t kMaxImportRequest = 2097152;
constexpr const char* kNoFile = "Selecione um arquivo CSV ou XLSX válido.";
constexpr const char* kImportFailed = "Não foi possível salvar a importação. Nenhum item foi alterado.";

const std::vector<double> kExportWidths = {24, 32, 48, 14, 14, 32, 32, 16, 18, 16, 12};
const std::vector<double> kTemplateWidths = {24, 32, 48, 18, 18, 32, 32, 16, 18, 16, 12};

spreadsheet::Row HeaderRow() {
  spreadsheet::Row row;
  for (const std::string& h : menuSheetHeaders()) row.emplace_back(h);
  return row;
}

void AttachmentHeaders(httpd::ResponseWriter& w, const char* type, const std::string& name) {
  w.Headers().Set("Content-Type", type);
  w.Headers().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
}

// Writes the CSV body (byte order mark, header, lines) through a buffer of
// 4 KiB. Failures while sending are not reported: the answer has begun.
void WriteCSV(httpd::ResponseWriter& w, const std::vector<menuSheetLine>& lines) {
  std::string buf(kBOM);
  appendMenuCSVHeader(buf);
  for (const menuSheetLine& l : lines) {
    appendMenuCSVLine(buf, l);
    if (buf.size() >= kCSVBuffer) {
      w.Write(buf);
      buf.clear();
    }
  }
  if (!buf.empty()) w.Write(buf);
}

void ExportMenu(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::vector<store::MenuSection> menu = c.menu.Menu(menuEstablishment(r));
  std::vector<menuSheetLine> lines;
  for (const store::MenuSection& sec : menu) {
    for (const store::MenuItem& it : sec.Items) lines.push_back(menuSheetLineOf(sec.Category.Name, it));
  }
  c.core.audit(r, "menu.export", "", std::to_string(lines.size()) + " itens");

  if (r.path.ends_with(".xlsx")) {
    spreadsheet::Sheet sheet{.Name = "Planilha", .Rows = {HeaderRow()}, .Widths = kExportWidths};
    for (const menuSheetLine& l : lines) sheet.Rows.push_back(menuXLSXRow(l));
    std::string body;
    try {
      spreadsheet::WriteSheets([&body](std::string_view bytes) { body.append(bytes); }, {sheet});
    } catch (const std::exception& e) {
      throw InternalError(e, "Falha ao exportar cardápio", {{"error", e.what()}});
    }
    AttachmentHeaders(w, kXLSXType, "cardapio.xlsx");
    w.WriteHeader(200);
    w.Write(body);
    return;
  }
  AttachmentHeaders(w, "text/csv; charset=utf-8", "cardapio.csv");
  w.WriteHeader(200);
  WriteCSV(w, lines);
}

void ImportTemplate(const menuContext&, httpd::ResponseWriter& w, httpd::Request& r) {
  const menuSheetLine example = menuTemplateLine();
  if (r.path.ends_with(".xlsx")) {
    AttachmentHeaders(w, kXLSXType, "modelo-cardapio.xlsx");
    w.WriteHeader(200);
    spreadsheet::Sheet sheet{
        .Name = "Planilha", .Rows = {HeaderRow(), menuXLSXRow(example)}, .Widths = kTemplateWidths};
    try {
      spreadsheet::WriteSheets([&w](std::string_view bytes) { w.Write(bytes); }, {sheet});
    } catch (const std::exception&) {
      // The answer has begun: nothing left to tell the client.
    }
    return;
  }
  AttachmentHeaders(w, "text/csv; charset=utf-8", "modelo-cardapio.csv");
  w.WriteHeader(200);
  WriteCSV(w, {example});
}

// The standard, padded Base64 of the confirmation form; none when it does
// not decode.
std::optional<std::string> DecodePayload(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
  return codec::DecodeBase64Unpadded(text, {});
}

struct importPage {
  std::string Error;
  const menuImportPlan* Plan = nullptr;
  std::string Filename;
  std::string Payload;
  bool Done = false;
  int Saved = 0;
};

json PlanModel(const menuImportPlan& plan) {
  json rows = json::array();
  for (const menuImportRow& l : plan.Rows) {
    std::string result = l.Error;
    if (result.empty()) result = l.Item ? "Atualizar" : "Criar";
    rows.push_back(json{{"Line", std::to_string(l.Line)},
                        {"Category", l.Category},
                        {"Name", l.Name},
                        {"Description", l.Description},
                        {"Price", views::Money(l.Price)},
                        {"Available", l.Available ? "Sim" : "Não"},
                        {"Extra", l.Extra},
                        {"Result", result},
                        {"Invalid", !l.Error.empty()}});
  }
  return json{{"Rows", std::move(rows)},
              {"Categories", std::to_string(plan.Categories)},
              {"New", std::to_string(plan.New)},
              {"Updated", std::to_string(plan.Updated)},
              {"Invalid", std::to_string(plan.Invalid)}};
}

void RenderImport(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status, const importPage& p) {
  json data{{"Error", p.Error}, {"Filename", p.Filename}, {"Payload", p.Payload}, {"Done", p.Done},
            {"Saved", std::to_string(p.Saved)}, {"Confirm", p.Plan != nullptr && !p.Done}};
  if (p.Plan) data["Plan"] = PlanModel(*p.Plan);
  c.core.render(w, r, status, "admin/menu_import", "Importar cardápio", data);
}

// A confirmed import that the store refused: the import page shows the plan
// again with why nothing was saved, 400 for a price the store refuses, 500
// for any other failure (whose text `what` is, for the log).
class importFailed : public std::runtime_error {
 public:
  importFailed(const std::exception& cause, importPage page, menuImportPlan plan)
      : std::runtime_error(cause.what()), page(std::move(page)), plan(std::move(plan)) {
    this->page.Plan = nullptr;  // the answer points it at `plan`
    if (const auto* price = dynamic_cast<const store::MenuImportPriceError*>(&cause)) {
      this->page.Error = "Nenhum item foi alterado. " + price->Message;
      status = 400;
    } else {
      this->page.Error = kImportFailed;
    }
  }
  importPage page;
  menuImportPlan plan;
  int status = 500;
};

void ImportFailed(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r, const importFailed& e) {
  // The failure's one line, with the request and its route (a path of no token).
  c.core.logAt(logging::Level::Error, "Falha ao importar cardápio",
               {{"error", e.what()},
                {"req_id", logging::Clip(w.Headers().Get("X-Request-Id"))},
                {"route", logging::Clip(r.pattern)}});
  importPage page = e.page;
  page.Plan = &e.plan;
  RenderImport(c, w, r, e.status, page);
}

// A sheet that does not read is answered on the import page with the
// reason (a page with no plan, so nothing to confirm).
void SheetRefused(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r, const menuSheetError& e) {
  importPage page;
  page.Error = e.what();
  RenderImport(c, w, r, 400, page);
}

void ImportMenu(const menuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.method != "POST") return RenderImport(c, w, r, 200, {});
  const bool confirm = r.FormValue("confirm") == "1";
  importPage page;
  page.Filename = r.FormValue("filename");

  std::optional<std::string> bytes;
  if (confirm) {
    bytes = DecodePayload(r.FormValue("payload"));
  } else if (httpd::MultipartForm* form = r.Multipart()) {
    if (const httpd::FormFile* file = form->File("file")) {
      try {
        bytes = file->ReadAll();
        if (bytes->size() > kMaxReadUpload) bytes->resize(kMaxReadUpload);
        page.Filename = file->filename;
      } catch (const std::exception&) {
        bytes.reset();
      }
    }
  }
  if (!bytes) {
    page.Error = kNoFile;
    return RenderImport(c, w, r, 400, page);
  }

  std::vector<menuImportRow> lines = parseMenuSheet(*bytes, page.Filename);
  const std::int64_t est = menuEstablishment(r);
  std::vector<store::MenuSection> menu = c.menu.Menu(est);
  const menuImportPlan plan = planMenuImport(std::move(lines), menu);
  page.Plan = &plan;
  page.Payload = codec::EncodeBase64(*bytes, codec::Base64Alphabet::Standard, codec::Base64Padding::With);
  if (!confirm) return RenderImport(c, w, r, 200, page);

  std::vector<store::MenuImportRow> rows;
  for (const menuImportRow& l : plan.Rows) {
    if (!l.Error.empty()) continue;
    rows.push_back({.Category = l.Category,
                    .Name = l.Name,
                    .Description = l.Description,
                    .PriceCents = l.Price,
                    .Available = l.Available,
                    .Data = l.Data});
  }
  store::MenuImportStats stats;
  try {
    stats = c.menu.ImportMenu(est, rows);
  } catch (const std::exception& e) {
    throw importFailed(e, page, plan);
  }
  page.Saved = stats.New + stats.Updated;
  page.Done = true;
  c.core.audit(r, "menu.import", "", std::to_string(page.Saved) + " itens salvos");
  RenderImport(c, w, r, 200, page);
}

}  // namespace

void registerMenuSheet(Registrar& r, const menuContext& c) {
  const ErrorTable& importErrors = r.Errors({
      ErrorTable::On<menuSheetError>(
          [&c](httpd::ResponseWriter& w, httpd::Request& req, const menuSheetError& e) { SheetRefused(c, w, req, e); }),
      ErrorTable::On<importFailed>(
          [&c](httpd::ResponseWriter& w, httpd::Request& req, const importFailed& e) { ImportFailed(c, w, req, e); }),
  });
  r.Route("GET", "/admin/cardapio/exportar.csv", AccessManager, handlerOf(c, ExportMenu, r.Core().StoreErrors()));
  r.Route("GET", "/admin/cardapio/exportar.xlsx", AccessManager, handlerOf(c, ExportMenu, r.Core().StoreErrors()));
  r.Route("GET", "/admin/cardapio/importar/modelo.csv", AccessManager,
          handlerOf(c, ImportTemplate, r.Core().StoreErrors()));
  r.Route("GET", "/admin/cardapio/importar/modelo.xlsx", AccessManager,
          handlerOf(c, ImportTemplate, r.Core().StoreErrors()));
  r.Route("GET", "/admin/cardapio/importar", AccessManager, handlerOf(c, ImportMenu, importErrors));
  // The manager check runs first, then the 2 MiB pre-parse of the upload,
  // then (inside the media lock) the CSRF token, which travels in the
  // multipart body and so can be read only after the parse.
  RoutePolicy& post =
      r.Route("POST", "/admin/cardapio/importar", AccessManager, handlerOf(c, ImportMenu, importErrors))
          .policy;
  post.mediaLock = true;
  post.uploadLimit = kMaxImportRequest;
  r.Page("admin/menu_import");
}

}  // namespace corvanel::web::menu
