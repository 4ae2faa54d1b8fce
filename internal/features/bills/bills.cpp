// The bill's shared vocabulary on the web: its JSON, its event, its texts,
// the reader of its request bodies and the answer of its errors.

#include "features/bills/bills_web.h"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "events/bus.h"
#include "web/core.h"
#include "web/hooks.h"
#include "features/bills/bills_internal.h"
#include "features/calls/calls.h"
#include "jsonutil/json_read.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "web/json_body.h"
#include "web/responses.h"

namespace corvanel::web::bills {

namespace {

using nlohmann::ordered_json;

// Both arms are wrapped in ordered_json to give the conditional one type. A missing time becomes
// an explicit null, so the key is still present.
ordered_json optionalTime(const std::optional<store::Time>& t) {
  return t ? ordered_json(calls::callTime(*t)) : ordered_json(nullptr);
}

// The magnitude of a signed amount, without negating INT64_MIN.
std::uint64_t magnitude(std::int64_t v) {
  // Inverting the bits and adding one in unsigned arithmetic is well defined for every value: -5
  // inverts to 4 and gives 5, and INT64_MIN gives 2^63.
  return v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
}

// "<sign><whole>,<two digits>" of hundredths.
std::string hundredths(std::int64_t v) {
  // The sign is printed apart from the digits because the whole part may be zero: -5 must read
  // "-0,05", and dividing alone would lose the minus. 12345 gives "123,45", without thousands
  // separators.
  const std::uint64_t m = magnitude(v);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu,%02llu", v < 0 ? "-" : "", static_cast<unsigned long long>(m / 100),
                static_cast<unsigned long long>(m % 100));
  return buf;
}

// A plain range test does not depend on the locale and accepts no bytes of accented UTF-8 text.
bool digit(char c) { return c >= '0' && c <= '9'; }

// The number of ASCII digits at the start of `s`.
std::size_t digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && digit(s[n])) ++n;
  return n;
}

// One to three digits, one or more ".ddd" groups, "," and two digits.
bool groupedDecimal(std::string_view s) {
  // For "1.234,56" this takes "1", the loop takes ".234", and ",56" must be what is left. "1.234"
  // without cents is refused here, and by plainDecimal too, because three digits follow its
  // separator.
  std::size_t n = digits(s);
  if (n < 1 || n > 3) return false;
  s.remove_prefix(n);
  int groups = 0;
  while (!s.empty() && s[0] == '.') {
    // digits() counts the whole run, so a group of four digits fails as well as one of two. After
    // this check the prefix of 4 is exactly the dot and its three digits.
    if (digits(s.substr(1)) != 3) return false;
    s.remove_prefix(4);
    ++groups;
  }
  // At least one group is required; a number without groups is left to plainDecimal.
  return groups > 0 && s.size() == 3 && s[0] == ',' && digits(s.substr(1)) == 2;
}

// One to nine digits, optionally "," or "." and one or two digits.
bool plainDecimal(std::string_view s) {
  const std::size_t n = digits(s);
  if (n < 1 || n > 9) return false;
  s.remove_prefix(n);
  if (s.empty()) return true;
  if (s[0] != ',' && s[0] != '.') return false;
  const std::size_t f = digits(s.substr(1));
  // The size check refuses anything after the decimals, such as "12,5x". A bare separator as in
  // "12," fails because f is 0.
  return (f == 1 || f == 2) && s.size() == 1 + f;
}

// Used for faults of the body as a whole, so unlike billErrorCode's answers it names no field.
void invalidBody(httpd::ResponseWriter& w, std::string_view message) {
  jsonResponse(w, 400, ordered_json{{"code", "invalid"}, {"error", std::string(message)}});
}

// The message of an invalid input field.
std::string_view fieldMessage(std::string_view field) {
  // Keep the array size equal to the number of rows: spare entries would be blank pairs, and an
  // empty field name would then match one and return an empty message.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> messages{{
      {"people", "Informe de 1 a 999 pessoas."},
      {"discountCents", "Informe um desconto igual ou maior que zero."},
      {"reason", "Informe o motivo, com até 200 caracteres."},
      {"method", "Forma de pagamento inválida."},
      {"amountCents", "Informe um valor maior que zero."},
      {"tipCents", "Gorjeta inválida."},
      {"tenderedCents", "O valor entregue precisa cobrir o pagamento e a gorjeta."},
      {"payer", "O pagante aceita até 40 caracteres."},
      {"txid", "O identificador aceita até 40 letras, números, ponto, hífen ou sublinhado."},
      {"split", "Informe a divisão entre 0 e 99 partes."},
      {"status", "Situação de conta inválida."},
  }};
  for (const auto& [name, message] : messages) {
    if (name == field) return message;
  }
  // Reached for a field without a row above, so a new field still gets an answer, only a general
  // one.
  return "Dados inválidos.";
}

}  // namespace

