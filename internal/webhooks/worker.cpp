#include "webhooks/worker.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "logging/logging.h"
#include "netutil/url.h"
#include "webhooks/events.h"
#include "webhooks/policy.h"

namespace corvanel::webhooks {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int kDueLimit = 64;
constexpr auto kExpiryEvery = 60s;
constexpr auto kLongestRequestedPause = 1h;

const char* const kSecretUnreadable =
    "Segredo do destino ilegível nesta instalação (por exemplo, depois de restaurar o backup em outro computador): "
    "gere um novo segredo em Integrações.";
const char* const kLANUnreadable = "Não foi possível ler as redes autorizadas do estabelecimento.";
const char* const kSubmitRefused = "task pool refused the send (queue full or stopping)";

const std::vector<nanoseconds>& DefaultDelays() {
  static const std::vector<nanoseconds> delays = {10s, 1min, 5min, 30min, 1h, 2h, 4h, 8h, 8h};
  return delays;
}

double UniformFraction() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

bool IsHTTPS(const std::string& url) {
  try {
    return netutil::ParseURL(url).Scheme == "https";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- Schedule ----

nanoseconds Schedule::maxAge() const { return MaxAge > nanoseconds::zero() ? MaxAge : nanoseconds(27h); }

int Schedule::Attempts() const {
  const auto& delays = Delays.empty() ? DefaultDelays() : Delays;
  return static_cast<int>(delays.size()) + 1;
}

Schedule::NextAttempt Schedule::Next(int attempt, store::Time created, store::Time now, nanoseconds requested) const {
  const auto& delays = Delays.empty() ? DefaultDelays() : Delays;
  if (attempt < 1 || attempt > static_cast<int>(delays.size()) || now >= created + maxAge()) {
    return {store::Time{}, true};
  }
  nanoseconds delay = delays[static_cast<std::size_t>(attempt - 1)];
  if (delay >= 1min) {
    const double j = Jitter ? Jitter() : UniformFraction();
    delay += nanoseconds(static_cast<std::int64_t>(static_cast<double>(delay.count()) * 0.1 * j));
  }
  const nanoseconds wait = requested > delay ? std::min<nanoseconds>(requested, kLongestRequestedPause) : delay;
  return {now + std::chrono::duration_cast<store::Time::duration>(wait), false};
}

// ---- Worker ----

Worker::~Worker() {
  // Send tasks use the worker until they end; the pool runs every one it
  // accepted, so this wait ends.
  std::unique_lock lock(mu_);
  drainedCV_.wait(lock, [this] { return running_ == 0; });
}

void Worker::requireSubmit() const {
  if (!Submit) throw std::logic_error("webhooks worker: Submit is not set");
}

store::Time Worker::now() const { return Now(); }

nanoseconds Worker::idle() const { return Idle > nanoseconds::zero() ? Idle : nanoseconds(30s); }

nanoseconds Worker::gatePause(int failures) const {
  const nanoseconds base = GateBase > nanoseconds::zero() ? GateBase : nanoseconds(5s);
  const nanoseconds max = GateMax > nanoseconds::zero() ? GateMax : nanoseconds(5min);
  nanoseconds pause = base;
  for (int i = 1; i < failures && pause < max; ++i) pause *= 2;
  return std::min(pause, max);
}

logging::Logger& Worker::logger() const { return Log ? *Log : *logging::Default(); }

void Worker::Wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  wakeCV_.notify_all();
}

void Worker::Kick(std::int64_t endpointID) {
  {
    std::lock_guard lock(mu_);
    gates_.erase(endpointID);
  }
  Wake();
}

std::shared_future<void> Worker::Await(std::int64_t deliveryID) {
  std::promise<void> signal;
  std::shared_future<void> fired = signal.get_future().share();
  std::lock_guard lock(mu_);
  if (stopped_) {
    signal.set_value();
  } else {
    waiters_[deliveryID].push_back(std::move(signal));
  }
  return fired;
}

void Worker::Run(std::stop_token stop) {
  requireSubmit();
  auto timer = std::chrono::steady_clock::now();  // the first pass goes at once
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wakeCV_.wait_until(lock, stop, timer, [this] { return wake_; });
      if (stop.stop_requested()) break;
      wake_ = false;
    }
    nanoseconds sleep = idle();
    try {
      sleep = Pass(stop);
    } catch (const std::exception& e) {
      logger().Log(logging::Level::Error, "Webhooks: falha inesperada na fila", {{"error", e.what()}});
    }
    timer = std::chrono::steady_clock::now() + sleep;
  }

