#pragma once
// The in-process publish/subscribe point through which every live change
// reaches the open event streams: changed orders, calls, bills, waitlists,
// web orders, floors and kitchen menus, links that stop working, and login
// sessions that end. One Hub serves all establishments; every subscription
// belongs to exactly one. The hub never blocks a publisher: a subscriber
// whose queue of 32 events is full is dropped and its queue closed, so that
// its stream ends and the client starts again from a fresh snapshot.

#include <any>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::realtime {

// Texts derived from one published event and shared by everything that
// shows it, so that an event's JSON is encoded once per kind of stream
// rather than once per subscriber. Thread-safe.
class Shared {
 public:
  // The text kept under `key`; `make` builds it the first time (while the
  // event's lock is held: it must not publish or wait for other streams).
  std::shared_ptr<const std::string> Get(std::string_view key, const std::function<std::string()>& make);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> items_;  // few keys per event
};

// One live change. Built by the publisher and shared, unchanged, by every
// subscriber that receives it; streams never write it whole, only what
// their transforms derive from it.
struct Event {
  std::int64_t UserID = 0;        // "session_revoked", "courier_notices_changed": the staff user
  std::string SessionHash;        // "session_revoked": the session ended; empty for all of UserID's
  std::string ExceptSessionHash;  // "session_revoked": the one session of UserID that stays
  std::string Kind;               // "order", "call", "bill", "waitlist", "web_order", … (see Publish)
  std::int64_t TableID = 0;       // the table concerned, 0 for none
  // The kind's own payload; only transforms read it. A changed record
  // (realtime/record.h) is kept as a shared pointer to it.
  std::any Data;
  // Of the record carried, set by its publisher together with it: its
  // change sequence (streams skip what their snapshot already holds) and
  // its sector (staff streams with a sector filter).
  std::int64_t ChangeSeq = 0;
  std::optional<std::int64_t> SectorID;
  // Encodings shared by the streams; Publish sets it when empty.
  std::shared_ptr<realtime::Shared> Encoded;
};

// Decides whether a subscription takes an event. Runs on the publisher's
// thread without the hub's lock; it must neither block nor throw.
using Filter = std::function<bool(const Event&)>;

// Subscribe on a closed hub: "realtime hub closed".
class HubClosed : public std::runtime_error {
 public:
  HubClosed() : std::runtime_error("realtime hub closed") {}
};

class Hub;
struct hubState;

// One consumer's queue of events of one establishment. The consumer owns it
// and must Close it when it stops reading (destroying it closes it too).
class Subscription {
 public:
  enum class Status { Event, Empty, Closed };

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Takes the oldest queued event without waiting: Event (set in `out`),
  // Empty, or Closed once the subscription left the hub (its own Close, a
  // drop for a full queue, or the hub's Close; queued events are then
  // discarded).
  Status TryReceive(std::shared_ptr<const Event>& out);
  // Waits for the next event; nullptr once closed or when `stop` fires.
  std::shared_ptr<const Event> Receive(std::stop_token stop);
  // Leaves the hub if still in it and closes the queue. Safe to repeat and
  // after the hub's Close.
  void Close();
  // Whether the subscription has left the hub.
  bool Closed() const;

  std::int64_t Establishment() const { return est_; }

 private:
  friend class Hub;
  Subscription(std::shared_ptr<hubState> hub, std::int64_t est, Filter filter, std::function<void()> wake);

  std::shared_ptr<hubState> hub_;  // the hub's state; outlives the Hub object while subscriptions remain
  const std::int64_t est_;
  const Filter filter_;              // optional
  const std::function<void()> wake_;  // optional; see Hub::Subscribe
  // Guarded by the hub's mutex:
  std::vector<std::shared_ptr<const Event>> queue_;  // oldest first, at most QueueSize
  std::size_t head_ = 0;                             // index of the oldest unread event in queue_
  bool live_ = true;                                 // still in the hub's set
  std::condition_variable_any cv_;                   // Receive waits here
};

class Hub {
 public:
  // Undelivered events a subscription may hold; the next one drops it.
  static constexpr std::size_t QueueSize = 32;

  Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  // Closes the hub.
  ~Hub();

  // A new subscription to the establishment's events that `filter` accepts
  // (every event without one). `wake`, when given, is called without the
  // hub's lock after an event was queued for it and after the hub dropped or
  // closed it; it must not block (it typically schedules the reader).
  // Throws HubClosed after Close.
  std::shared_ptr<Subscription> Subscribe(std::int64_t establishmentID, Filter filter = {},
                                          std::function<void()> wake = {});

  // Delivers the event to every subscription of that establishment whose
  // filter accepts it; a subscription added meanwhile does not get it. A
  // subscription with QueueSize events unread is dropped instead: it leaves
  // the hub, its queue closes and BackpressureDrops counts it. Never blocks
  // on a consumer and never fails.
  void Publish(std::int64_t establishmentID, Event event);

  // Final: every subscription leaves and sees its queue closed; later
  // Subscribe calls fail and Publish finds nobody. Safe to repeat.
  void Close();

  // Live subscriptions of all establishments.
  std::size_t Count() const;
  // Subscriptions dropped for a full queue since the start.
  std::int64_t BackpressureDrops() const;

 private:
  std::shared_ptr<hubState> state_;
};

}  // namespace corvanel::realtime
