// The webhook feeds of orders, calls and bills: subscribers of the later
// events on the bus (events::Later<E>), so they run on the event-hook runner
// in subscription order, after printing's hooks and before the web orders'
// follow-up. Each one checks the Webhooks flag first, limits its reads to 5
// seconds (db::ReadDeadline, tied to no request) and queues through
// webhookEmit or webhookEnqueue. The builders of webhooks/payload.h take the
// store's views and leave out the guests' personal data.
//
// Messages of one call are queued in this order: bill.opened before
// order.created; order.updated before order.delivered or order.cancelled;
// payments by ascending id. Dedupe keys: webhookDedupe for every event but the
// payments, which use event ":bill:<bill>:payment:<payment>".
//
// The waitlist feed follows waitlist::WaitlistChanged for the watched
// establishments (webhookSyncWatches, webhooks_module.cpp): the first change
// opens a 2-second window, later ones join it, and the window task (spawned
// with the worker) emits one snapshot when it ends. The module mutex guards
// the watches and is never held over a store call.

#include "features/integrations/webhook_feeds.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/read_deadline.h"
#include "events/bus.h"
#include "features/bills/bills_web.h"
#include "features/integrations/integrations.h"
#include "features/integrations/integrations_internal.h"
#include "features/waitlist/waitlist_context.h"
#include "store/bills.h"
#include "store/errors.h"
#include "store/waitlist.h"
#include "waitlist/estimate.h"
#include "waitlist/waitlist_events.h"
#include "web/core.h"
#include "webhooks/events.h"
#include "webhooks/payload.h"

namespace corvanel::web::integrations {
namespace {

constexpr std::chrono::seconds kHookDeadline{5};

db::ReadDeadline HookDeadline() { return db::ReadDeadline(std::chrono::steady_clock::now() + kHookDeadline); }

void LogError(Core& s, std::string_view msg, const std::exception& e, logging::Attr attr) {
  s.logAt(logging::Level::Error, msg, {{"error", e.what()}, std::move(attr)});
}

// The bill id of one order, asked of the store on first use only.
class orderBill {
 public:
  orderBill(const webhooksContext& c, const store::OrderView& order) : c_(c), order_(order) {}

  // The order's bill, none without one or when it cannot be read (logged).
  std::optional<std::int64_t> get() {
    if (asked_) return bill_;
    asked_ = true;
    try {
      bill_ = c_.webhooks.WebhookOrderBill(order_.EstablishmentID, order_.ID);
    } catch (const store::NotFound&) {
      bill_.reset();
    } catch (const std::exception& e) {
      LogError(c_.core, "Webhooks: falha ao ler a conta do pedido", e, {"order_id", order_.ID});
      bill_.reset();
    }
    return bill_;
  }

 private:
  const webhooksContext& c_;
  const store::OrderView& order_;
  bool asked_ = false;
  std::optional<std::int64_t> bill_;
};

// bill.opened for the bill of a new order; once per bill and destination,
// whatever else announces it.
void webhookBillOpenedByOrder(const webhooksContext& c, std::int64_t est, orderBill& lookup) {
  try {
    if (!c.webhooks.WebhookSubscribed(est, webhooks::EventBillOpened)) return;
  } catch (const std::exception&) {
    return;  // the order's own events go on
  }
  const std::optional<std::int64_t> billID = lookup.get();
  if (!billID) return;
  store::BillView bill;
  try {
    bill = c.bills.Bill(est, *billID);
  } catch (const std::exception& e) {
    LogError(c.core, "Webhooks: falha ao ler a conta", e, {"bill_id", *billID});
    return;
  }
  try {
    webhookEnqueue(c, c.webhooks, est, webhooks::EventBillOpened, std::nullopt,
                   webhookDedupe(webhooks::EventBillOpened, "bill:" + std::to_string(*billID), bill.ChangeSeq),
                   webhooks::BillData{.Bill = webhooks::NewBill(bill)});
  } catch (const std::exception& e) {
    LogError(c.core, "Webhooks: falha ao gravar o evento na fila", e, {"event", webhooks::EventBillOpened});
  }
}

// The event of a bill action; none outside the fixed table.
std::optional<std::string_view> BillEventOf(std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"opened", webhooks::EventBillOpened},   {"updated", webhooks::EventBillUpdated},
      {"payment", webhooks::EventBillPayment}, {"payment_void", webhooks::EventBillPaymentVoided},
      {"closed", webhooks::EventBillClosed},   {"cancelled", webhooks::EventBillCancelled},
      {"expired", webhooks::EventBillExpired},
  };
  for (const auto& [a, event] : table) {
    if (a == action) return event;
  }
  return std::nullopt;
}

constexpr std::size_t kWaitlistEntries = 200;

