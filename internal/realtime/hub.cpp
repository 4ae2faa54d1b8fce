// The hub: one mutex guards the set of subscriptions, their queues, the
// closed flag and the drop count, so that a queue is never closed while an
// event is being put into it and each queue is closed exactly once, by
// whoever takes the subscription out of the set.

#include "realtime/hub.h"

#include <unordered_map>

namespace corvanel::realtime {

struct hubState {
  mutable std::mutex mu;
  bool closed = false;
  // Live subscriptions by establishment. Weak, so that a consumer that drops
  // its subscription without closing it still leaves through the destructor.
  std::unordered_map<std::int64_t, std::unordered_map<Subscription*, std::weak_ptr<Subscription>>> subs;
  std::size_t count = 0;
  std::int64_t backpressureDrops = 0;

  // Takes `s` out of the set and closes its queue. Holds mu; false when it
  // had already left.
  bool remove(Subscription* s, bool& live, std::vector<std::shared_ptr<const Event>>& queue, std::size_t& head) {
    if (!live) return false;
    live = false;
    queue.clear();
    head = 0;
    auto it = subs.find(s->Establishment());
    if (it != subs.end()) {
      it->second.erase(s);
      if (it->second.empty()) subs.erase(it);
    }
    --count;
    return true;
  }
};

// ---- Shared ----

std::shared_ptr<const std::string> Shared::Get(std::string_view key, const std::function<std::string()>& make) {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  auto text = std::make_shared<const std::string>(make());
  items_.emplace_back(std::string(key), text);
  return text;
}

// ---- Subscription ----

Subscription::Subscription(std::shared_ptr<hubState> hub, std::int64_t est, Filter filter, std::function<void()> wake)
    : hub_(std::move(hub)), est_(est), filter_(std::move(filter)), wake_(std::move(wake)) {}

Subscription::~Subscription() { Close(); }

Subscription::Status Subscription::TryReceive(std::shared_ptr<const Event>& out) {
  std::lock_guard lock(hub_->mu);
  if (!live_) return Status::Closed;
  if (head_ == queue_.size()) return Status::Empty;
  out = std::move(queue_[head_++]);
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  return Status::Event;
}

std::shared_ptr<const Event> Subscription::Receive(std::stop_token stop) {
  std::unique_lock lock(hub_->mu);
  cv_.wait(lock, stop, [this] { return !live_ || head_ < queue_.size(); });
  if (!live_ || head_ == queue_.size()) return nullptr;
  auto out = std::move(queue_[head_++]);
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  return out;
}

void Subscription::Close() {
  std::lock_guard lock(hub_->mu);
  if (hub_->remove(this, live_, queue_, head_)) cv_.notify_all();
}

bool Subscription::Closed() const {
  std::lock_guard lock(hub_->mu);
  return !live_;
}

// ---- Hub ----

Hub::Hub() : state_(std::make_shared<hubState>()) {}

Hub::~Hub() { Close(); }

std::shared_ptr<Subscription> Hub::Subscribe(std::int64_t establishmentID, Filter filter, std::function<void()> wake) {
  std::shared_ptr<Subscription> s(new Subscription(state_, establishmentID, std::move(filter), std::move(wake)));
  std::lock_guard lock(state_->mu);
  if (state_->closed) {
    s->live_ = false;  // never entered the set
    throw HubClosed();
  }
  s->queue_.reserve(4);
  state_->subs[establishmentID].emplace(s.get(), s);
  ++state_->count;
  return s;
}

void Hub::Publish(std::int64_t establishmentID, Event event) {
  if (!event.Encoded) event.Encoded = std::make_shared<Shared>();
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    auto it = state_->subs.find(establishmentID);
    if (it == state_->subs.end()) return;
    targets.reserve(it->second.size());
    for (const auto& [raw, weak] : it->second) {
      if (auto s = weak.lock()) targets.push_back(std::move(s));
    }
  }
  const auto shared = std::make_shared<const Event>(std::move(event));
  for (const auto& s : targets) {
    if (s->filter_ && !s->filter_(*shared)) continue;
    {
      std::lock_guard lock(state_->mu);
      if (!s->live_) continue;  // closed or dropped meanwhile
      if (s->queue_.size() - s->head_ >= QueueSize) {
        ++state_->backpressureDrops;
        state_->remove(s.get(), s->live_, s->queue_, s->head_);
      } else {
        s->queue_.push_back(shared);
      }
      s->cv_.notify_all();
    }
    if (s->wake_) s->wake_();
  }
}

void Hub::Close() {
  std::vector<std::shared_ptr<Subscription>> closed;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (auto& [est, set] : state_->subs) {
      for (auto& [raw, weak] : set) {
        if (auto s = weak.lock()) closed.push_back(std::move(s));
        raw->live_ = false;  // the object is alive: its destructor would need this lock to leave
        raw->queue_.clear();
        raw->head_ = 0;
        raw->cv_.notify_all();
      }
    }
    state_->subs.clear();
    state_->count = 0;
  }
  for (const auto& s : closed) {
    if (s->wake_) s->wake_();
  }
}

std::size_t Hub::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

std::int64_t Hub::BackpressureDrops() const {
  std::lock_guard lock(state_->mu);
  return state_->backpressureDrops;
}

}  // namespace corvanel::realtime
