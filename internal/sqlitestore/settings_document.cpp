/*
 * Converts between the JSON text of a settings document and a store::Settings record, using one
 * table that ties each key to a member. Decoding overwrites just the members whose values are
 * present and valid, so the record passed in supplies the defaults, and it can hand back the
 * parsed object and the refused keys. Encoding walks the same table the other way. A save decodes,
 * edits the record, merges the encoded values into the parsed object and turns that into text with
 * writeSettingsObject, which is how keys outside the table survive. Reports of bad documents share
 * one mutex-guarded set across the process.
 */
#include "sqlitestore/settings_document.h"

#include <functional>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonutil/json_text.h"
#include "logging/logging.h"
#include "timezone/timezone.h"

namespace corvanel::store::sqlite {

using nlohmann::json;

namespace {

using Districts = std::vector<store::WebOrderDistrict>;

// Where a key lives in the record. Section fields convert to members of
// Settings because Settings embeds each section.
using Member = std::variant<bool store::Settings::*, std::int64_t store::Settings::*, double store::Settings::*,
                            std::string store::Settings::*, std::vector<std::string> store::Settings::*,
                            Districts store::Settings::*>;

// One row of the table. The type of the member held in `member` selects both the readValue
// overload used in decoding and the JSON shape written in encoding, so a new kind of field needs
// an alternative in Member, a readValue overload and a form that encodeSettings can write.
struct Field {
  const char* key;
  Member member;
};

using S = store::Settings;

// Every key of the document (OpeningHours has none).
const std::vector<Field>& fields() {
  // Built once, on the first call, and shared by decoding and encoding: a key added here is both
  // read and saved. A key left out is ignored in decoding, yet stays in the stored object when a
  // save merges into it.
  static const std::vector<Field> list{
      // base
      {"orders_enabled", &S::OrdersEnabled},
      {"customer_accounts_enabled", &S::CustomerAccountsEnabled},
      {"orders_require_confirmation", &S::OrdersRequireConfirmation},
      {"kds_late_minutes", &S::KDSLateMinutes},
      {"kds_critical_minutes", &S::KDSCriticalMinutes},
      {"orders_expire_hours", &S::OrdersExpireHours},
      {"orders_max_open_per_table", &S::OrdersMaxOpenPerTable},
      {"orders_max_items", &S::OrdersMaxItems},
      {"share_wifi_password", &S::ShareWifiPassword},
      {"block_calls_when_closed", &S::BlockCallsWhenClosed},
      {"closed_message", &S::ClosedMessage},
      {"presence_mode", &S::PresenceMode},
      {"wifi_ssid", &S::WifiSSID},
      {"wifi_password", &S::WifiPassword},
      {"client_session_minutes", &S::ClientSessionMinutes},
      {"geo_lat", &S::GeoLat},
      {"geo_lng", &S::GeoLng},
      {"geo_radius_m", &S::GeoRadiusM},
      {"return_seconds", &S::ReturnSeconds},
      {"hide_unavailable_items", &S::HideUnavailableItems},
      {"tv_show_actions", &S::TVShowActions},
      {"tv_require_pin", &S::TVRequirePIN},
      {"tv_room_pin", &S::TVRoomPIN},
      {"tv_passive_mode", &S::TVPassiveMode},
      {"tv_opened_at", &S::TVOpenedAt},
      {"day_start_hour", &S::DayStartHour},
      {"auto_close_minutes", &S::AutoCloseMinutes},
      {"late_minutes", &S::LateMinutes},
      {"critical_minutes", &S::CriticalMinutes},
      {"history_months", &S::HistoryMonths},
      {"tv_sound_repeat_seconds", &S::TVSoundRepeatSeconds},
      {"panel_sound", &S::PanelSound},
      {"timezone", &S::Timezone},
      // bill and Pix
      {"bills_enabled", &S::BillsEnabled},
      {"bill_public", &S::BillPublic},
      {"service_percent_bp", &S::ServicePercentBP},
      {"service_default_on", &S::ServiceDefaultOn},
      {"couvert_cents", &S::CouvertCents},
      {"couvert_label", &S::CouvertLabel},
      {"couvert_default_on", &S::CouvertDefaultOn},
      {"bill_expire_hours", &S::BillExpireHours},
      {"pix_enabled", &S::PixEnabled},
      {"pix_key", &S::PixKey},
      {"pix_merchant_name", &S::PixMerchantName},
      {"pix_merchant_city", &S::PixMerchantCity},
      {"pix_public", &S::PixPublic},
      // staff orders, kitchen
      {"staff_orders_enabled", &S::StaffOrdersEnabled},
      {"kds_sold_out", &S::KDSSoldOut},
      // menu data
      {"allergen_notice", &S::AllergenNotice},
      {"menu_show_prep_time", &S::MenuShowPrepTime},
      {"menu_style", &S::MenuStyle},
      // waitlist
      {"waitlist_enabled", &S::WaitlistEnabled},
      {"waitlist_tolerance_minutes", &S::WaitlistToleranceMinutes},
      {"waitlist_extra_minutes", &S::WaitlistExtraMinutes},
      {"waitlist_max_party_size", &S::WaitlistMaxPartySize},
      {"waitlist_max_size", &S::WaitlistMaxSize},
      {"waitlist_require_presence", &S::WaitlistRequirePresence},
      {"waitlist_erase_minutes", &S::WaitlistEraseMinutes},
      {"waitlist_priority_enabled", &S::WaitlistPriorityEnabled},
      {"waitlist_minutes_per_group", &S::WaitlistMinutesPerGroup},
      {"waitlist_consent_text", &S::WaitlistConsentText},
      // security
      {"require_totp", &S::RequireTOTP},
      {"audit_retention_months", &S::AuditRetentionMonths},
      {"orders_retention_months", &S::OrdersRetentionMonths},
      // compliance
      {"privacy_controller", &S::PrivacyController},
      {"privacy_contact", &S::PrivacyContact},
      {"privacy_rights", &S::PrivacyRights},
      {"privacy_extra", &S::PrivacyExtra},
      {"accessibility_contact", &S::AccessibilityContact},
      {"accessibility_help", &S::AccessibilityHelp},
      {"accessibility_extra", &S::AccessibilityExtra},
      {"menu_print_notice", &S::MenuPrintNotice},
      {"payment_notice", &S::PaymentNotice},
      // languages
      {"languages", &S::Languages},
      {"language_selector", &S::LanguageSelector},
      // cash
      {"cash_blind_count", &S::CashBlindCount},
      {"cash_tips_in_drawer", &S::CashTipsInDrawer},
      // floor
      {"floor_moves_role", &S::FloorMovesRole},
      {"floor_amounts_role", &S::FloorAmountsRole},
      {"floor_alert_minutes", &S::FloorAlertMinutes},
      // printing
      {"print_bill_printer_id", &S::PrintBillPrinterID},
      {"print_close_printer_id", &S::PrintClosePrinterID},
      {"print_bill_on_request", &S::PrintBillOnRequest},
      // web orders
      {"web_orders_enabled", &S::WebOrdersEnabled},
      {"web_orders_pickup", &S::WebOrdersPickup},
      {"web_orders_delivery", &S::WebOrdersDelivery},
      {"web_orders_start_after_minutes", &S::WebOrdersStartAfterMinutes},
      {"web_orders_stop_before_minutes", &S::WebOrdersStopBeforeMinutes},
      {"web_orders_paused", &S::WebOrdersPaused},
      {"web_orders_pause_message", &S::WebOrdersPauseMessage},
      {"web_orders_prep_minutes", &S::WebOrdersPrepMinutes},
      {"web_orders_delivery_minutes", &S::WebOrdersDeliveryMinutes},
      {"web_orders_minimum_cents", &S::WebOrdersMinimumCents},
      {"web_orders_districts", &S::WebOrdersDistricts},
      {"web_orders_pay_cash", &S::WebOrdersPayCash},
      {"web_orders_pay_card", &S::WebOrdersPayCard},
      {"web_orders_pay_pix", &S::WebOrdersPayPix},
      {"web_orders_require_accept", &S::WebOrdersRequireAccept},
      {"web_orders_accept_minutes", &S::WebOrdersAcceptMinutes},
      {"web_orders_erase_hours", &S::WebOrdersEraseHours},
      {"web_orders_consent_text", &S::WebOrdersConsentText},
  };
  return list;
}

// ---- decoding one value; each returns the reason of a refusal, or nullptr ----

// A JSON integer that fits 64 bits signed; floats such as 1.0 are refused.
const char* readInt(const json& v, std::int64_t& out) {
  // The parser marks non-negative integers as unsigned, and is_number_integer() is true for both
  // kinds. So -5 is taken here and 5 by the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return nullptr;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 is the largest value accepted; one more would turn negative in the cast.
    // Integers too large even for 64 bits unsigned are parsed as floats and get the refusal at the
    // end.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "inteiro fora do intervalo";
    out = static_cast<std::int64_t>(u);
    return nullptr;
  }
  return "esperado inteiro";
}

// Like the other overloads, writes `out` only when it returns nullptr. There is no conversion: 0,
// 1 and "true" are refused.
const char* readValue(const json& v, bool& out) {
  if (!v.is_boolean()) return "esperado booleano";
  out = v.get<bool>();
  return nullptr;
}

const char* readValue(const json& v, std::int64_t& out) { return readInt(v, out); }

// Integers are accepted as well, so a coordinate written as -23 reads as -23.0; readInt is strict
// in the other direction.
const char* readValue(const json& v, double& out) {
  if (!v.is_number()) return "esperado número";
  out = v.get<double>();
  return nullptr;
}

const char* readValue(const json& v, std::string& out) {
  if (!v.is_string()) return "esperado texto";
  out = v.get<std::string>();
  return nullptr;
}

const char* readValue(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return "esperada lista de textos";
  // Collected aside, so that one item of the wrong type refuses the whole list and leaves `out` as
  // it was.
  std::vector<std::string> list;
  for (const auto& item : v) {
    if (!item.is_string()) return "esperada lista de textos";
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return nullptr;
}

// Reads a list of objects. A missing or null field keeps the default of WebOrderDistrict, and
// unknown keys are skipped. One wrong value refuses the whole list, with the same general reason
// whatever the field.
const char* readValue(const json& v, Districts& out) {
  constexpr const char* kReason = "esperada lista de bairros";
  if (!v.is_array()) return kReason;
  Districts list;
  for (const auto& item : v) {
    store::WebOrderDistrict d;
    if (item.is_object()) {
      for (const auto& [key, value] : item.items()) {
        if (value.is_null()) continue;
        const char* bad = nullptr;
        if (key == "id") {
          bad = readInt(value, d.ID);
        } else if (key == "name") {
          bad = readValue(value, d.Name);
        } else if (key == "feeCents") {
          bad = readInt(value, d.FeeCents);
        } else if (key == "minutes") {
          bad = readInt(value, d.Minutes);
        }
        if (bad) return kReason;
      }
    } else if (!item.is_null()) {
      return kReason;
    }
    // A null item also arrives here and adds a district with default fields, so the list keeps its
    // length.
    list.push_back(std::move(d));
  }
  out = std::move(list);
  return nullptr;
}

// ---- logging each bad document once ----

// Whether this (establishment, text) pair has not been reported yet. Settings
// are read on almost every request; a bad document is reported the first time
// it is seen and again only after it changes.
bool firstReport(std::int64_t establishmentID, std::string_view text) {
  static std::mutex mu;
  static std::unordered_set<std::size_t> seen;
  // Only a hash of the pair is kept, so the set holds no document text. A pair whose hash equals
  // one already seen counts as reported.
  const std::size_t key = std::hash<std::string_view>{}(text) ^ (std::hash<std::int64_t>{}(establishmentID) * 31);
  std::lock_guard lock(mu);
  // Bounds the memory. After a clear, an unchanged bad document is reported once more.
  if (seen.size() >= 4096) seen.clear();
  return seen.insert(key).second;
}


}  // namespace

// `into` must already hold the defaults, since absent, null and refused keys leave it untouched.
// `stored` and `rejected` may each be null. Malformed text is not an error for the caller: it
// reads as an empty document, and `stored` then becomes an empty object.
void decodeSettingsText(std::string_view text, std::int64_t establishmentID, store::Settings& into, json* stored,
                        std::set<std::string>* rejected) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // takes the warning branch below. A document that is the literal null becomes an empty object
  // without a warning.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_null() && !doc.is_discarded()) doc = json::object();
  if (!doc.is_object()) {
    // Invalid JSON or not an object: read as empty. The text may hold
    // personal data, so only its length is logged.
    if (firstReport(establishmentID, text)) {
      logging::Warn("Documento de configurações inválido; lido como vazio",
                    {{"establishment_id", establishmentID}, {"length", text.size()}});
    }
    doc = json::object();
  }