bool HasWindow(const webhookModuleState& m) {
  for (const auto& [est, window] : m.watches) {
    if (window) return true;
  }
  return false;
}

// What the payload builder reads of a waitlist entry: its number, state,
// party, area, times and table; never the guest's name, phone or note.
webhooks::source::WaitlistEntry WaitlistSource(const store::WaitlistEntry& e) {
  return webhooks::source::WaitlistEntry{.Number = static_cast<int>(e.Number),
                                         .Status = std::string(store::StatusText(e.Status)),
                                         .PartySize = e.PartySize,
                                         .SectorID = e.SectorID,
                                         .SectorName = e.SectorName,
                                         .CreatedAt = e.CreatedAt,
                                         .CalledAt = e.CalledAt,
                                         .CallCount = static_cast<int>(e.CallCount),
                                         .TableID = e.TableID,
                                         .TableLabel = e.TableLabel};
}

}  // namespace

void webhookOrderEvent(const webhooksContext& h, std::string_view kind, const store::OrderView& order) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return;
  if (kind != "created" && kind != "updated" && kind != "ready") return;
  const webhooksContext& c = h;
  const db::ReadDeadline deadline = HookDeadline();
  const std::int64_t est = order.EstablishmentID;
  const std::string record = "order:" + std::to_string(order.ID);
  orderBill lookup(c, order);
  const std::function<webhooks::Data()> build = [&] {
    return webhooks::Data(webhooks::OrderData{.Order = webhooks::NewOrder(order, lookup.get())});
  };
  auto emit = [&](std::string_view event) {
    webhookEmit(h, est, event, build, webhookDedupe(event, record, order.ChangeSeq));
  };
  if (kind == "created") {
    webhookBillOpenedByOrder(c, est, lookup);
    emit(webhooks::EventOrderCreated);
  } else if (kind == "updated") {
    emit(webhooks::EventOrderUpdated);
    if (order.Status == "cancelled") {
      emit(webhooks::EventOrderCancelled);
    } else if (order.Status == "delivered") {
      emit(webhooks::EventOrderDelivered);
    }
  } else {
    emit(webhooks::EventOrderReady);
  }
}

void webhookCallEvent(const webhooksContext& h, std::string_view kind, const store::CallView& call) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return;
  const db::ReadDeadline deadline = HookDeadline();
  const std::string_view event = kind == "created" ? webhooks::EventCallCreated : webhooks::EventCallUpdated;
  webhookEmit(
      h, call.EstablishmentID, event,
      [&] { return webhooks::Data(webhooks::CallData{.Call = webhooks::NewCall(call)}); },
      webhookDedupe(event, "call:" + std::to_string(call.ID), call.ChangeSeq));
}

void webhookBillEvent(const webhooksContext& h, std::string_view action, std::int64_t est, std::int64_t billID) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return;
  const std::optional<std::string_view> found = BillEventOf(action);
  if (!found) return;
  const std::string_view event = *found;
  const webhooksContext& c = h;
  const db::ReadDeadline deadline = HookDeadline();
  try {
    if (!c.webhooks.WebhookSubscribed(est, event)) return;
  } catch (const std::exception& e) {
    LogError(s, "Webhooks: falha ao consultar os destinos", e, {"event", event});
    return;
  }
  store::BillView bill;
  try {
    bill = c.bills.Bill(est, billID);
  } catch (const store::NotFound&) {
    return;
  } catch (const std::exception& e) {
    LogError(s, "Webhooks: falha ao ler a conta", e, {"bill_id", billID});
    return;
  }
  const webhooks::Bill record = webhooks::NewBill(bill);
  auto enqueue = [&](const std::string& dedupe, std::optional<webhooks::Payment> payment) {
    try {
      webhookEnqueue(h, c.webhooks, est, event, std::nullopt, dedupe,
                     webhooks::BillData{.Bill = record, .Payment = std::move(payment)});
    } catch (const std::exception& e) {
      LogError(s, "Webhooks: falha ao gravar o evento na fila", e, {"event", event});
    }
  };
  if (event == webhooks::EventBillPayment || event == webhooks::EventBillPaymentVoided) {
    std::vector<store::BillPayment> payments = bill.Payments;
    std::sort(payments.begin(), payments.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    for (const store::BillPayment& p : payments) {
      if (event == webhooks::EventBillPaymentVoided && !p.VoidedAt) continue;
      enqueue(std::string(event) + ":bill:" + std::to_string(billID) + ":payment:" + std::to_string(p.ID),
              webhooks::NewPayment(p));
    }
    return;
  }
  enqueue(webhookDedupe(event, "bill:" + std::to_string(billID), bill.ChangeSeq), std::nullopt);
}

