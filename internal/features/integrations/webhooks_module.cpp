// The webhook module of the web server: the worker's lifetime, the cipher,
// the one enqueue path of the feeds, the maintenance tasks and the signing
// secrets with their one-time reveal.

#include "features/integrations/webhooks_module.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "codec/base64.h"
#include "config/config.h"
#include "config/paths.h"
#include "env/env.h"
#include "features/integrations/integrations_internal.h"
#include "features/integrations/webhook_feeds.h"
#include "features/shared/own_listeners.h"
#include "sched/scheduler.h"
#include "store/areas.h"
#include "store/registries.h"
#include "token/token.h"
#include "web/core.h"
#include "web/module.h"
#include "webhooks/events.h"
#include "webhooks/policy.h"

namespace corvanel::web::integrations {
namespace {

using namespace std::chrono_literals;

constexpr int kPurgeKeep = 2000;

// The events that happen once per record: their dedupe key has no version.
bool OncePerRecord(std::string_view event) {
  // An event in this list is queued once for its record, since a repeat builds the same key.
  // Adding an event that can recur would drop its later occurrences; removing one would let each
  // new version through as a new message.
  for (std::string_view e : {webhooks::EventOrderCreated, webhooks::EventOrderDelivered,
                             webhooks::EventOrderCancelled, webhooks::EventCallCreated, webhooks::EventBillOpened,
                             webhooks::EventBillClosed, webhooks::EventBillCancelled, webhooks::EventBillExpired}) {
    if (e == event) return true;
  }
  return false;
}

std::string Base64(const unsigned char* data, std::size_t n) {
  return codec::EncodeBase64(std::string_view(reinterpret_cast<const char*>(data), n), codec::Base64Alphabet::Standard,
                             codec::Base64Padding::With);
}

}  // namespace

store::Time webhookModuleState::now() const { return clock(); }

std::string webhookKeyPath(const Core& s) {
  // The key file lies in the database's directory. A database moved elsewhere needs the file with
  // it, since the sealed secrets are opened with that key.
  return config::JoinPath({config::DirPath(s.Config().DB), webhooks::KeyFileName});
}

webhooks::Cipher webhookCipher(const webhooksContext& h, bool create) {
  Core& s = h.core;
  webhookModuleState& m = h.state;
  // Held while the file is read or made, so one server never makes it twice.
  std::lock_guard lock(m.mu);
  // The cipher is loaded on first use and kept, so create matters only until a load succeeds. If
  // the load throws, nothing is kept and the next call tries again. The caller must not hold m.mu.
  if (!m.cipher) m.cipher = webhooks::LoadCipher(webhookKeyPath(s), create);
  return *m.cipher;
}

std::string webhookOpenSecret(const webhooksContext& h, std::int64_t est, const std::string& sealed) {
  // The establishment must be the one the secret was sealed for. The key file is not created here,
  // because a fresh key could not open a secret sealed earlier.
  return webhookCipher(h, false).Open(sealed, est);
}

std::vector<netutil::IPNet> webhookLAN(const webhooksContext& h, std::int64_t est) {
  std::vector<std::string> cidrs;
  for (const store::Network& n : h.networks.Networks(est)) {
    if (n.Active) cidrs.push_back(n.CIDR);
  }
  return webhooks::ParseLAN(cidrs);
}

// Returns the running worker or starts it on first use. The result is null with webhooks off, once
// the worker has ended and while the scheduler is stopping, so callers must test it. The lock is
// held through the whole start, so two callers cannot start two workers.
std::shared_ptr<webhooks::Worker> webhookWorker(const webhooksContext& h) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return nullptr;
  store::WebhookStore* st = &h.webhooks;
  if (!st) return nullptr;
  webhookModuleState& m = h.state;
  std::lock_guard lock(m.mu);
  if (m.started) return m.worker;
  if (m.closing) return nullptr;

