/*
 * Carries out one round of the event inbox: fetch a batch, sort out what cannot be kept, store the
 * rest, then acknowledge what was stored. Events are judged one at a time, but a fault in one copy
 * of an id removes all its copies. Refusals do not stop the round; their distinct reasons are
 * gathered and thrown at the end, or together with a store or acknowledge failure. RefusalLog
 * lives outside the round and keeps repeated refusals from filling the log.
 */
#include "ifood/poll.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "ifood/errors.h"
#include "ifood/inbox.h"
#include "ifood/negotiation.h"
#include "ifood/revision.h"
#include "ifoodformats/text.h"
#include "logging/logging.h"

namespace corvanel::ifood {

void ClientSource::Acknowledge(const Context& ctx, const std::vector<std::string>& eventIDs) {
  client_.Acknowledge(ctx, eventIDs);
}

PollResult ClientSource::Poll(const Context& ctx, const std::vector<std::string>& merchantIDs) {
  return client_.Poll(ctx, merchantIDs);
}

namespace {

bool Loggable(std::string_view s) {
  if (s.size() > 64) return false;
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7e).
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// A value that is too long or not plain printable ASCII is replaced by its size under key_length,
// so a line break from outside cannot split a log entry.
logging::Attr TextAttr(const std::string& key, std::string_view value) {
  if (Loggable(value)) return logging::Attr(key, value);
  return logging::Attr(key + "_length", static_cast<std::int64_t>(value.size()));
}

// The last member, the metadata, starts empty; PollOnce fills it after the first comparison of
// copies.
store::IFoodInboxEvent FromEvent(const Event& e) {
  return store::IFoodInboxEvent{e.ID, e.MerchantID, e.OrderID, e.Code, e.FullCode, e.CreatedAt, ""};
}

// The canonical document kept with the event: the offer or settlement of a
// negotiation event, the changes of a revision event, nothing for the rest.
// Throws when the event's metadata does not reduce.
std::string OperationalMetadata(const Event& e) {
  if (const std::string kind = NegotiationEventType(e); !kind.empty()) return sanitizeNegotiationMetadata(kind, e);
  if (IsOrderRevision(e)) return sanitizeRevisionMetadata(e);
  return "";
}

// Expects at least one error. A single one is rethrown as itself, so its type still reaches the
// caller's handlers.
[[noreturn]] void ThrowAll(std::vector<std::exception_ptr> errors) {
  if (errors.size() == 1) std::rethrow_exception(errors.front());
  throw JoinedError(std::move(errors));
}

}  // namespace

void RefusalLog::Refused(std::string_view id, std::string_view code, std::string_view reason) {
  // Bounds the memory: at kMax ids the set starts afresh, after which an id already reported may
  // be logged once more.
  if (seen_.size() >= kMax) seen_.clear();
  if (!seen_.emplace(id).second) return;
  logging::Warn("iFood inbox: evento recusado",
                {TextAttr("event_id", id), TextAttr("code", code), logging::Attr("reason", reason)});
}

void PollOnce(const Context& ctx, EventSource& source, EventSink& sink, const std::vector<std::string>& merchantIDs,
              RefusalLog& refusals) {
  const auto scopeList = uniqueIDs(merchantIDs, 100);
  // A merchant list that uniqueIDs does not accept ends the round before anything is fetched.
  if (!scopeList) throw Error(std::string(kInboxBadMerchants));
  const std::unordered_set<std::string> scope(scopeList->begin(), scopeList->end());

  PollResult batch;
  try {
    batch = source.Poll(ctx, merchantIDs);
  } catch (...) {
    throw LabeledError("iFood inbox: consultar eventos", std::current_exception());
  }

  // The distinct reasons of the events set aside, in the order first met.
  std::vector<std::string> reasons;
  // Each refused copy goes to the log, but a reason is remembered once however many events share
  // it.
  auto refuse = [&](const Event& e, std::string_view reason) {
    refusals.Refused(e.ID, e.Code, reason);
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.emplace_back(reason);
  };
  for (const auto& r : batch.refused) {
    refuse(r.event, r.why == RefusedEvent::Reason::OutOfScope ? kInboxOutOfScope : kInboxEventInvalid);
  }

  struct Kept {
    store::IFoodInboxEvent event;  // canonical, with its metadata
    std::string ackID;             // the id exactly as received
    // Points into batch.events, which must stay unchanged until the last refusal below has been
    // reported.
    const Event* source;
  };
  std::vector<Kept> kept;
  std::map<std::string, std::size_t> keptAt;                        // canonical id -> index in kept
  std::map<std::string, store::IFoodInboxEvent> firstSeen;          // canonical id -> first copy, without metadata
  std::map<std::string, std::string_view> bad;                      // canonical id -> why its copies are set aside
  std::vector<std::pair<const Event*, std::string_view>> setAside;  // copies refused because their id is bad

  for (const Event& e : batch.events) {
    if (!scope.contains(Lower(e.MerchantID))) {
      refuse(e, kInboxOutOfScope);
      continue;
    }
    store::IFoodInboxEvent ev;
    try {
      ev = normalizeInboxEvent(FromEvent(e));
    } catch (const Error&) {
      refuse(e, kInboxEventInvalid);
      continue;
    }
    if (auto it = firstSeen.find(ev.ID); it != firstSeen.end()) {
      // Both sides still lack metadata here, so a copy that differs in another field is caught
      // even if the first copy's metadata could not be reduced. emplace keeps the first reason
      // found for an id.
      if (it->second != ev) bad.emplace(ev.ID, kInboxReusedID);
    } else {
      firstSeen.emplace(ev.ID, ev);
    }
    if (bad.contains(ev.ID)) {
      setAside.emplace_back(&e, bad.at(ev.ID));
      continue;
    }
    try {
      ev.Metadata = OperationalMetadata(e);
    } catch (const std::exception&) {
      // Marks the id and not just this copy, so an equal copy kept earlier leaves the batch as
      // well.
      bad.emplace(ev.ID, kInboxBadData);
      setAside.emplace_back(&e, kInboxBadData);
      continue;
    }
    if (auto it = keptAt.find(ev.ID); it != keptAt.end()) {
      // The other fields are known to match by now, so a difference means the reduced metadata
      // differs. Two copies whose raw JSON varies only in spacing reduce to the same text and
      // count as equal.
      if (kept[it->second].event != ev) {
        bad.emplace(ev.ID, kInboxReusedID);
        setAside.emplace_back(&e, kInboxReusedID);
      }
      continue;  // an equal copy is dropped
    }
    keptAt.emplace(ev.ID, kept.size());
    kept.push_back(Kept{std::move(ev), e.ID, &e});
  }

  // Every copy of a bad id leaves the batch, the kept one included.
  std::erase_if(kept, [&](const Kept& k) {
    auto it = bad.find(k.event.ID);
    if (it == bad.end()) return false;
    // This erase shifts positions, so the indexes in keptAt are stale from here on and must not be
    // used.
    setAside.emplace_back(k.source, it->second);
    return true;
  });
  for (const auto& [e, reason] : setAside) refuse(*e, reason);

  auto remembered = [&] {
    std::vector<std::exception_ptr> out;
    for (const auto& r : reasons) out.push_back(std::make_exception_ptr(Error(r)));
    return out;
  };
  if (kept.empty()) {
    if (!reasons.empty()) ThrowAll(remembered());
    return;
  }

  std::vector<store::IFoodInboxEvent> events;
  events.reserve(kept.size());
  for (const auto& k : kept) events.push_back(k.event);
  std::vector<std::string> refusedByStore;
  try {
    refusedByStore = sink.StoreEvents(events);
  } catch (...) {
    // The refusals come first and the store failure last. Nothing has been acknowledged at this
    // point.
    auto errors = remembered();
    errors.push_back(std::make_exception_ptr(LabeledError("iFood inbox: gravar eventos", std::current_exception())));
    ThrowAll(std::move(errors));
  }
  if (!refusedByStore.empty()) {
    const std::unordered_set<std::string> refusedIDs(refusedByStore.begin(), refusedByStore.end());
    std::erase_if(kept, [&](const Kept& k) {
      if (!refusedIDs.contains(k.event.ID)) return false;
      // An id the store turns down is also taken out of the acknowledgement, which is why this
      // comes before the list is built.
      refuse(*k.source, kInboxReusedID);
      return true;
    });
  }

  std::vector<std::string> ack;
  ack.reserve(kept.size());
  for (const auto& k : kept) ack.push_back(k.ackID);
  for (std::size_t at = 0; at < ack.size(); at += kAckChunk) {
    const auto end = std::min(ack.size(), at + kAckChunk);
    try {
      // Sent in chunks of at most kAckChunk ids, and strictly after storing, so no event is
      // confirmed before the sink has taken it. If a chunk fails, earlier chunks stay confirmed
      // and later ones are not sent.
      source.Acknowledge(ctx, std::vector<std::string>(ack.begin() + at, ack.begin() + end));
    } catch (...) {
      auto errors = remembered();
      errors.push_back(
          std::make_exception_ptr(LabeledError("iFood inbox: confirmar eventos gravados", std::current_exception())));
      ThrowAll(std::move(errors));
    }
  }
  // The good events are stored and acknowledged by now, so an exception from PollOnce does not
  // mean that the round did nothing.
  if (!reasons.empty()) ThrowAll(remembered());
}

}  // namespace corvanel::ifood
