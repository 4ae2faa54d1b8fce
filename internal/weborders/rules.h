#pragma once
// The rules of web ordering that need no database: whether the establishment
// takes web orders right now and for which modes, a Brazilian phone number
// in its stored form, the customer's time estimates of an order and the
// default consent sentence of the checkout. Pure: the caller passes the
// instant and the settings document or a loaded web order.
//
// The phone rule here (10 or 11 digits, landlines included) is the one of web
// orders and customer accounts; store::NormalizePhone is the waitlist's and
// the survey's (mobile numbers only). The two are never interchanged.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records_store.h"
#include "store/settings.h"
#include "store/weborders.h"

namespace corvanel::weborders {

using store::Time;

// Reasons of a closed Availability.
inline constexpr std::string_view ReasonDisabled = "disabled";
inline constexpr std::string_view ReasonNoModes = "no_modes";
inline constexpr std::string_view ReasonPaused = "paused";
inline constexpr std::string_view ReasonNotYet = "not_yet";
inline constexpr std::string_view ReasonClosing = "closing";
inline constexpr std::string_view ReasonClosed = "closed";

// Whether web orders are taken now. Handed to pages and handlers as a value.
struct Availability {
  bool Open = false;
  std::string Reason;              // empty when open
  std::string Message;             // the customer's sentence; empty when open
  std::vector<std::string> Modes;  // "pickup", then "delivery"; filled whatever the reason

  bool operator==(const Availability&) const = default;
};

// Whether the establishment takes web orders at `now`: off ("disabled"), no
// mode offered ("no_modes"), paused ("paused", the pause message or a default
// sentence), else what the opening hours say (hoursState).
Availability Check(Time now, const store::Settings& settings);

// What the opening hours say at `now`, in the establishment's zone
// (store::ScheduleLocation): reason and message, both empty when ordering is
// allowed. Rows are read in their stored order; the first that is not closed,
// has two valid times and holds `now` (today's, or yesterday's running past
// midnight) decides: "not_yet" within the start-after minutes of its opening,
// "closing" within the stop-before minutes of its closing (a 00:00-23:59 row
// has neither margin). Without such a row, "closed" naming the next opening
// within seven days. No rows at all: no restriction.
std::pair<std::string, std::string> hoursState(Time now, const store::Settings& settings);

// The minutes since midnight of an "HH:MM" text (exactly five characters,
// 00:00 to 23:59), or nothing.
std::optional<int> clock(std::string_view text);

// A Brazilian phone as its 10 or 11 digits, area code first, without country
// or trunk prefix: blanks, "(", ")", "-", "." and "+" are dropped, any other
// character refuses it; a 12- or 13-digit number starting with 55 loses the
// country code, else an 11- or 12-digit one starting with 0 loses the trunk
// zero. The area code must be one of the 67 in use; 11 digits are a mobile
// (third digit 9), 10 a landline (third digit 2 to 5); the number after the
// area code may not repeat one digit. Nothing otherwise, or for an empty text
// or one over 30 bytes once trimmed.
std::optional<std::string> NormalizePhone(std::string_view text);

// A stored phone for people: 10 digits as "(11) 3456-7890", 11 as
// "(11) 98765-4321"; any other text (an erased phone included) unchanged.
std::string PhoneDisplay(std::string_view stored);

// When the customer may expect the order.
struct Estimated {
  std::optional<Time> Ready;    // ready at the counter or for the courier
  std::optional<Time> Arrival;  // at the customer's door; deliveries only
};

// Both absent unless the web order was accepted and its kitchen order is
// loaded. Ready is acceptance plus the preparation minutes, or once the
// kitchen order is ready or delivered the latest ready instant of its lines
// (when one has it). A delivery arrives its delivery minutes after dispatch,
// or after Ready while not dispatched.
Estimated Estimate(const store::WebOrder& w);

// The establishment's consent text when it has one, else the default
// sentence naming the establishment, the data kept (the address only when
// delivery is on) and when the data is erased.
std::string ConsentText(std::string_view establishmentName, const store::WebOrderSettings& settings);

}  // namespace corvanel::weborders