// ---- JSON ----

nlohmann::ordered_json billPaymentJSON(const store::BillPayment& p) {
  // ordered_json writes keys in the order they are first assigned, so the order of these lines is
  // the order in the answer.
  ordered_json j;
  j["id"] = p.ID;
  j["method"] = p.Method;
  j["amountCents"] = p.AmountCents;
  j["tipCents"] = p.TipCents;
  // Null says that no tendered amount was recorded, which a client can tell apart from zero.
  j["tenderedCents"] = p.TenderedCents ? ordered_json(*p.TenderedCents) : ordered_json(nullptr);
  j["changeCents"] = p.ChangeCents;
  j["payer"] = p.Payer;
  j["txid"] = p.TxID;
  j["receivedAt"] = calls::callTime(p.ReceivedAt);
  j["receivedByName"] = p.ReceivedByName;
  // Only the fact of voiding is sent, not its time. billView lists voided payments along with the
  // others, so a reader of the list must check this flag.
  j["voided"] = p.VoidedAt.has_value();
  j["voidReason"] = p.VoidReason;
  return j;
}

// Copies the totals as the store worked them out and adds nothing up itself, so the lines and the
// sums agree only as far as the given view does.
nlohmann::ordered_json billView(const store::BillView& b) {
  ordered_json items = ordered_json::array();
  for (const store::BillItem& it : b.Items) {
    ordered_json options = ordered_json::array();
    for (const store::OrderItemOption& o : it.Options) {
      options.push_back(ordered_json{{"groupName", o.GroupName}, {"name", o.Name}, {"priceDeltaCents", o.PriceDeltaCents}});
    }
    ordered_json line;
    line["orderId"] = it.OrderID;
    line["orderItemId"] = it.OrderItemID;
    line["name"] = it.Name;
    line["quantity"] = it.Quantity;
    line["unitPriceCents"] = it.UnitPriceCents;
    line["totalCents"] = it.TotalCents;
    line["options"] = std::move(options);
    line["note"] = it.Note;
    line["status"] = it.Status;
    line["createdAt"] = calls::callTime(it.CreatedAt);
    items.push_back(std::move(line));
  }
  ordered_json payments = ordered_json::array();
  for (const store::BillPayment& p : b.Payments) payments.push_back(billPaymentJSON(p));

  const store::BillTotals& t = b.Totals;
  ordered_json j;
  j["id"] = b.ID;
  j["tableId"] = b.TableID;
  j["tableLabel"] = b.TableLabel;
  j["status"] = b.Status;
  j["openedAt"] = calls::callTime(b.OpenedAt);
  j["closedAt"] = optionalTime(b.ClosedAt);
  j["closeReason"] = b.CloseReason;
  j["people"] = b.People;
  j["requestedMethod"] = b.RequestedMethod;
  j["requestedSplit"] = b.RequestedSplit;
  j["items"] = std::move(items);
  j["subtotalCents"] = t.SubtotalCents;
  j["discountCents"] = t.DiscountCents;
  j["discountReason"] = b.DiscountReason;
  j["serviceEnabled"] = b.ServiceEnabled;
  j["servicePercentBp"] = b.ServiceBP;
  j["serviceCents"] = t.ServiceCents;
  j["couvertEnabled"] = b.CouvertEnabled;
  j["couvertUnitCents"] = b.CouvertUnitCents;
  j["couvertLabel"] = b.CouvertLabel;
  j["couvertCents"] = t.CouvertCents;
  j["totalCents"] = t.TotalCents;
  j["paidCents"] = t.PaidCents;
  j["tipCents"] = t.TipCents;
  j["balanceCents"] = t.BalanceCents;
  j["payments"] = std::move(payments);
  j["changeSeq"] = b.ChangeSeq;
  return j;
}