  const std::string version = s.Config().Version.empty() ? "dev" : s.Config().Version;
  auto w = std::make_shared<webhooks::Worker>();
  w->Store = st;
  w->Client.UserAgent = "Corvanel/" + version + " (webhooks)";
  w->Schedule = m.schedule;
  // Deliveries run on the server's pool of short jobs.
  sched::Scheduler* pool = &s.Scheduler();
  w->Submit = [pool](webhooks::TaskFunc fn) { return pool->Submit(std::move(fn)); };
  w->GateBase = m.gateBase;
  w->Idle = m.idle;
  // The callbacks and tasks keep references to h and its state, so both must outlive the worker;
  // registerWebhookTick has the server own them.
  w->Secret = [&h](std::int64_t est, const std::string& sealed) { return webhookOpenSecret(h, est, sealed); };
  w->LAN = [&h](std::stop_token, std::int64_t est) { return webhookLAN(h, est); };
  w->Log = h.log;
  w->Now = [&m] { return m.now(); };

  // The worker runs on the server's scheduler; once the server is stopping
  // no worker starts.
  if (s.Scheduler().Stopping()) return nullptr;
  // Set before the tasks are spawned, under the lock they take themselves, so neither can see a
  // worker that is only half registered. The catch below undoes both fields.
  m.worker = w;
  m.started = true;
  try {
    // The waitlist's grouping windows end on a task of their own; it stops
    // with the worker.
    s.Scheduler().Spawn("webhooks.waitlist", [&h](std::stop_token stop) { webhookWindows(h, stop); });
    // The task holds its own copy of w, so the worker stays alive after m.worker is reset below.
    s.Scheduler().Spawn("webhooks", [&h, &m, w](std::stop_token stop) {
      w->Run(stop);
      std::vector<std::int64_t> open;
      {
        std::lock_guard done(m.mu);
        m.started = false;
        // From here webhookWorker returns null and webhookSyncWatches adds nothing, so no watch
        // can appear after the clear below.
        m.closing = true;
        m.worker.reset();
        // The watches close with the worker: an open window is emitted first.
        for (const auto& [est, window] : m.watches) {
          if (window) open.push_back(est);
        }
        // Cleared under the same lock that collected the open windows, so the window task cannot
        // find and emit them a second time.
        m.watches.clear();
      }
      m.watchCV.notify_all();
      // Emitted without the lock: webhookEnqueue ends in webhookWake, which takes m.mu again
      // through webhookWorker.
      for (std::int64_t est : open) webhookWaitlist(h, est);
      // A window the window task is emitting ends before the worker does.
      std::unique_lock wait(m.mu);
      m.watchCV.wait(wait, [&m] { return m.emitting == 0; });
    });
  } catch (const std::logic_error&) {
    m.started = false;
    m.worker.reset();
    return nullptr;  // the scheduler stopped meanwhile
  }
  return w;
}

void webhookWake(const webhooksContext& h) {
  if (auto w = webhookWorker(h)) w->Wake();
}

void webhookTick(const webhooksContext& h, std::stop_token stop, std::chrono::system_clock::time_point) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return;
  // An idle installation starts its worker here at the latest; the worker's
  // pass sends what is due and expires old deliveries.
  if (auto w = webhookWorker(h)) w->Wake();
  // Comes after the worker's start, because the sync does nothing until m.started is set.
  webhookSyncWatches(h, stop);
}