  std::map<std::int64_t, std::vector<std::promise<void>>> waiters;
  {
    // Every send task handed to the pool ends before Run does (a queued one
    // runs with the pool's stop or ours requested and records nothing).
    std::unique_lock lock(mu_);
    drainedCV_.wait(lock, [this] { return running_ == 0; });
    stopped_ = true;
    waiters.swap(waiters_);
  }
  for (auto& [id, list] : waiters) {
    for (auto& w : list) w.set_value();
  }
}

nanoseconds Worker::Pass(std::stop_token stop) {
  requireSubmit();
  const store::Time t = now();

  if (!lastExpiry_ || t - *lastExpiry_ >= kExpiryEvery) {
    lastExpiry_ = t;
    std::vector<std::int64_t> flying;
    {
      std::lock_guard lock(mu_);
      flying.assign(inFlight_.begin(), inFlight_.end());
    }
    try {
      const std::int64_t n = Store->ExpireWebhookDeliveries(
          t - std::chrono::duration_cast<store::Time::duration>(Schedule.maxAge()), flying);
      if (n > 0) logger().Log(logging::Level::Warn, "Webhooks: entregas encerradas sem sucesso no prazo", {{"count", n}});
    } catch (const std::exception& e) {
      if (!stop.stop_requested()) {
        logger().Log(logging::Level::Error, "Webhooks: falha ao encerrar entregas vencidas", {{"error", e.what()}});
      }
    }
  }

  std::set<std::int64_t> before;
  {
    std::lock_guard lock(mu_);
    before = inFlight_;
  }
  std::vector<store::WebhookDue> due;
  try {
    due = Store->DueWebhookDeliveries(t, kDueLimit);
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) {
      logger().Log(logging::Level::Error, "Webhooks: falha ao consultar a fila", {{"error", e.what()}});
    }
    return idle();
  }

  nanoseconds sleep = idle();
  const int concurrency = Concurrency > 0 ? Concurrency : 4;
  std::vector<const store::WebhookDue*> starting;
  {
    std::lock_guard lock(mu_);
    for (const auto& d : due) {
      // A send that ended while the store was being read must not be repeated.
      if (before.contains(d.ID) || inFlight_.contains(d.ID) || busy_.contains(d.EndpointID)) continue;
      if (const auto g = gates_.find(d.EndpointID);
          g != gates_.end() && t < g->second.until && d.Event != EventPing) {
        sleep = std::min<nanoseconds>(sleep, g->second.until - t);
        continue;
      }
      if (running_ >= concurrency) break;
      inFlight_.insert(d.ID);
      busy_.insert(d.EndpointID);
      ++running_;
      starting.push_back(&d);
    }
  }
  for (const store::WebhookDue* d : starting) {
    bool accepted = false;
    std::string error = kSubmitRefused;
    try {
      accepted = Submit([this, stop, due = *d](std::stop_token poolStop) { send(stop, poolStop, due); });
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!accepted) {
      // The pool will not run it: give the delivery back so that a later
      // pass tries again.
      logger().Log(logging::Level::Error, "Webhooks: falha ao iniciar o envio",
                   {{"error", error}, {"delivery_id", d->ID}});
      std::lock_guard lock(mu_);
      inFlight_.erase(d->ID);
      busy_.erase(d->EndpointID);
      --running_;
      drainedCV_.notify_all();
    }
  }

  try {
    if (const auto next = Store->NextWebhookAttempt(t)) sleep = std::min<nanoseconds>(sleep, *next - t);
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) {
      logger().Log(logging::Level::Error, "Webhooks: falha ao consultar o próximo agendamento", {{"error", e.what()}});
    }
  }
  return std::max<nanoseconds>(sleep, 1ms);
}

