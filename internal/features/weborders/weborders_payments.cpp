// Staff settle web orders: a payment registered as the customer paid it
// (cash with change, card, Pix or another method, with tip), a payment
// voided by a manager with a reason, the Pix code of what is still due, and
// the printable receipt of the order for 58 or 80 mm thermal paper.
//
// Payments live on the web order's bill, which the store opens at the first
// one; so each change is announced twice: as a `bill` event with the bill's
// totals (cash screens and the bill hooks) and as a web-order notice (the
// board). The settings are read before the store is called: once the
// payment or void has committed nothing can turn the answer into a failure,
// so a client that retries after an error never records a payment twice.

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/middleware.h"
#include "codec/base64.h"
#include "features/bills/bills_web.h"
#include "features/weborders/weborders_json.h"
#include "features/weborders/weborders_public.h"
#include "jsonutil/json_read.h"
#include "store/menu_rules.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::weborders {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kPayBadWidth = "Largura inválida: use 58 ou 80.";
constexpr std::string_view kPayBillUnread = "Falha ao ler a conta do pedido pela web";

// A refusal with its code's message and the members the client acts on.
void payRefuse(httpd::ResponseWriter& w, int status, std::string_view code,
               ordered_json extra = ordered_json::object()) {
  ordered_json body{{"code", code}, {"error", webMessage(code)}};
  for (auto& [k, v] : extra.items()) body[k] = std::move(v);
  jsonResponse(w, status, body);
}

// A body member as the decoders of web orders read it: absent or null
// leaves the target as it is; another type (an integer read strictly, by
// jsonutil::StrictInt) throws json::type_error, which webDecode answers
// "JSON inválido.".
void payInteger(const json& body, std::string_view key, std::int64_t& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return;
  out = jsonutil::StrictInt(*it);
}
void payText(const json& body, std::string_view key, std::string& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return;
  out = it->get<std::string>();
}
// A body is one object, or null for none.
void payObject(const json& body) {
  if (!body.is_object() && !body.is_null()) throw json::type_error::create(302, "object expected", nullptr);
}

// The path value as a decimal id; 0 when it is not one, which the store
// answers as not found.
std::int64_t payPathID(const httpd::Request& r, const char* name) {
  const std::string text = r.PathValue(name);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size() ? id : 0;
}

const store::User& payUser(const httpd::Request& r) { return *auth::User(r); }

// The Pix receiver when the establishment takes Pix, else nothing.
std::optional<bills::billPixConfig> payPix(const store::Settings& settings) {
  if (!webPixReady(settings)) return std::nullopt;
  return bills::billPixConfigured(settings);
}

// Announces the web order's bill after a payment or void under the hook
// event `event`: a `bill` event with its totals and the bill's hooks.
// Nothing before the first payment opened a bill.
void webBillNotice(const webContext& c, std::string_view event, const store::WebOrder& order) {
  if (!order.BillID) return;
  store::BillView bill;
  try {
    bill = c.bills.Bill(order.EstablishmentID, *order.BillID);
  } catch (const std::exception& e) {
    // The change stands; only the bill screens miss this announcement.
    c.core.logAt(logging::Level::Error, kPayBillUnread, {{"error", e.what()}, {"web_order_id", order.ID}});
    return;
  }
  bills::billPublishEvent(c.core, event, bill.Summary());
}

// ---- Handlers ----

// POST /api/pedidos-web/{id}/pagamentos
void webPayment(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::BillPaymentInput in;
  if (!webDecode(w, r, [&in](const json& body) {
        payObject(body);
        if (body.is_null()) return;
        payText(body, "method", in.Method);
        payInteger(body, "amountCents", in.AmountCents);
        payInteger(body, "tipCents", in.TipCents);
        if (const auto it = body.find("tenderedCents"); it != body.end() && !it->is_null()) {
          std::int64_t tendered = 0;
          payInteger(body, "tenderedCents", tendered);
          in.TenderedCents = tendered;
        }
        payText(body, "txid", in.TxID);
        // This endpoint takes no payer: a "payer" member is ignored.
      })) {
    return;
  }
  const store::User& u = payUser(r);
  // Read before anything changes: a failure here answers 500 with nothing
  // recorded.
  const store::Settings settings = c.establishments.Settings(u.EstablishmentID);
  // Once committed, what follows neither throws nor changes the answer.
  const auto [order, payment] = c.commands.AddPayment(
      u.EstablishmentID, pathID(r), in, u.ID, c.now(),
      [&c, &r](const store::WebOrder& order, const store::BillPayment& payment) {
        c.core.audit(r, "web_order.payment", std::to_string(order.ID),
                     webAuditDetail(order) + " forma=" + payment.Method + " valor=" + bills::billMoney(payment.AmountCents) +
                         " gorjeta=" + bills::billMoney(payment.TipCents));
        webBillNotice(c, "payment", order);
      });

  ordered_json staff = webStaffJSON(order, settings);
  ordered_json entry = nullptr;
  for (const ordered_json& p : staff["payments"]) {
    if (p["id"] == payment.ID) entry = p;
  }
  jsonResponse(
      w, 200,
      ordered_json{{"order", std::move(staff)}, {"payment", std::move(entry)}, {"changeCents", payment.ChangeCents}});
}