void webhookSyncWatches(const webhooksContext& h, std::stop_token stop) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return;
  store::WebhookStore* st = &h.webhooks;
  if (!st) return;
  std::vector<std::int64_t> wanted;
  try {
    // The list must come back in ascending order, since the binary search below relies on it. If
    // the query fails, the watches stay as they are.
    wanted = st->WebhookEstablishments(webhooks::EventWaitlistUpdated);
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) {
      s.logAt(logging::Level::Error, "Webhooks: falha ao consultar os destinos da fila de espera",
              {{"error", e.what()}});
    }
    return;
  }
  webhookModuleState& m = h.state;
  std::vector<std::int64_t> open;  // removed watches whose window was open
  {
    std::lock_guard lock(m.mu);
    // Checked only now, because the worker may have ended while the store was being asked.
    if (!m.started || m.closing) return;
    // With watches 1, 2 and 5 and wanted 2, 5 and 8, this drops 1 and notes its window if one is
    // open; the loop below then adds 8.
    std::erase_if(m.watches, [&](const auto& kv) {
      if (std::binary_search(wanted.begin(), wanted.end(), kv.first)) return false;
      if (kv.second) open.push_back(kv.first);
      return true;
    });
    // try_emplace leaves an existing entry alone, so a window already open keeps its end time.
    for (std::int64_t est : wanted) m.watches.try_emplace(est);
    // Counted before the lock is released, so that the worker's task, which waits for zero, does
    // not finish while these snapshots are being written.
    m.emitting += static_cast<int>(open.size());
  }
  for (std::int64_t est : open) {
    webhookWaitlist(h, est);
    {
      std::lock_guard lock(m.mu);
      --m.emitting;
    }
    m.watchCV.notify_all();
  }
}

void webhookPurge(const webhooksContext& h, std::stop_token stop, std::chrono::system_clock::time_point) {
  Core& s = h.core;
  store::WebhookStore* st = &h.webhooks;
  if (!st) return;
  std::int64_t deleted = 0;
  try {
    deleted = st->PurgeWebhookDeliveries(h.state.now() - store::WebhookPurgeAge, kPurgeKeep);
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) {
      s.logAt(logging::Level::Error, "Webhooks: falha ao apagar entregas antigas", {{"error", e.what()}});
    }
    return;
  }
  if (deleted > 0) s.logAt(logging::Level::Info, "Webhooks: entregas antigas apagadas", {{"count", deleted}});
}

std::string webhookDedupe(std::string_view event, std::string_view recordKey, std::int64_t version) {
  // For record key "order:5" and version 12, order.updated gives "order.updated:order:5:12", while
  // order.created gives "order.created:order:5" and ignores the version.
  std::string key = std::string(event) + ":" + std::string(recordKey);
  if (!OncePerRecord(event)) key += ":" + std::to_string(version);
  return key;
}

std::vector<std::int64_t> webhookEnqueue(const webhooksContext& h, store::WebhookStore& st, std::int64_t est, std::string_view event,
                                         std::optional<std::int64_t> endpoint, const std::string& dedupe,
                                         webhooks::Data data) {
  Core& s = h.core;
  webhookModuleState& m = h.state;
  const std::string id = "msg_" + token::New();
  std::string body = webhooks::Marshal(id, event, est, m.now(), data);
  // Only a bill can shrink: its items are dropped, ItemsOmitted tells the receiver so, and the
  // body is built again under the same message ID. Any other payload over the limit, or a bill
  // still too large, throws.
  if (body.size() > webhooks::BodyLimit) {
    auto* bill = std::get_if<webhooks::BillData>(&data);
    if (!bill) throw webhookBodyTooLarge();
    bill->Bill.Items.clear();
    bill->Bill.ItemsOmitted = true;
    body = webhooks::Marshal(id, event, est, m.now(), data);
    if (body.size() > webhooks::BodyLimit) throw webhookBodyTooLarge();
  }
  const store::WebhookEnqueued done =
      st.EnqueueWebhook(est, store::WebhookMessage{id, std::string(event), std::move(body), dedupe}, endpoint, m.now());
  for (std::int64_t full : done.Full) {
    s.logAt(logging::Level::Warn, "Webhooks: fila do destino cheia; evento descartado",
            {{"endpoint_id", full}, {"event", event}, {"limit", store::WebhookPendingLimit}});
  }
  // Woken after the rows are stored, so the worker finds them. When no row was created there is
  // nothing new to send.
  if (!done.Created.empty()) webhookWake(h);
  return done.Created;
}