// The short form for lists, without items, payments or the parts of the total. Its keys match
// those of billView, so a client can read the shared ones the same way.
nlohmann::ordered_json billSummaryJSON(const store::BillSummary& b) {
  ordered_json j;
  j["id"] = b.ID;
  j["tableId"] = b.TableID;
  j["tableLabel"] = b.TableLabel;
  j["status"] = b.Status;
  j["openedAt"] = calls::callTime(b.OpenedAt);
  j["closedAt"] = optionalTime(b.ClosedAt);
  j["people"] = b.People;
  j["totalCents"] = b.Totals.TotalCents;
  j["paidCents"] = b.Totals.PaidCents;
  j["balanceCents"] = b.Totals.BalanceCents;
  j["requestedMethod"] = b.RequestedMethod;
  j["requestedSplit"] = b.RequestedSplit;
  return j;
}

// ---- Events ----

void billEvent(Core& core, const std::string& event, std::int64_t establishmentID, std::int64_t billID,
               std::int64_t tableID) {
  // Only the three ids are filled in; status, people and totals keep their default values, so what
  // is queued identifies the bill without describing it.
  store::BillSummary bill;
  bill.ID = billID;
  bill.EstablishmentID = establishmentID;
  bill.TableID = tableID;
  queueLater(core, "bill", events::Later<BillChanged>{.name = event, .event = BillChanged{.event = event, .bill = bill}});
}

// ---- Texts ----

std::string billMoney(std::int64_t cents) { return hundredths(cents); }

// Shortens the two decimals: 1250 goes from "12,50" to "12,5", and 1000 from "10,00" through "10,"
// to "10". The comma stops the stripping, so zeros of the whole part stay, and 0 gives "0".
std::string billPercentText(std::int64_t bp) {
  std::string out = hundredths(bp);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

// Reads typed money or a percentage into hundredths: "R$ 1.234,50" gives 123450 and "12,5%" gives
// 1250. A minus sign, an empty text or other characters give nullopt, since both accepted forms
// must start with a digit.
std::optional<std::int64_t> billDecimal(std::string_view text) {
  std::string_view s = netutil::TrimSpace(text);
  if (s.starts_with("R$")) s = netutil::TrimSpace(s.substr(2));
  if (s.ends_with("%")) s = netutil::TrimSpace(s.substr(0, s.size() - 1));
  std::string rest;
  // The grouping dots have to go before the separator is looked up: in "1.234,56" the search below
  // would otherwise stop at the first dot.
  if (groupedDecimal(s)) {
    for (char c : s) {
      if (c != '.') rest += c;
    }
  } else if (plainDecimal(s)) {
    rest = s;
  } else {
    return std::nullopt;
  }
  // Without a separator this is npos; substr then takes the whole text and the fraction stays
  // empty.
  const std::size_t sep = rest.find_first_of(",.");
  const std::string_view whole = std::string_view(rest).substr(0, sep);
  std::string fraction = sep == std::string::npos ? "" : rest.substr(sep + 1);
  // The grouped form has no length limit: stop as soon as the cap is passed.
  std::int64_t reais = 0;
  for (char c : whole) {
    reais = reais * 10 + (c - '0');
    // Checking after each digit keeps the value far below the 64-bit limit however long the input
    // is. Exactly 1000000000 still passes; the plain form, with at most nine digits, cannot reach
    // the cap.
    if (reais > 1000000000) return std::nullopt;
  }
  // One decimal means tenths: "12,5" becomes "50", so 12 * 100 + 50 = 1250. The checks above allow
  // one or two decimals, so after padding both digits exist.
  if (fraction.size() == 1) fraction += '0';
  const std::int64_t cents = fraction.empty() ? 0 : (fraction[0] - '0') * 10 + (fraction[1] - '0');
  return reais * 100 + cents;
}

// ---- Request bodies ----

bool billBody(httpd::ResponseWriter& w, httpd::Request& r, std::initializer_list<billField> fields,
              bool allowEmpty) {
  // blankIsNull follows allowEmpty: where a body is optional, a blank one arrives as null and
  // takes the early success below.
  const JSONBodyRules rules{.limit = 8192,
                            .media = JSONMedia::DistinctParameters,
                            .readFirst = true,
                            .blankIsNull = allowEmpty,
                            .code = "invalid",
                            .wrongMedia = "Envie os dados como application/json.",
                            .unreadable = "Corpo da requisição ilegível ou grande demais.",
                            .invalidJSON = "JSON inválido."};
  const std::optional<nlohmann::json> body = readJSONBody(w, r, rules);
  // The reader was given the response and the error texts, so nothing more is written here.
  if (!body) return false;
  const nlohmann::json& doc = *body;
  // Success without touching a target, so the caller's values stay as they were.
  if (doc.is_null()) return true;
  if (!doc.is_object()) {
    invalidBody(w, "JSON inválido.");
    return false;
  }
  // Driven by the caller's list: keys it does not name are ignored, and a missing or null key
  // leaves its target unchanged.
  for (const billField& f : fields) {
    auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;
    const nlohmann::json& v = *it;
    // The type behind the target decides which JSON type is accepted. Nothing is converted: the
    // string "true" is refused for a bool, and a number for a text.
    bool ok = std::visit(
        [&v](auto* target) {
          using T = typename std::remove_pointer_t<decltype(target)>::value_type;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            const std::optional<std::int64_t> n = jsonutil::StrictIntOrNone(v);
            if (!n) return false;
            *target = *n;
            return true;
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return false;
            *target = v.get<bool>();
            return true;
          } else {
            if (!v.is_string()) return false;
            *target = v.get<std::string>();
            return true;
          }
        },
        f.target);
    // Fields handled before the bad one have already been written, so after false the caller must
    // not use its targets.
    if (!ok) {
      invalidBody(w, "JSON inválido.");
      return false;
    }
  }
  return true;
}

