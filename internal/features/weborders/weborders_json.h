#pragma once
// The two JSON forms of a web order and the Pix code of its balance.
//
// The staff form (webStaffJSON) carries everything the staff board, the
// expedition view, the payment answers and the printed receipt need, the
// customer's contact and address included. The tracking form (webTrackJSON)
// is what the customer's tracking page reads through the order's public
// token: progress, items and amounts, never a name, phone, address, note or
// staff name, plus the Pix code of the balance when the customer pays by
// Pix. Both are built from a loaded store::WebOrder and the establishment's
// settings document, keep their keys in a fixed order and write instants as
// store::FormatTime text, null when absent.
//
// Plain functions without state; every one may run on any request thread.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "features/bills/bills_web.h"
#include "jsonutil/compact_json.h"
#include "store/settings.h"
#include "store/weborders.h"

namespace corvanel::web::weborders {

// The display lines of a web order: with its kitchen order loaded, one per
// kitchen item in the order's item order (with the item's status), the
// cancelled items left out unless the whole web order is cancelled; without
// it, one per cart line as priced at checkout (no status). Keys name,
// quantity, unitPriceCents, totalCents (quantity × unit price, kept within
// the money limit like ItemsCents), options (always a list), then note (only
// with `withNotes`) and status, each left out when empty. An empty list when
// there are no lines.
nlohmann::ordered_json webLines(const store::WebOrder& w, bool withNotes);
void writeWebLines(jsonutil::Writer& out, const store::WebOrder& w, bool withNotes);

// A stored phone for people: 10 characters as "(11) 3456-7890", 11 as
// "(11) 98765-4321"; any other length (an erased phone included) unchanged.
std::string phoneDisplay(std::string_view phone);

// The staff form. `acceptBy` (creation plus the settings' accept minutes)
// is set only while the web order is "received"; `courierName` is left out
// when empty; `address` is null unless a delivery has a street or house
// number. Never throws.
nlohmann::ordered_json webStaffJSON(const store::WebOrder& w, const store::Settings& settings);

// The staff form written straight to text, for answers that carry many
// orders (the board): the same members in the same order, without building a
// document first.
void writeWebStaff(jsonutil::Writer& out, const store::WebOrder& w, const store::Settings& settings);

// The tracking form. `closeNote` is given only in the states "expired",
// "rejected" and "cancelled". `pix` holds the Pix code of the balance when
// the customer chose Pix, the order is open and past "received", the
// settings have a usable key that is not a CPF, phone or e-mail (keys that
// name a person), `pix_enabled` and `pix_public` are on and the balance is
// at least 1 cent; null otherwise. Throws what webPixCode throws.
nlohmann::ordered_json webTrackJSON(const store::WebOrder& w, const store::Settings& settings);

// The Pix code of the web order's balance for the receiver `pix`: nothing
// when the balance is below 1 cent. Its txid is "W<id>N<k>", k the number of
// payments (voided ones included) plus one, so each payment is matched to a
// code of its own; its description the order's label (WebOrderLabel) as Pix
// text, in the room the key leaves (73 bytes minus the key, at most 25).
// Throws what webPixPayload throws.
std::optional<nlohmann::ordered_json> webPixCode(const bills::billPixConfig& pix, const store::WebOrder& w);

// A Pix code as the pages show it: payload (the BR Code), qrSvg (its QR
// image through billQR), amountCents and txid. A txid that is not 1 to 25
// ASCII letters and digits is dropped: the payload then carries the
// standard's "***" and `txid` is empty. The key kind plays no part. Throws
// pix::ErrInvalidBRCode for a field the BR Code refuses, or the QR image's
// failure.
nlohmann::ordered_json webPixPayload(const bills::billPixConfig& pix, std::int64_t amountCents, std::string_view txid,
                                     std::string_view description);

}  // namespace corvanel::web::weborders