void webhookEmit(const webhooksContext& h, std::int64_t est, std::string_view event, const std::function<webhooks::Data()>& build,
                 const std::string& dedupe) {
  Core& s = h.core;
  if (!s.Config().Webhooks) return;
  store::WebhookStore* st = &h.webhooks;
  if (!st) return;
  try {
    if (!st->WebhookSubscribed(est, event)) return;
  } catch (const std::exception& e) {
    s.logAt(logging::Level::Error, "Webhooks: falha ao consultar os destinos", {{"error", e.what()}, {"event", event}});
    return;
  }
  try {
    // build() runs inside the try, so a failing read of the payload's data is logged like a
    // failing write and does not reach the hook.
    webhookEnqueue(h, *st, est, event, std::nullopt, dedupe, build());
  } catch (const std::exception& e) {
    s.logAt(logging::Level::Error, "Webhooks: falha ao gravar o evento na fila",
            {{"error", e.what()}, {"event", event}});
  }
}

// ---- Signing secrets ----

std::pair<std::string, std::string> webhookNewSecret(const webhooksContext& h, std::int64_t est) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
  const std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
  // The first secret of an installation creates the key file here. The sealed form is for storage;
  // the shown form is "whsec_" and 44 base64 characters.
  std::string sealed = webhookCipher(h, true).Seal(bytes, est);
  std::string shown = "whsec_" + Base64(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return {std::move(shown), std::move(sealed)};
}

std::string webhookAddReveal(const webhooksContext& h, const store::User& user, std::int64_t endpoint, const std::string& name,
                             const std::string& secret) {
  std::string key = token::New();
  webhookModuleState& m = h.state;
  std::lock_guard lock(m.mu);
  const store::Time now = m.now();
  // Entries of the same endpoint go too, so after a secret is replaced the old one can no longer
  // be revealed.
  std::erase_if(m.reveals, [&](const auto& kv) { return kv.second.expires < now || kv.second.endpoint == endpoint; });
  if (m.reveals.size() >= webhookRevealLimit) m.reveals.erase(m.reveals.begin());
  m.reveals[key] = webhookReveal{user.ID, user.EstablishmentID, endpoint, name, secret, now + webhookRevealTTL};
  return key;
}

std::optional<webhookReveal> webhookTakeReveal(const webhooksContext& h, std::string_view key, const store::User* user) {
  if (key.empty() || !user) return std::nullopt;
  webhookModuleState& m = h.state;
  std::lock_guard lock(m.mu);
  auto it = m.reveals.find(std::string(key));
  // Another user, or the same user under another establishment, gets nothing and the entry stays,
  // so its owner can still read it.
  if (it == m.reveals.end() || it->second.user != user->ID || it->second.est != user->EstablishmentID) {
    return std::nullopt;
  }
  webhookReveal r = std::move(it->second);
  // Erased before the expiry check, so an expired entry is gone as well. An entry is still valid
  // at the exact moment it expires.
  m.reveals.erase(it);
  if (m.now() > r.expires) return std::nullopt;
  return r;
}

const webhooksContext& registerWebhookTick(Registrar& r) {
  Core& s = r.Core();
  auto state = std::make_unique<webhookModuleState>();
  state->clock = r.Env().now;
  state->ownListeners = shared::serverListeners(s);
  // The state is handed to the server before the context is built, because the context keeps a
  // reference to it.
  webhookModuleState& m = r.Own(std::move(state));
  const store::Areas& st = r.Stores();
  auto& c = r.Own(std::make_unique<webhooksContext>(
      webhooksContext{s, st.webhooks, st.networks, st.establishments, st.bills, m, r.Log()}));
  r.MinuteJob(50,
      [&c](std::stop_token stop, std::chrono::system_clock::time_point now) { webhookTick(c, stop, now); });
  return c;
}

}  // namespace corvanel::web::integrations
