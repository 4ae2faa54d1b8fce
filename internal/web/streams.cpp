// Event streams: limits, the opening snapshot, the events the hub queues,
// keep-alives and the re-checks of the staff login. After its snapshot a
// stream lives as an openStream owned by the stream workers until it ends
// (the transport's stream holds the connection, and the connection holds
// the end callback, so that callback must not own the stream); the hub
// wakes it and a stream worker drains its queue.

#include "web/streams.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "netutil/text.h"
#include "web/responses.h"
#include "web/server.h"

namespace corvanel::web {

using namespace std::chrono_literals;

namespace {

constexpr auto kWriteTimeout = 10s;         // a write of a stream that takes longer ends it
constexpr auto kRenewEvery = std::chrono::minutes(5);  // the login's activity is renewed at most this often

std::string Frame(std::string_view name, std::string_view json) {
  std::string out;
  out.reserve(name.size() + json.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
  return out;
}


// The member `name` of a JSON object when it is a 64-bit integer; else 0.
std::int64_t Watermark(const nlohmann::ordered_json& snap, const std::string& name) {
  if (!snap.is_object()) return 0;
  auto it = snap.find(name);
  if (it == snap.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

std::optional<std::int64_t> streamSector(const httpd::Request& r) {
  httpd::Values q;
  try {
    httpd::ParseQuery(r.raw_query, q);
  } catch (const httpd::QueryError&) {
    // Malformed pairs are skipped, as for every query.
  }
  const std::string_view v = q.Get("setor");
  if (v.empty()) return std::nullopt;
  return netutil::ParseIntField(v, 1, INT64_MAX).value_or(-1);
}

std::string secondsUTC(store::Time t) {
  using namespace std::chrono;
  const auto s = floor<seconds>(t);
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// ---- streamCounter ----

bool streamCounter::acquire(const std::vector<streamLimit>& limits) {
  std::lock_guard lock(mu_);
  for (const auto& l : limits) {
    auto it = keys_.find(l.key);
    if (it != keys_.end() && it->second >= l.limit) return false;
    if (it == keys_.end() && l.limit <= 0) return false;
  }
  for (const auto& l : limits) ++keys_[l.key];
  return true;
}

void streamCounter::release(const std::vector<streamLimit>& limits) {
  std::lock_guard lock(mu_);
  for (const auto& l : limits) {
    auto it = keys_.find(l.key);
    if (it == keys_.end()) continue;
    if (it->second > 1) {
      --it->second;
    } else {
      keys_.erase(it);
    }
  }
}

int streamCounter::count(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second;
}

// ---- Frames ----

streamEvent newStreamEvent(std::string name, const nlohmann::ordered_json& data) {
  auto frame = std::make_shared<const std::string>(Frame(name, encodeJSON(data)));
  return {std::move(name), std::move(frame)};
}

streamEvent newStreamEvent(std::string name, const nlohmann::json& data) {
  auto frame = std::make_shared<const std::string>(Frame(name, encodeJSON(data)));
  return {std::move(name), std::move(frame)};
}

streamEvent sharedStreamEvent(const realtime::Event& ev, std::string_view key, std::string name,
                              const std::function<nlohmann::ordered_json()>& data) {
  auto make = [&] { return Frame(name, encodeJSON(data())); };
  if (!ev.Encoded) return {name, std::make_shared<const std::string>(make())};
  auto frame = ev.Encoded->Get(key, make);
  return {std::move(name), std::move(frame)};
}

// ---- Registries ----

const std::map<std::string, eventExtension, std::less<>>& eventKinds(const Server& s) {
  static const std::map<std::string, eventExtension, std::less<>> none;
  return s.Registered().kinds ? s.Registered().kinds->shown : none;
}

const streamShapes& eventShapes(const Core& core) {
  const Server& s = serverOf(core);
  static const streamShapes none;
  return s.Registered().shapes ? *s.Registered().shapes : none;
}

// ---- One open stream ----

struct openStream : std::enable_shared_from_this<openStream> {
  openStream(Server& srv, std::vector<streamLimit> l, streamTransform t)
      : s(srv), limits(std::move(l)), transform(std::move(t)) {}

  Server& s;
  const std::vector<streamLimit> limits;
  const streamTransform transform;
  std::shared_ptr<realtime::Subscription> sub;  // set before the stream is shared
  httpd::Request req;                           // the stream's request, without its body
  // The event kinds whose records the snapshot holds up to a change
  // sequence (eventExtension::watermark), with that sequence.
  std::vector<std::pair<std::string, std::int64_t>> heldUpTo;
  store::Time lastRenewal{};                    // the login's activity was last renewed (ticks only)

  std::mutex mu;                          // guards what follows, and is held while the stream ends
  std::shared_ptr<httpd::Stream> out;     // the transport's stream, once started
  bool ready = false;                     // the snapshot is out: events may follow
  bool scheduled = false;                 // a drain is posted or running
  bool again = false;                     // events came while a drain ran
  bool ended = false;
  streamPump::Timer keepAliveTimer;       // the next keep-alive, dropped when the stream ends

  // The hub queued an event or closed the subscription.
  void wake() {
    std::lock_guard lock(mu);
    if (!ready || ended) return;
    if (scheduled) {
      again = true;
      return;
    }
    scheduled = true;
    postDrain();
  }

  // Holds mu.
  void postDrain() {
    std::weak_ptr<openStream> weak = shared_from_this();
    if (!s.streamWorkers->post([weak] {
          if (auto self = weak.lock()) self->drain();
        })) {
      scheduled = false;
    }
  }

  // Writes every queued event, one drain at a time per stream.
  void drain() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        again = false;
        if (ended) {
          scheduled = false;
          return;
        }
      }
      for (;;) {
        std::shared_ptr<const realtime::Event> ev;
        auto st = sub->TryReceive(ev);
        if (st == realtime::Subscription::Status::Closed) return finish();
        if (st == realtime::Subscription::Status::Empty) break;
        if (!deliver(*ev)) return finish();
      }
      std::lock_guard lock(mu);
      if (!again) {
        scheduled = false;
        return;
      }
    }
  }

  void finish() {
    end();
    std::lock_guard lock(mu);
    scheduled = false;
  }

  // Writes one event; false when the stream is to end.
  bool deliver(const realtime::Event& ev) {
    if (ev.ChangeSeq > 0) {
      for (const auto& [kind, seq] : heldUpTo) {
        if (ev.Kind != kind) continue;
        if (ev.ChangeSeq <= seq) return true;  // the snapshot holds it
        break;
      }
    }
    if (ev.Kind == "session_revoked") {
      const store::Session* sess = auth::Session(req);
      const store::User* u = auth::User(req);
      if (sess && u && ev.UserID == u->ID && ev.ExceptSessionHash != sess->TokenHash &&
          (ev.SessionHash.empty() || ev.SessionHash == sess->TokenHash)) {
        return false;
      }
    }
    std::optional<streamEvent> shown;
    try {
      shown = transform(req, ev);
    } catch (const std::exception& e) {
      s.logAt(logging::Level::Error, "Falha ao montar evento SSE", {{"kind", ev.Kind}, {"error", e.what()}});
      return true;
    } catch (...) {
      s.logAt(logging::Level::Error, "Falha ao montar evento SSE", {{"kind", ev.Kind}, {"error", "unknown"}});
      return true;
    }
    if (!shown || !shown->frame) return true;
    if (!out->Send(*shown->frame)) return false;
    return shown->name != "gone";
  }

  // The keep-alive: re-checks the login, renews its activity now and then,
  // writes a comment and arms the next one.
  void tick() {
    {
      std::lock_guard lock(mu);
      if (ended) return;
    }
    if (!streamSessionValid(s, req)) return end();
    try {
      touchStreamSession(s, req, s.auth->Now(), lastRenewal);
    } catch (const std::exception& e) {
      s.logAt(logging::Level::Debug, "Falha ao renovar sessão SSE", {{"error", e.what()}});
    }
    if (!out->Send(": ping\n\n")) return end();
    std::lock_guard lock(mu);
    if (!ended) armTick();
  }

  // Holds mu.
  void armTick() {
    std::weak_ptr<openStream> weak = shared_from_this();
    keepAliveTimer = s.streamWorkers->at(streamPump::Clock::now() + s.streamWorkers->keepAlive, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  // Ends the stream once: the subscription closes, the limits are released,
  // the transport finishes what is queued and closes the connection. The
  // work is done under mu, so that whoever comes second (the transport's end
  // callback, the server's close) waits until it is finished.
  void end() {
    const std::shared_ptr<openStream> keep = shared_from_this();  // untrack may drop the last owner
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    sub->Close();
    s.streams->release(limits);
    if (out) out->Close();
    if (ready) {
      // The pending keep-alive goes now rather than when due: its closure
      // holds a weak reference, and the stream's memory (allocated together
      // with its control block) stays until that closure is gone.
      s.streamWorkers->cancel(keepAliveTimer);
      s.streamWorkers->untrack(this);
      s.logAt(logging::Level::Debug, "Fluxo SSE fechado", {});
    }
  }
};

// ---- Opening ----

bool streamSessionValid(Server& s, const httpd::Request& r) {
  const store::Session* sess = auth::Session(r);
  if (!sess) return true;
  try {
    auto [session, user] = s.auth->Sessions().Session(sess->TokenHash);
    return user.Active && session.ExpiresAt > s.auth->Now();
  } catch (const std::exception&) {
    return false;
  }
}

void touchStreamSession(Server& s, const httpd::Request& r, store::Time tick, store::Time& lastRenewal) {
  const store::Session* sess = auth::Session(r);
  if (!sess || tick - lastRenewal < kRenewEvery) return;
  lastRenewal = tick;
  s.auth->Sessions().TouchSession(sess->TokenHash, tick);
}

void limitedStream(Core& core, httpd::ResponseWriter& w, httpd::Request& r, std::int64_t establishmentID,
                   std::vector<streamLimit> limits, realtime::Filter filter, streamSnapshot snapshot,
                   streamTransform transform) {
  Server& s = serverOf(core);
  if (!s.streams->acquire(limits)) {
    w.Headers().Set("Retry-After", "10");
    jsonError(w, 429, "Muitas conexões. Tente novamente mais tarde.");
    return;
  }
  auto st = std::make_shared<openStream>(s, std::move(limits), std::move(transform));
  std::weak_ptr<openStream> weak = st;
  try {
    st->sub = s.hub->Subscribe(establishmentID, std::move(filter), [weak] {
      if (auto self = weak.lock()) self->wake();
    });
  } catch (const realtime::HubClosed&) {
    s.streams->release(st->limits);
    jsonError(w, 503, "Serviço indisponível.");
    return;
  }
  // Until the stream is handed over, ending it is this handler's business.
  auto abandon = [&] {
    std::lock_guard lock(st->mu);
    st->ended = true;
    st->sub->Close();
    s.streams->release(st->limits);
  };

  if (!streamSessionValid(s, r)) return abandon();

  nlohmann::ordered_json snap;
  try {
    snap = snapshot(r.cancel);
  } catch (const store::NotFound&) {
    abandon();
    jsonError(w, 404, "Recurso indisponível.");
    return;
  } catch (const std::exception& e) {
    abandon();
    throw InternalError(e);
  }
  std::string first = "retry: 3000\n\n" + Frame("snapshot", encodeJSON(snap));
  for (const auto& [kind, ext] : eventKinds(s)) {
    if (!ext.watermark.empty()) st->heldUpTo.emplace_back(kind, Watermark(snap, ext.watermark));
  }
  st->req = r;
  st->req.body = httpd::Body();

  httpd::Header& h = w.Headers();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-store");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  auto out = httpd::StartStream(w, [weak] {
    if (auto self = weak.lock()) self->end();
  });
  if (!out) {
    abandon();
    throw InternalError("event stream: the transport refused the stream");
  }
  out->SetWriteTimeout(kWriteTimeout);
  {
    std::lock_guard lock(st->mu);
    if (st->ended) return;  // the client left already
    st->out = out;
  }
  if (!out->Send(std::move(first))) return st->end();

  std::lock_guard lock(st->mu);
  if (st->ended) return;
  s.logAt(logging::Level::Debug, "Fluxo SSE aberto", {});
  st->lastRenewal = s.auth->Now();
  st->ready = true;
  s.streamWorkers->track(st);  // the workers own the stream from here on
  st->scheduled = true;
  st->postDrain();  // events queued while the snapshot was taken
  st->armTick();
}

// ---- The core streams ----

streamTransform staffStreamTransform(Server& s) {
  return [&s](const httpd::Request& r, const realtime::Event& ev) -> std::optional<streamEvent> {
    const auto& ext = eventKinds(s);
    auto it = ext.find(ev.Kind);
    if (it == ext.end() || !it->second.Staff) return std::nullopt;
    return it->second.Staff(r, ev);
  };
}

realtime::Filter publicStreamFilter(Core& core, std::int64_t tableID) {
  Server& s = serverOf(core);
  return [&s, tableID](const realtime::Event& ev) {
    if (ev.TableID != tableID) return false;
    if (ev.Kind == "table_gone") return true;
    const auto& ext = eventKinds(s);
    auto it = ext.find(ev.Kind);
    return it != ext.end() && static_cast<bool>(it->second.Public);
  };
}

streamTransform publicStreamTransform(Core& core) {
  Server& s = serverOf(core);
  return [&s](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
    const auto& ext = eventKinds(s);
    if (auto it = ext.find(ev.Kind); it != ext.end()) {
      if (!it->second.Public) return std::nullopt;
      return it->second.Public(ev);
    }
    if (ev.Kind == "table_gone") {
      return sharedStreamEvent(ev, "public.gone", "gone", [] { return nlohmann::ordered_json::object(); });
    }
    return std::nullopt;
  };
}

void staffEvents(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::User* u = auth::User(r);
  if (!u) return jsonError(w, 401, "Autenticação necessária.");
  const std::int64_t est = u->EstablishmentID;
  const std::optional<std::int64_t> sector = streamSector(r);
  std::vector<streamLimit> limits{{"all", 1500}, {"staff", 100}, {"staff:user:" + std::to_string(u->ID), 3}};
  streamSnapshot snapshot = [&s, est, sector](std::stop_token stop) -> nlohmann::ordered_json {
    const streamShapes& shapes = eventShapes(s);
    if (shapes.staffSnapshot) return shapes.staffSnapshot(stop, est, sector);
    return nlohmann::ordered_json{{"calls", nlohmann::ordered_json::array()},
                                  {"watermark", 0},
                                  {"serverTime", secondsUTC(s.Accounts().Now())},
                                  {"orders", nlohmann::ordered_json::array()},
                                  {"ordersWatermark", 0}};
  };
  limitedStream(s, w, r, est, std::move(limits), nullptr, std::move(snapshot), staffStreamTransform(s));
}

// ---- streamPump ----

streamPump::streamPump(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

streamPump::~streamPump() { stop(); }

bool streamPump::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ready_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

streamPump::Timer streamPump::at(Clock::time_point when, std::function<void()> task) {
  Timer timer{when, 0};
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    timer.seq = ++lastTimer_;
    auto it = timers_.emplace(timer, std::move(task)).first;
    first = it == timers_.begin();
  }
  if (first) cv_.notify_one();  // a worker may be sleeping until a later timer
  return timer;
}

void streamPump::cancel(const Timer& timer) {
  if (timer.seq == 0) return;
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(timer);
    if (it == timers_.end()) return;
    task = std::move(it->second);
    timers_.erase(it);
  }
  // The closure is released outside the lock. A worker waiting for this
  // timer wakes at its time, finds nothing due and waits again.
}

void streamPump::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.when <= now) {
      ready_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    if (!ready_.empty()) {
      auto task = std::move(ready_.front());
      ready_.pop_front();
      if (!ready_.empty()) cv_.notify_one();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Stream tasks handle their own failures; a stray one must not end
        // the worker.
      }
      task = nullptr;  // closures are released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (timers_.empty()) {
      cv_.wait(lock);
    } else {
      const Clock::time_point due = timers_.begin()->first.when;  // the node may go while this thread waits
      cv_.wait_until(lock, due);
    }
  }
}

void streamPump::stop() {
  std::map<Timer, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(timers_);
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  dropped.clear();
  std::vector<std::shared_ptr<openStream>> left;
  {
    std::lock_guard lock(mu_);
    for (auto& [raw, p] : open_) left.push_back(p);
  }
  for (auto& p : left) p->end();
}

void streamPump::track(const std::shared_ptr<openStream>& s) {
  std::lock_guard lock(mu_);
  open_[s.get()] = s;
}

void streamPump::untrack(const openStream* s) {
  std::lock_guard lock(mu_);
  open_.erase(s);
}

}  // namespace corvanel::web