// POST /api/pedidos-web/{id}/pagamentos/{payment}/estornar (managers only)
void webPaymentVoid(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string reason;
  if (!webDecode(w, r, [&reason](const json& body) {
        payObject(body);
        if (!body.is_null()) payText(body, "reason", reason);
      })) {
    return;
  }
  const store::User& u = payUser(r);
  const std::int64_t paymentID = payPathID(r, "payment");
  const store::Settings settings = c.establishments.Settings(u.EstablishmentID);
  const store::WebOrder order =
      c.commands.VoidPayment(u.EstablishmentID, pathID(r), paymentID, reason, u.ID, c.now(),
                             [&c, &r, paymentID](const store::WebOrder& order) {
                               c.core.audit(r, "web_order.payment_void", std::to_string(order.ID),
                                            webAuditDetail(order) + " pagamento=" + std::to_string(paymentID));
                               webBillNotice(c, "payment_void", order);
                             });
  jsonResponse(w, 200, ordered_json{{"order", webStaffJSON(order, settings)}});
}

// GET /api/pedidos-web/{id}/pix: the Pix code of the balance. Staff may show
// one for any order, whatever the customer chose and whether guests see Pix.
void webStaffPix(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = payUser(r).EstablishmentID;
  const store::WebOrder order = c.webOrders.WebOrder(est, pathID(r));
  const store::Settings settings = c.establishments.Settings(est);
  const std::optional<bills::billPixConfig> pix = payPix(settings);
  if (!pix) return payRefuse(w, 409, "pix_disabled");
  std::optional<ordered_json> code = webPixCode(*pix, order);
  if (!code) return payRefuse(w, 409, store::webordercode::OverBalance, ordered_json{{"balanceCents", 0}});
  jsonResponse(w, 200, *code);
}

// ---- The printed receipt ----

// The receipt's own texts: money as the pages write it, the mode and the
// payment in words.
json payReceiptView(const store::WebOrder& order, const ordered_json& staff) {
  const bool delivery = order.Mode == "delivery";
  json items = json::array();
  for (const ordered_json& line : staff["items"]) {
    json options = json::array();
    for (const ordered_json& o : line["options"]) options.push_back(o.value("name", ""));
    items.push_back(json{{"Quantity", line["quantity"]},
                         {"Name", line["name"]},
                         {"Options", std::move(options)},
                         {"Note", line.value("note", "")},
                         {"Total", views::Money(line["totalCents"].get<std::int64_t>())}});
  }
  std::string payment;
  if (order.PaymentMethod == "cash") {
    payment = "dinheiro";
    if (order.ChangeForCents) {
      // What the customer hands over, and the change to take along for what
      // is still to pay.
      payment += " (troco para " + views::MoneyUnbroken(*order.ChangeForCents);
      if (const std::int64_t change = store::ChangeToBringCents(order); change > 0) {
        payment += "; levar troco de " + views::MoneyUnbroken(change);
      }
      payment += ")";
    }
  } else if (order.PaymentMethod == "card") {
    payment = delivery ? "cartão na entrega" : "cartão na retirada";
  } else if (order.PaymentMethod == "pix") {
    payment = "Pix";
  } else {
    payment = order.PaymentMethod;
  }
  const ordered_json& address = staff["address"];
  json addr = nullptr;
  if (address.is_object()) {
    addr = json{{"Street", address["street"]},
                {"Number", address["number"]},
                {"Complement", address["complement"]},
                {"District", address["district"]},
                {"Reference", address["reference"]}};
  }
  const std::int64_t fee = staff["deliveryFeeCents"].get<std::int64_t>();
  const std::int64_t paid = staff["paidCents"].get<std::int64_t>();
  return json{{"Delivery", delivery},
              {"ModeText", delivery ? "ENTREGA" : "RETIRADA NO BALCÃO"},
              {"Erased", staff["erased"]},
              {"Name", staff["name"]},
              {"Phone", staff["phoneDisplay"]},
              {"Address", std::move(addr)},
              {"DiscardAfter", delivery ? "entrega" : "retirada"},
              {"Items", std::move(items)},
              {"Note", staff["note"]},
              {"Subtotal", views::Money(staff["subtotalCents"].get<std::int64_t>())},
              {"HasFee", fee != 0},
              {"Fee", views::Money(fee)},
              {"Total", views::Money(staff["totalCents"].get<std::int64_t>())},
              {"HasPaid", paid != 0},
              {"Paid", views::Money(paid)},
              {"Balance", views::Money(staff["balanceCents"].get<std::int64_t>())},
              {"Payment", payment}};
}

