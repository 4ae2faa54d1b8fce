// A bill's static Pix code: the establishment's receiver, the bill's
// transaction id and description, the shared cache of QR images and the
// staff's GET /api/bills/{id}/pix.

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "features/bills/bills_web.h"
#include "features/bills/bills_internal.h"
#include "netutil/text.h"
#include "pix/pix.h"
#include "qr/qr.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/responses.h"

namespace corvanel::web::bills {

namespace {

// The largest amount a bill code may carry, in cents.
constexpr std::int64_t kPixMaxCents = 999999999999;

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

billPixConfig billPixConfigured(const store::BillSettings& settings) {
  billPixConfig cfg;
  try {
    pix::Key key = pix::ParseKey(settings.PixKey);
    cfg.key = std::move(key.Value);
    cfg.kind = std::move(key.Kind);
  } catch (const pix::ErrInvalidKey&) {
    cfg.key.clear();
  }
  cfg.name = pix::Text(settings.PixMerchantName, 25);
  cfg.city = pix::Text(settings.PixMerchantCity, 15);
  cfg.usable = !cfg.key.empty() && !cfg.name.empty() && !cfg.city.empty();
  return cfg;
}

std::string billPixTxID(const store::BillView& bill) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "C%lldN%lld", static_cast<long long>(bill.ID),
                static_cast<long long>(bill.Payments.size()) + 1);
  const std::string txid = buf;
  if (txid.empty() || txid.size() > 25 || !std::all_of(txid.begin(), txid.end(), alnum)) return "";
  return txid;
}

billPixCode billPixBuild(const billPixConfig& cfg, const store::BillView& bill, std::int64_t amountCents) {
  billPixCode code;
  code.txid = billPixTxID(bill);
  code.amountCents = amountCents;
  // Payload leaves 73 bytes beside the key for the description.
  const std::int64_t room = std::clamp<std::int64_t>(73 - static_cast<std::int64_t>(cfg.key.size()), 0, 72);
  const int limit = static_cast<int>(std::min<std::int64_t>(room, 25));
  const std::string description = limit > 0 ? pix::Text(bill.TableLabel, limit) : std::string();
  code.payload = pix::Payload(cfg.key, cfg.name, cfg.city, amountCents, code.txid, description);
  code.svg = billQR(code.payload);
  return code;
}

// ---- The QR image cache ----

billQRCache::billQRCache(Renderer render, std::size_t limit) : render_(std::move(render)), limit_(limit) {}

std::string billQRCache::Get(const std::string& payload) {
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(payload); it != entries_.end()) return it->second;
  }
  // Drawn without the lock: two misses of one payload both draw it, and the
  // second stores the same text again.
  std::string svg = render_ ? render_(payload) : qr::SVG(std::string_view(payload), 4);
  std::unordered_map<std::string, std::string> dropped;  // freed after the lock
  {
    std::lock_guard lock(mu_);
    if (entries_.size() >= limit_) dropped.swap(entries_);
    entries_.insert_or_assign(payload, svg);
  }
  return svg;
}

std::size_t billQRCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

billQRCache& billQRCacheShared() {
  static billQRCache cache;
  return cache;
}

std::string billQR(const std::string& payload) { return billQRCacheShared().Get(payload); }

// ---- GET /api/bills/{id}/pix ----

void billPix(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  const std::int64_t est = u->EstablishmentID;
  store::BillView bill = c.bills.Bill(est, pathID(r));
  store::Settings settings = c.est.Settings(est);
  const billPixConfig cfg = billPixConfigured(settings);
  if (!cfg.usable || !settings.PixEnabled) return billErrorCode(w, "pix_disabled");
  if (bill.Status != store::BillOpen) return billErrorCode(w, store::billcode::NotOpen);

  const std::int64_t balance = bill.Totals.BalanceCents;
  std::int64_t amount = balance;
  if (const std::string_view asked = r.Query().Get("amountCents"); !asked.empty()) {
    const std::optional<std::int64_t> parsed = netutil::ParseIntField(asked, 1, INT64_MAX);
    if (!parsed) return billErrorCode(w, store::billcode::Invalid, "amountCents");
    amount = *parsed;
  }
  if (amount <= 0 || amount > balance) return billErrorCode(w, store::billcode::OverBalance, {}, balance);
  if (amount > kPixMaxCents) return billErrorCode(w, store::billcode::Invalid, "amountCents");

  billPixCode code;
  try {
    code = billPixBuild(cfg, bill, amount);
  } catch (const std::exception& e) {
    // The error names only the refused field; the key and the payload stay
    // out of the log.
    throw InternalError(e, "Falha ao gerar o código Pix",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", u->ID}});
  }
  jsonResponse(w, 200,
               nlohmann::ordered_json{{"payload", code.payload},
                                      {"qrSvg", code.svg},
                                      {"amountCents", code.amountCents},
                                      {"txid", code.txid}});
}

}  // namespace corvanel::web::bills
