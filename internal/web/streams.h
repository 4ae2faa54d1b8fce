#pragma once
// Server-sent event streams. Every stream of the system opens through
// limitedStream: per-key connection limits, a subscription to the realtime
// hub, the snapshot that opens the stream with its change-sequence
// watermarks, then one named event per change and a keep-alive comment every
// 20 seconds that also re-checks the staff login. An open stream holds no
// thread: the transport keeps the connection, and a few shared workers
// (streamPump) write the events as the hub queues them.
//
// Features say how events of their own kinds are shown through the server's
// event kinds (Registrar::EventKind), and how orders and calls look through
// the server's stream shapes (Registrar::StreamShapes); both are filled at
// start-up and only read afterwards.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "httpd/http.h"
#include "realtime/hub.h"
#include "store/records_store.h"

namespace corvanel::web {

class Server;
class Core;

// ---- Connection limits ----

// One limit of a stream: at most `limit` streams open at once under `key`.
// Every stream's list starts with ("all", 1500), then its class ("staff",
// "public", …), then narrower keys.
struct streamLimit {
  std::string key;
  int limit = 0;
};

// The number of streams open under each key (a key is present only while
// its count is at least 1). Thread-safe.
class streamCounter {
 public:
  // Counts one more stream under every key of the list, or, when any key is
  // already at its limit, refuses and changes nothing.
  bool acquire(const std::vector<streamLimit>& limits);
  // Gives back what acquire counted.
  void release(const std::vector<streamLimit>& limits);
  // Streams open now under `key`.
  int count(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> keys_;
};

// ---- What a stream writes ----

// One event as streams write it: its name and its whole frame
// ("event: <name>\ndata: <json>\n\n"), shareable by many streams.
struct streamEvent {
  std::string name;
  std::shared_ptr<const std::string> frame;
};

// The frame of `data` under `name`, encoded now (JSON as every answer of
// the web layer writes it).
// The instant as UTC RFC 3339 with whole seconds ("2025-03-09T12:00:00Z").
std::string secondsUTC(std::chrono::system_clock::time_point t);

streamEvent newStreamEvent(std::string name, const nlohmann::ordered_json& data);
streamEvent newStreamEvent(std::string name, const nlohmann::json& data);
// The frame of `data()` under `name`, built the first time a stream asks for
// it under `key` and shared by every later stream showing the same event:
// `key` names the kind of stream and what it shows ("staff.order").
streamEvent sharedStreamEvent(const realtime::Event& ev, std::string_view key, std::string name,
                              const std::function<nlohmann::ordered_json()>& data);

// The value a stream starts with (written as the event "snapshot"). The
// members that registered kinds name as their watermark ("watermark" for
// calls, "ordersWatermark" for orders), when 64-bit integers, are the
// change sequences of the records the snapshot already holds. Throws
// store::NotFound (answered 404) or any failure (answered 500).
using streamSnapshot = std::function<nlohmann::ordered_json(std::stop_token)>;
// How one hub event is shown on a stream: nothing, or the event to write (a
// name "gone" ends the stream after it is written). Gets the stream's own
// request (kept for as long as the stream is open). Runs on a stream worker;
// a failure is logged and nothing is written.
using streamTransform = std::function<std::optional<streamEvent>(const httpd::Request&, const realtime::Event&)>;

// ---- Registries ----

// How events of a feature's own kind are shown on the staff stream (with
// that stream's request) and on guest table streams; either may be unset,
// and then the kind is not shown there. What does not depend on the
// stream's request is best built with sharedStreamEvent, so that an event
// reaching many streams is encoded once.
struct eventExtension {
  std::function<std::optional<streamEvent>(const httpd::Request&, const realtime::Event&)> Staff;
  std::function<std::optional<streamEvent>(const realtime::Event&)> Public;
  // For a kind of changed records (realtime/record.h): the member of a
  // stream's snapshot that holds the change sequence up to which the
  // snapshot already shows them; an event at or below it is not written.
  std::string watermark;
};
// The event kinds of one server's modules, by kind.
struct streamKinds {
  std::map<std::string, eventExtension, std::less<>> shown;
};

// What the staff stream's snapshot holds; the call feature fills the
// server's own through Registrar::StreamShapes. Unset, the snapshot has no
// calls and no orders, watermarks 0.
struct streamShapes {
  // The staff queue snapshot of the establishment and the optional sector:
  // "calls", "watermark", "serverTime", "orders", "ordersWatermark".
  std::function<nlohmann::ordered_json(std::stop_token, std::int64_t establishmentID,
                                       std::optional<std::int64_t> sector)>
      staffSnapshot;
};
// The server's stream shapes (empty when no module set any).
const streamShapes& eventShapes(const Core& core);

// ---- Sessions that end ----

// Published on the server's bus when staff login sessions end: the core
// publishes a `session_revoked` hub event, which ends their event streams.
// An empty sessionHash means every session of the user, except
// exceptSessionHash when it is set.
struct SessionsRevoked {
  std::int64_t establishmentID = 0;
  std::int64_t userID = 0;
  std::string sessionHash;
  std::string exceptSessionHash;
};

// ---- Opening streams ----

// Opens an event stream for the establishment's hub events that `filter`
// accepts (all without one). Answers 429 with Retry-After "10" {"error":
// "Muitas conexões. Tente novamente mais tarde."} when a limit is reached,
// 503 {"error": "Serviço indisponível."} once the hub is closed, nothing
// when the staff login is no longer valid, 404 {"error": "Recurso
// indisponível."} when the snapshot's record is missing, 500 on any other
// snapshot failure. Otherwise the stream stays open after the handler
// returns, until the client leaves, the server closes the hub, the hub drops
// it for a full queue, a write fails or takes over 10 seconds, a "gone"
// event was written, the login's session is revoked or a keep-alive finds it
// no longer valid. Ending closes the subscription and releases the limits.
void limitedStream(Core& core, httpd::ResponseWriter& w, httpd::Request& r, std::int64_t establishmentID,
                   std::vector<streamLimit> limits, realtime::Filter filter, streamSnapshot snapshot,
                   streamTransform transform);

// Whether the request's staff login still counts: its session and active
// user exist and the session has not expired (true without a staff login).
bool streamSessionValid(Server& s, const httpd::Request& r);
// Renews the login's activity at `tick` when 5 minutes have passed since
// `lastRenewal` (then set to `tick`); nothing without a staff login. Throws
// the store's failure.
void touchStreamSession(Server& s, const httpd::Request& r, store::Time tick, store::Time& lastRenewal);

// The sector filter ("setor") of a staff stream's request, read from the raw
// query without touching the request, which the stream shares with its
// workers: nothing when absent or empty, -1 (matches no sector) when it is
// not a positive base-10 64-bit integer. For the staff stream and the
// transforms of registered event kinds.
std::optional<std::int64_t> streamSector(const httpd::Request& r);

// GET /api/events: the staff stream of the user's establishment, with the
// optional sector of the query parameter "setor".
void staffEvents(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

// The staff stream's transform: registered kinds through their Staff
// extension (which reads the stream's sector with streamSector); nothing
// else.
streamTransform staffStreamTransform(Server& s);
// The guest table stream's hub filter: the table's "table_gone" and
// registered kinds with a Public extension.
realtime::Filter publicStreamFilter(Core& core, std::int64_t tableID);
// The guest table stream's transform: registered kinds through their Public
// extension, "table_gone" as "gone" {}.
streamTransform publicStreamTransform(Core& core);

// ---- The workers of open streams ----

struct openStream;  // streams.cpp

// A few threads shared by every open stream: they write the events the hub
// queues and the keep-alives, so that no stream holds a thread of its own.
class streamPump {
 public:
  using Clock = std::chrono::steady_clock;

  explicit streamPump(unsigned threads = 2);
  streamPump(const streamPump&) = delete;
  streamPump& operator=(const streamPump&) = delete;
  ~streamPump();

  // A timer set by `at`, for `cancel`: its due time and its number (timers
  // due at the same time run in the order they were set). The default value
  // is no timer.
  struct Timer {
    Clock::time_point when{};
    std::uint64_t seq = 0;
    auto operator<=>(const Timer&) const = default;
  };

  // Runs `task` on a worker soon; false once stopped.
  bool post(std::function<void()> task);
  // Runs `task` on a worker at `when`; no timer (the default value) once
  // stopped.
  Timer at(Clock::time_point when, std::function<void()> task);
  // Drops the timer and its task at once, unless the task is already due
  // (then it runs as set). Repeating it, or no timer, does nothing.
  void cancel(const Timer& timer);
  // Refuses new tasks, drops pending timers, runs the tasks already posted,
  // joins the workers and ends every stream still open. Later calls do
  // nothing.
  void stop();

  // Between two keep-alive comments of a stream.
  std::chrono::milliseconds keepAlive{20000};

  // The open streams, owned here until they end; stop ends those left.
  void track(const std::shared_ptr<openStream>& s);
  void untrack(const openStream* s);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ready_;                      // posted, oldest first
  std::map<Timer, std::function<void()>> timers_;  // by due time
  std::uint64_t lastTimer_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::unordered_map<const openStream*, std::shared_ptr<openStream>> open_;
};

}  // namespace corvanel::web