// ---- Errors ----

void billErrorCode(httpd::ResponseWriter& w, std::string_view code, std::string_view field,
                   std::int64_t balanceCents) {
  struct answer {
    std::string_view code;
    int status;
    std::string_view message;
    bool balance;
  };
  // Codes with an answer of their own; the last column marks those that also report the balance.
  // As in fieldMessage, the size must equal the number of rows.
  static constexpr std::array<answer, 8> answers{{
      {"balance", 409, "Para fechar, o saldo da conta precisa ser zero.", true},
      {"no_bill", 409, "Esta mesa não tem conta aberta.", false},
      {"not_open", 409, "Esta conta já foi encerrada.", false},
      {"has_payments", 409, "Estorne os pagamentos antes de cancelar a conta.", false},
      {"over_balance", 409, "O valor passa do saldo da conta.", true},
      {"pix_disabled", 409, "O Pix não está configurado.", false},
      {"already_voided", 409, "Este pagamento já foi estornado.", false},
      {"bills_disabled", 403, "A conta da mesa está desativada.", false},
  }};
  // A payment that would take a total past the money limit is an invalid
  // input of its field, with a text that says why.
  if (code == store::billcode::TooLarge) {
    // Only the text depends on the field. The code sent is "invalid", so a client treats this like
    // any other wrong input and can mark the field.
    const std::string_view message =
        field == "tipCents"
            ? "Esta gorjeta deixaria os totais da conta ou do caixa acima do limite do sistema. Confira o valor digitado."
            : "Este valor deixaria os totais da conta ou do caixa acima do limite do sistema. Confira o valor digitado.";
    return jsonResponse(
        w, 400, ordered_json{{"code", "invalid"}, {"field", std::string(field)}, {"error", std::string(message)}});
  }
  for (const answer& a : answers) {
    if (a.code != code) continue;
    ordered_json j{{"code", std::string(a.code)}, {"error", std::string(a.message)}};
    // Sent just for "balance" and "over_balance", where the client needs the outstanding amount to
    // explain the refusal.
    if (a.balance) j["balanceCents"] = balanceCents;
    return jsonResponse(w, a.status, j);
  }
  // Takes each code not matched above. The original code is not passed on: the client sees
  // "invalid" and the field, with that field's message or the general one.
  jsonResponse(w, 400,
               ordered_json{{"code", "invalid"}, {"field", std::string(field)}, {"error", std::string(fieldMessage(field))}});
}

// The lambda copies the view, not the characters, so notFound must refer to text that lives as
// long as the rules, such as a string literal.
ErrorTable::Rules billErrorRules(std::string_view notFound) {
  return {ErrorTable::On<store::BillError>([](httpd::ResponseWriter& w, httpd::Request&, const store::BillError& e) {
            billErrorCode(w, e.Code, e.Field, e.BalanceCents);
          }),
          ErrorTable::OnNotFound([notFound](httpd::ResponseWriter& w, httpd::Request&) { jsonError(w, 404, notFound); })};
}

}  // namespace corvanel::web::bills