  std::vector<std::pair<std::string, const char*>> refused;
  // The loop accepts any string as a zone, so the earlier value is kept for the check after it to
  // restore.
  const std::string zoneBefore = into.Timezone;
  for (const Field& f : fields()) {
    auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;  // absent or null: the default stays
    const char* reason = std::visit(
        [&](auto member) -> const char* {
          // The copy's type picks the readValue overload, and the member is assigned only once the
          // value has passed.
          auto value = into.*member;
          if (const char* bad = readValue(*it, value)) return bad;
          into.*member = std::move(value);
          return nullptr;
        },
        f.member);
    if (reason) refused.emplace_back(f.key, reason);
  }
  // Only a zone the zone data knows is usable for operational days.
  if (auto it = doc.find("timezone"); it != doc.end() && it->is_string()) {
    // The loop has already put this string in `into.Timezone`. A value of another type was refused
    // there and does not get here, so the key is not listed twice.
    const char* reason = nullptr;
    if (into.Timezone.empty()) {
      reason = "fuso horário vazio";
    } else if (!timezone::Zone::Load(into.Timezone)) {
      reason = "fuso horário desconhecido";
    }
    if (reason) {
      into.Timezone = zoneBefore;
      refused.emplace_back("timezone", reason);
    }
  }

  // Tested in this order so that a document with nothing refused takes no lock and adds nothing to
  // the set. The call stands outside the loop because a second one for the same text would return
  // false, and keys after the first would go unlogged. Values stay out of the log; only key and
  // reason are written.
  if (!refused.empty() && firstReport(establishmentID, text)) {
    for (const auto& [key, reason] : refused) {
      logging::Warn("Configuração ignorada; valor padrão em uso",
                    {{"establishment_id", establishmentID}, {"key", key}, {"reason", reason}});
    }
  }
  if (rejected) {
    rejected->clear();
    // UpdateSettings uses these keys to leave an unreadable stored value in place unless the edit
    // changed that field.
    for (auto& r : refused) rejected->insert(r.first);
  }
  // Moved last, after the final lookup in `doc`. The object still contains refused values and
  // unknown keys, so a save can write them back.
  if (stored) *stored = std::move(doc);
}