// GET /painel/pedidos-web/{id}/imprimir?largura=58|80
void webPrint(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<bills::billPaper> paper = bills::billPaperOf(r.Query().Get("largura"));
  if (!paper) return httpd::Error(w, kPayBadWidth, 400);
  // The receipt's column: 2 mm margins around 50 mm (58 mm paper) or 72 mm.
  paper->margin = 2;
  paper->content = paper->width == 58 ? 50 : 72;

  const std::int64_t est = payUser(r).EstablishmentID;
  const store::WebOrder order = c.webOrders.WebOrder(est, pathID(r));
  store::Establishment establishment;
  store::Settings settings;
  try {
    establishment = c.establishments.Establishment(est);
    settings = c.establishments.Settings(est);
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha no pedido pela web",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
  }
  const ordered_json staff = webStaffJSON(order, settings);

  // The Pix block: only for a Pix order with something to pay and Pix set
  // up; the image is drawn from our own QR SVG and left out on any failure.
  std::optional<std::string> pixImage;
  if (order.PaymentMethod == "pix" && store::BalanceCents(order) > 0) {
    if (const std::optional<bills::billPixConfig> pix = payPix(settings)) {
      try {
        if (const std::optional<ordered_json> code = webPixCode(*pix, order)) {
          pixImage = "data:image/svg+xml;base64," + codec::EncodeBase64((*code)["qrSvg"].get<std::string>(),
                                                                        codec::Base64Alphabet::Standard,
                                                                        codec::Base64Padding::With);
        }
      } catch (const std::exception& e) {
        c.core.logAt(logging::Level::Warn, "Falha ao gerar o código Pix do pedido pela web",
                     {{"error", e.what()}, {"web_order_id", order.ID}});
      }
    }
  }
  const int height =
      10 * static_cast<int>(staff["items"].size()) + (staff["address"].is_null() ? 95 : 120) + (pixImage ? 50 : 0);

  w.Headers().Set("Cache-Control", "no-store");
  const timezone::LocalTime at = store::ScheduleLocation(settings.Timezone).ToLocal(c.now());
  json data{
      {"Establishment", {{"ID", establishment.ID}, {"Name", establishment.Name}}},
      {"Order", json(staff)},
      {"Width", std::to_string(paper->width)},
      {"Height", height},
      {"Content", paper->content},
      {"PrintedAt", fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", at.Day, at.Month, at.Year, at.Hour, at.Minute)},
      {"PageStyle", bills::billPrintStyle(*paper, height)},
      {"OtherWidth", std::to_string(paper->other)},
      {"Receipt", payReceiptView(order, staff)},
  };
  if (pixImage) {
    // The data URL holds Base64 only and the alt text is a money text, both
    // of ours; escaped all the same. The templates' URL filter would drop a
    // data: URL, so the element comes whole.
    data["PixImage"] = *pixImage;
    data["PixQR"] = "<img class=\"bill-print-qr\" src=\"" + views::HTMLEscape(*pixImage) + "\" alt=\"" +
                    views::HTMLEscape("QR Code do Pix no valor de " + views::Money(store::BalanceCents(order))) + "\">";
  }
  c.core.render(w, r, 200, "public/pedido_web_imprimir", staff["label"].get<std::string>(), std::move(data));
}

}  // namespace

void registerWebOrdersPayments(Registrar& r, const webContext& c, const ErrorTable& errors) {
  const ErrorTable& pages = r.Core().StoreErrors();
  r.Route("GET", "/painel/pedidos-web/{id}/imprimir", AccessUser, handlerOf(c, webPrint, pages));
  r.Route("GET", "/api/pedidos-web/{id}/pix", AccessUser, handlerOf(c, webStaffPix, errors));
  r.Route("POST", "/api/pedidos-web/{id}/pagamentos", AccessUser, handlerOf(c, webPayment, errors));
  // The manager level wraps the handler in the role check of admins and
  // managers.
  r.Route("POST", "/api/pedidos-web/{id}/pagamentos/{payment}/estornar", AccessManager,
          handlerOf(c, webPaymentVoid, errors));
  r.Page("public/pedido_web_imprimir");
}

}  // namespace corvanel::web::weborders