void Worker::send(std::stop_token stop, std::stop_token poolStop, const store::WebhookDue& due) {
  {
    // The attempt is cut short when the worker stops or the pool does.
    std::stop_source cut;
    const std::stop_callback byWorker(stop, [&cut] { cut.request_stop(); });
    const std::stop_callback byPool(poolStop, [&cut] { cut.request_stop(); });
    try {
      attempt(cut.get_token(), due);
    } catch (const std::exception& e) {
      logger().Log(logging::Level::Error, "Webhooks: falha inesperada no envio",
                   {{"error", e.what()}, {"delivery_id", due.ID}, {"endpoint_id", due.EndpointID}});
    }
  }

  // One step under the lock: once running_ falls, Run and the destructor may
  // end the worker, so nothing here touches it after the lock is released.
  std::lock_guard lock(mu_);
  inFlight_.erase(due.ID);
  busy_.erase(due.EndpointID);
  if (const auto w = waiters_.find(due.ID); w != waiters_.end()) {
    for (auto& p : w->second) p.set_value();
    waiters_.erase(w);
  }
  wake_ = true;  // a freed place or the endpoint's next delivery is used at once
  wakeCV_.notify_all();
  --running_;
  drainedCV_.notify_all();
}

void Worker::attempt(std::stop_token stop, const store::WebhookDue& due) {
  const store::Time attemptAt = now();

  // The secret and the networks first; either failing is a failed attempt
  // without a request, with its own text.
  std::string ownError;
  std::string key;
  try {
    key = Secret(due.EstablishmentID, due.SecretSealed);
  } catch (const std::exception&) {
    ownError = kSecretUnreadable;
  }
  std::vector<netutil::IPNet> lan;
  if (ownError.empty()) {
    try {
      lan = LAN(stop, due.EstablishmentID);
    } catch (const std::exception&) {
      ownError = kLANUnreadable;
    }
  }
  Result result;
  if (ownError.empty()) {
    Request req;
    req.URL = due.URL;
    req.Policy = Policy{IsHTTPS(due.URL), due.AllowLAN, std::move(lan)};
    req.Secret = std::move(key);
    req.MessageID = due.MessageID;
    req.Body = due.Payload;
    req.At = attemptAt;
    result = Client.Send(stop, req);
  }
  const bool delivered = ownError.empty() && result.Delivered();
  // Cut short by the stop: record nothing, so the delivery goes out again
  // after the next start with the same message id.
  if (stop.stop_requested() && !delivered) return;

  store::WebhookAttempt a;
  a.DeliveryID = due.ID;
  a.EndpointID = due.EndpointID;
  a.At = now();
  a.Status = result.Status;
  a.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(result.Duration).count();
  const int number = due.Attempts + 1;
  if (delivered) {
    a.Delivered = true;
  } else if (result.Gone()) {
    a.Final = true;
    a.PauseEndpoint = true;
  } else if (due.Event == EventPing) {
    a.Final = true;  // a test message gets one attempt
  } else {
    const auto next = Schedule.Next(number, due.CreatedAt, a.At, result.RetryAfter);
    a.NextAttemptAt = next.At;
    a.Final = next.Final;
  }
  if (!delivered) a.Error = ownError.empty() ? result.Message() : ownError;

  try {
    Store->RecordWebhookAttempt(a);
  } catch (const std::exception& e) {
    logger().Log(logging::Level::Error, "Webhooks: falha ao gravar a tentativa",
                 {{"error", e.what()}, {"delivery_id", due.ID}, {"endpoint_id", due.EndpointID}});
  }

  {
    std::lock_guard lock(mu_);
    if (delivered) {
      gates_.erase(due.EndpointID);
    } else {
      Gate& g = gates_[due.EndpointID];
      ++g.failures;
      g.until = a.At + std::chrono::duration_cast<store::Time::duration>(gatePause(g.failures));
    }
  }

  if (delivered) {
    logger().Log(logging::Level::Debug, "Webhook entregue",
                 {{"delivery_id", due.ID}, {"endpoint_id", due.EndpointID}, {"event", due.Event},
                  {"status", a.Status}});
  } else {
    logger().Log(logging::Level::Warn, "Webhook não entregue",
                 {{"delivery_id", due.ID},
                  {"endpoint_id", due.EndpointID},
                  {"event", due.Event},
                  {"status", a.Status},
                  {"attempt", number},
                  {"final", a.Final},
                  {"error", WithoutAddress(a.Error)}});
  }
}

}  // namespace corvanel::webhooks