// Takes the document alone: the establishment's columns and opening hours are not applied, so
// day_start_hour, for instance, is the document's copy. The text is decoded on each call, without
// the cache that EstablishmentArea::Settings reads through.
store::Settings settingsFromDocument(std::string_view text, std::int64_t establishmentID) {
  store::Settings s = store::DefaultSettings();
  decodeSettingsText(text, establishmentID, s);
  return s;
}

// Writes each key of the table, defaults included; opening hours have no key and are left out.
// UpdateSettings encodes the record before and after an edit and compares the two key by key, so
// equal members must encode to equal values.
json encodeSettings(const store::Settings& s) {
  json out = json::object();
  for (const Field& f : fields()) {
    std::visit(
        [&](auto member) {
          using T = std::decay_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<T, Districts>) {
            json list = json::array();
            for (const auto& d : s.*member) {
              // These names must match the ones readValue looks for. It skips names it does not
              // know, so a mismatch would quietly reset the field to its default on the next read.
              list.push_back({{"id", d.ID}, {"name", d.Name}, {"feeCents", d.FeeCents}, {"minutes", d.Minutes}});
            }
            out[f.key] = std::move(list);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // Set to an array first, so that an empty list is written as []. Without this the key
            // would hold null, which decoding treats as absent, and the default list would come
            // back.
            out[f.key] = json::array();
            for (const auto& item : s.*member) out[f.key].push_back(item);
          } else {
            out[f.key] = s.*member;
          }
        },
        f.member);
  }
  return out;
}

std::string writeSettingsObject(const json& object) {
  // json objects keep their keys in a std::map: ascending byte order.
  std::string out;
  // Indent -1 gives one compact line, and non-ASCII letters stay as UTF-8. With `replace`, invalid
  // UTF-8 in a text becomes U+FFFD, where the default handler would throw and fail the save.
  jsonutil::AppendHTMLSafe(out, object.dump(-1, ' ', false, json::error_handler_t::replace));
  return out;
}

}  // namespace corvanel::store::sqlite