void webhookWaitlistChanged(const webhooksContext& h, std::int64_t est) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return;
  webhookModuleState& m = h.state;
  {
    std::lock_guard lock(m.mu);
    auto it = m.watches.find(est);
    if (it == m.watches.end() || it->second) return;
    it->second = std::chrono::steady_clock::now() + webhookDebounce;
  }
  m.watchCV.notify_all();
}

void webhookWindows(const webhooksContext& h, std::stop_token stop) {
  webhookModuleState& m = h.state;
  std::unique_lock lock(m.mu);
  while (!stop.stop_requested() && m.started) {
    // The window that ends first, if any.
    std::optional<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> next;
    for (const auto& [est, window] : m.watches) {
      if (window && (!next || *window < next->second)) next.emplace(est, *window);
    }
    if (!next) {
      m.watchCV.wait(lock, stop, [&] { return !m.started || HasWindow(m); });
      continue;
    }
    if (std::chrono::steady_clock::now() < next->second) {
      m.watchCV.wait_until(lock, stop, next->second, [&] { return !m.started; });
      continue;
    }
    m.watches[next->first].reset();
    ++m.emitting;
    lock.unlock();
    webhookWaitlist(h, next->first);
    lock.lock();
    --m.emitting;
    m.watchCV.notify_all();
  }
}

void webhookWaitlist(const webhooksContext& h, std::int64_t est) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return;
  const waitlist::WaitlistViews& f = s.Service<waitlist::WaitlistViews>();
  const db::ReadDeadline deadline = HookDeadline();
  const store::Time now = h.state.now();
  waitlist::waitlistView v;
  try {
    v = f.Load(est, now);
  } catch (const std::exception& e) {
    s.logAt(logging::Level::Error, "Webhooks: falha ao ler a fila de espera", {{"error", e.what()}});
    return;
  }
  const std::int64_t watermark = v.snapshot.Queue.Watermark;
  webhookEmit(
      h, est, webhooks::EventWaitlistUpdated,
      [&] {
        const waitlist::waitlistJoin join = waitlist::waitlistJoinState(v, now);
        webhooks::Waitlist w;
        w.Version = watermark;
        w.Enabled = v.policy.Enabled;
        w.Accepting = join.open && v.policy.Enabled;
        w.Reason = join.open ? "" : join.reason;
        w.Waiting = static_cast<int>(v.waiting.size());
        w.Called = static_cast<int>(v.called.size());
        if (const auto range = corvanel::waitlist::Estimate(v.pace, static_cast<std::int64_t>(v.waiting.size()))) {
          w.Estimate = webhooks::Range{.MinMinutes = range->Min, .MaxMinutes = range->Max};
        }
        // Called groups first, so a cut never drops them before waiting ones.
        for (const store::WaitlistEntry& e : v.called) {
          if (w.Entries.size() == kWaitlistEntries) break;
          w.Entries.push_back(webhooks::NewWaitlistEntry(WaitlistSource(e), 0));
        }
        for (const corvanel::waitlist::Ranked& e : v.waiting) {
          if (w.Entries.size() == kWaitlistEntries) break;
          w.Entries.push_back(webhooks::NewWaitlistEntry(WaitlistSource(e), e.Position));
        }
        return webhooks::Data(webhooks::WaitlistData{.Waitlist = std::move(w)});
      },
      webhookDedupe(webhooks::EventWaitlistUpdated, "waitlist:" + std::to_string(est), watermark));
}

void registerWebhookFeeds(Registrar& r, const webhooksContext& c) {
  events::Bus& bus = r.Bus();
  bus.Subscribe<events::Later<store::OrderView>>(20, "webhooks.orders", [&c](const events::Later<store::OrderView>& e) {
    webhookOrderEvent(c, e.name, e.event);
  });
  bus.Subscribe<events::Later<store::CallView>>(
      20, "webhooks.calls", [&c](const events::Later<store::CallView>& e) { webhookCallEvent(c, e.name, e.event); });
  bus.Subscribe<events::Later<bills::BillChanged>>(20, "webhooks.bills", [&c](const events::Later<bills::BillChanged>& e) {
    webhookBillEvent(c, e.name, e.event.bill.EstablishmentID, e.event.bill.ID);
  });
  // The waitlist has no later event: its change only opens a grouping window
  // of a watched establishment; the window task reads the queue.
  r.Needs<waitlist::WaitlistViews>("the waitlist module");
  bus.Subscribe<corvanel::waitlist::WaitlistChanged>("webhooks.waitlist", [&c](const corvanel::waitlist::WaitlistChanged& e) {
    webhookWaitlistChanged(c, e.establishmentID);
  });
}

}  // namespace corvanel::web::integrations
