// The idempotency wrapper: key check, the in-flight table, the kept
// records, and the hourly purge.

#include "web/idempotency.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "auth/middleware.h"
#include "codec/sha256.h"
#include "store/idempotency_store.h"
#include "token/token.h"
#include "web/response_log.h"
#include "web/responses.h"
#include "web/server.h"

namespace corvanel::web {

using namespace std::chrono_literals;

namespace {

// A body of exactly 65536 bytes is still kept; 65537 is too many.
constexpr std::size_t kMaxKeptBody = 65536;  // larger bodies are handled without idempotency
constexpr auto kFlightWait = 30s;           // a repetition waits this long for the running one
constexpr auto kKeep = std::chrono::hours(24);

constexpr const char* kMismatch =
    "Esta chave de envio já foi usada com outro conteúdo. Atualize a página e tente de novo.";

// Refusals are marked no-store, so that a cache cannot answer a later attempt with an old one.
void Refuse(httpd::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  w.Headers().Set("Cache-Control", "no-store");
  jsonResponse(w, status, nlohmann::ordered_json{{"code", code}, {"error", message}});
}

// Accepts 16 to 128 ASCII letters, digits, "_" and "-". A valid key therefore never holds the zero
// byte that separates the parts of a digest.
bool ValidKey(std::string_view key) {
  if (key.size() < 16 || key.size() > 128) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- The in-flight table ----

struct flightKey {
  // The table is shared by the whole process, so the server is part of the key and two servers
  // never wait for each other.
  const Server* s;
  std::int64_t est;
  std::string scope;
  std::string digest;
  auto operator<=>(const flightKey&) const = default;
};

// Held by the table, by the request that runs and by those waiting for it. A waiter's share keeps
// the condition variable alive after the entry is erased.
struct flight {
  // Set before the flight enters the table and not changed afterwards.
  std::string request;  // the request hash of the running submission
  bool done = false;    // guarded by FlightsMu
  std::condition_variable_any finished;
};

std::mutex& FlightsMu() {
  static std::mutex mu;
  return mu;
}

std::map<flightKey, std::shared_ptr<flight>>& Flights() {
  static std::map<flightKey, std::shared_ptr<flight>> flights;
  return flights;
}

// Removes the flight and wakes its waiters when the request is done.
class flightRelease {
 public:
  flightRelease(flightKey key, std::shared_ptr<flight> f) : key_(std::move(key)), f_(std::move(f)) {}
  flightRelease(const flightRelease&) = delete;
  flightRelease& operator=(const flightRelease&) = delete;
  // Also runs when the handler throws. Erasing the entry and setting done happen under one lock,
  // so a woken waiter that looks again finds either no entry or a newer flight.
  ~flightRelease() {
    std::lock_guard lock(FlightsMu());
    Flights().erase(key_);
    f_->done = true;
    f_->finished.notify_all();
  }

 private:
  flightKey key_;
  std::shared_ptr<flight> f_;
};

// ---- The handler's answer, kept in memory ----

class idempotencyRecorder final : public httpd::ResponseWriter {
 public:
  httpd::Header& Headers() override { return header; }
  void WriteHeader(int code) override {
    // The first status stands; later ones are ignored.
    if (status == 0) status = code;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }

  httpd::Header header;
  int status = 0;
  std::string body;
};

// The bytes already read followed by the rest of the incoming body.
class prefixedBody final : public httpd::BodySource {
 public:
  prefixedBody(std::string head, httpd::Body rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  std::size_t Read(char* dst, std::size_t n) override {
    if (at_ < head_.size()) {
      const std::size_t k = std::min(n, head_.size() - at_);
      std::copy_n(head_.data() + at_, k, dst);
      at_ += k;
      // Stops at the end of the head instead of topping up from the rest, so one read may return
      // fewer bytes than asked for while more follow.
      return k;
    }
    return rest_.Read(dst, n);
  }
  std::int64_t Length() const override { return rest_.ContentLength(); }

 private:
  std::string head_;
  std::size_t at_ = 0;
  httpd::Body rest_;
};

}  // namespace

std::string idempotencyDigest(const std::vector<std::string_view>& parts) {
  // Each part is followed by a zero byte, so that no two lists give one text.
  codec::Sha256Stream sum;
  for (std::string_view p : parts) {
    sum.Update(p);
    // The length is given explicitly, because a view made from the literal alone would be empty.
    // The separator keeps {"ab", "c"} and {"a", "bc"} apart.
    sum.Update(std::string_view("\0", 1));
  }
  return sum.HexSum();
}

// Reduces an order to what decides whether two submissions are the same: items and note, in that
// order. {"note":"x","items":[1],"t":5} becomes {"items":[1],"note":"x"}, and a missing field
// counts as null. A body that is not JSON, or is neither an object nor null, is compared as its
// raw text.
std::string idempotencyOrderContent(std::string_view body) {
  try {
    auto j = nlohmann::ordered_json::parse(body);
    if (!j.is_object() && !j.is_null()) return std::string(body);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["items"] = j.is_object() && j.contains("items") ? j["items"] : nlohmann::ordered_json(nullptr);
    out["note"] = j.is_object() && j.contains("note") ? j["note"] : nlohmann::ordered_json(nullptr);
    return encodeJSON(out);
  } catch (const nlohmann::json::exception&) {
    return std::string(body);
  }
}

std::optional<std::int64_t> idempotencySession(httpd::Request& r) {
  if (const store::User* u = auth::User(r)) return u->EstablishmentID;
  return std::nullopt;
}

// The prefix keeps a cookie value and an address from ever giving the same text. The address is
// the fallback when there is no valid cookie.
std::string idempotencyVisitor(const Core& core, const httpd::Request& r) {
  if (const std::optional<auth::Cookie> cookie = core.visitorCookie(r); cookie && token::Valid(cookie->Value)) {
    return "cookie:" + cookie->Value;
  }
  return "address:" + core.clientIP(r);
}

// The returned handler keeps a reference to the server, which must outlive it. The overload below
// gets its server with each call instead.
RouteHandler idempotent(Core& core, idempotencyScope scope, RouteHandler handler) {
  Server& s = serverOf(core);
  return [&s, scope = std::move(scope), handler = std::move(handler)](httpd::ResponseWriter& w, httpd::Request& r) {
    withIdempotency(s, w, r, scope, handler);
  };
}

serverRouteHandler idempotent(idempotencyScope scope, RouteHandler handler) {
  return [scope = std::move(scope), handler = std::move(handler)](Server& s, httpd::ResponseWriter& w,
                                                                  httpd::Request& r) {
    withIdempotency(s, w, r, scope, handler);
  };
}


// Runs the handler at most once at a time for a key and replays its kept answer to repetitions.
// Steps 1 to 5 decide whether the request takes part and what identifies it. Step 6 makes it the
// only runner, and only then is the store read: a repetition that waited finds the record the
// first one saved. The record is saved before the answer is written, so a client that has seen a
// success can normally repeat it and get the same one.
void withIdempotency(Server& s, httpd::ResponseWriter& w, httpd::Request& r, const idempotencyScope& scope,
                     const RouteHandler& handler) {
  // 1. The key, before anything else.
  const auto keys = r.header.Values("Idempotency-Key");
  if (keys.empty()) return handler(w, r);
  // Two keys are refused and not narrowed to one, since nothing says which is meant.
  if (keys.size() > 1 || !ValidKey(keys.front())) {
    return Refuse(w, 400, "invalid_idempotency_key", "Chave de envio inválida. Atualize a página e tente de novo.");
  }
  const std::string key(keys.front());

  // 2. The establishment.
  std::optional<std::int64_t> est;
  try {
    if (scope.establishment) est = scope.establishment(r);
  } catch (const std::exception&) {
    est.reset();  // a failed lookup counts as none: the handler reports it
  }
  if (!est) return handler(w, r);
  store::IdempotencyStore* records = &s.stores.idempotency;

  // 3. A customer account that binds the key.
  std::optional<std::int64_t> account;
  if (scope.customerBound) {
    bool required = false;
    try {
      required = s.est->Settings(*est).CustomerAccountsEnabled;
    } catch (const std::exception& e) {
      throw InternalError(e);
    }
    // Without a registered check the account stays empty, and the key is bound to the visitor in
    // step 5.
    const auto& check = s.Extension<idempotencyCustomer>();
    if (required && check) {
      account = check(w, r, scope.name, *est);
      if (!account) return;  // answered
    }
  }

  // 4. The body, up to one byte more than is kept.
  std::string body;
  try {
    char buf[8192];
    while (body.size() <= kMaxKeptBody) {
      // Never reads past 65537 bytes: with 65000 gathered, the next read asks for at most 537. The
      // extra byte tells a body that just fits from one that is too large.
      const std::size_t n = r.body.Read(buf, std::min(sizeof buf, kMaxKeptBody + 1 - body.size()));
      if (n == 0) break;
      body.append(buf, n);
    }
  } catch (const std::exception&) {
    return Refuse(w, 400, "invalid", "Corpo da requisição ilegível.");
  }
  if (body.size() > kMaxKeptBody) {
    // The bytes already taken go in front of the unread rest, so the handler sees the whole body.
    r.body = httpd::Body(std::make_shared<prefixedBody>(std::move(body), std::move(r.body)));
    return handler(w, r);
  }
  // Reading used up the incoming body, so the handler gets a new one over the same bytes.
  r.body = httpd::Body::FromString(body);

  // 5. The hashes: the key bound to the account, else to the visitor.
  const std::string accountText = account ? std::to_string(*account) : std::string();
  const std::string visitorText = !account && scope.visitor ? scope.visitor(r) : std::string();
  // The three forms have two, three and one parts, so a key bound to an account never meets the
  // same key bound to a visitor or to nobody.
  std::string keyHash;
  if (account) {
    keyHash = idempotencyDigest({accountText, key});
  } else if (!visitorText.empty()) {
    keyHash = idempotencyDigest({"visitor", visitorText, key});
  } else {
    keyHash = idempotencyDigest({key});
  }
  const std::string content = scope.content ? scope.content(body) : body;
  // Method and path count as content: the same key sent to another path in the same scope is a
  // mismatch, not a repetition.
  const std::string requestHash = idempotencyDigest({r.method, r.path, content});

  // 6. The flight: one submission per establishment, scope and key at a time.
  const flightKey fk{&s, *est, scope.name, keyHash};
  std::shared_ptr<flight> mine;
  {
    // One lock covers both the search and the insertion, so two equal requests cannot both become
    // the runner.
    std::unique_lock lock(FlightsMu());
    for (;;) {
      auto it = Flights().find(fk);
      if (it == Flights().end()) {
        mine = std::make_shared<flight>();
        mine->request = requestHash;
        Flights().emplace(fk, mine);
        break;
      }
      // Copied out of the table, because the wait gives up the lock and the entry, with its
      // iterator, may be gone afterwards.
      std::shared_ptr<flight> running = it->second;
      if (running->request != requestHash) {
        // Unlocked before answering, so that a slow client does not hold up every other
        // submission.
        lock.unlock();
        return Refuse(w, 409, "idempotency_mismatch", kMismatch);
      }
      // True means the flight is done, and the loop looks again: this request becomes the runner,
      // or waits anew behind another waiter that was quicker. False means a cancelled request or
      // 30 seconds gone by, which the next line tells apart.
      if (running->finished.wait_for(lock, r.cancel, kFlightWait, [&] { return running->done; })) continue;
      if (r.cancel.stop_requested()) return;  // the client left: no answer
      lock.unlock();
      return Refuse(w, 409, "idempotency_in_progress",
                    "Este envio ainda está sendo processado. Aguarde e confira antes de enviar de novo.");
    }
  }
  // 7. Released once the answer below is written.
  flightRelease release(fk, mine);

  // 8–10. A kept record.
  const store::Time now = s.auth->Now();
  try {
    store::IdempotencyRecord rec = records->IdempotencyRecord(*est, scope.name, keyHash, now);
    if (rec.RequestHash != requestHash) return Refuse(w, 409, "idempotency_mismatch", kMismatch);
    // An earlier attempt ended in an error that may have taken effect, so it is neither run again
    // nor reported as a success.
    if (rec.Outcome != "done") {
      return Refuse(w, 409, "idempotency_unknown",
                    "Não foi possível confirmar se o envio anterior foi registrado. Confira antes de enviar de novo.");
    }
    // Content type, status and body are replayed; other headers of the first answer, such as
    // cookies, are not.
    if (!rec.ContentType.empty()) w.Headers().Set("Content-Type", rec.ContentType);
    w.Headers().Set("Cache-Control", "no-store");
    w.Headers().Set("Idempotent-Replayed", "true");
    w.WriteHeader(rec.Status);
    w.Write(rec.Body);
    return;
  } catch (const store::NotFound&) {
    // 11. Not seen before: run the handler.
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha ao ler a chave de envio", {{"error", e.what()}, {"scope", scope.name}});
  }

  // The handler writes to memory, so that nothing reaches the client before the record is saved.
  idempotencyRecorder rec;
  // The request id the answer carries, so that a failure the handler answers
  // (a 500's one log line) names it.
  if (const std::string_view id = w.Headers().Get("X-Request-Id"); !id.empty()) {
    rec.header.Set("X-Request-Id", std::string(id));
  }
  handler(rec, r);
  // A handler that writes nothing at all counts as a 200 and is kept as one.
  const int status = rec.status == 0 ? 200 : rec.status;
  std::optional<store::IdempotencyRecord> keep;
  // Redirects and client errors leave no record, so the same key can be sent again, even with
  // corrected content. The same goes for server errors unless the scope calls them ambiguous.
  if (status >= 200 && status <= 299) {
    keep = store::IdempotencyRecord{.Scope = scope.name,
                                    .KeyHash = keyHash,
                                    .RequestHash = requestHash,
                                    .Outcome = "done",
                                    .Status = status,
                                    .ContentType = std::string(rec.header.Get("Content-Type")),
                                    .Body = rec.body};
  } else if (status >= 500 && scope.ambiguous5xx) {
    // No status or body is stored, because this record only leads to a refusal.
    keep = store::IdempotencyRecord{
        .Scope = scope.name, .KeyHash = keyHash, .RequestHash = requestHash, .Outcome = "unknown"};
  }
  if (keep) {
    keep->CustomerAccountID = account;
    keep->CreatedAt = now;
    keep->ExpiresAt = now + kKeep;
    try {
      records->SaveIdempotencyRecord(*est, *keep);
    } catch (const store::Conflict&) {
      // A valid record of this key exists already: it stands.
    } catch (const std::exception& e) {
      // The handler has already run, so a failed save is logged and the client still gets the
      // answer.
      s.logAt(logging::Level::Error, "Falha ao guardar a chave de envio",
              {{"error", e.what()},
               {"scope", scope.name},
               {"req_id", logging::Clip(w.Headers().Get("X-Request-Id"))},
               {"route", logging::Clip(logPath(r.pattern, r.path, s.redactedPrefixes))}});
    }
  }

  // 12. The answer.
  httpd::Header& h = w.Headers();
  std::vector<std::string> cleared;
  // The first time a name appears, values set earlier on the real response are dropped; after that
  // values are added. Two Set-Cookie fields of the handler therefore both survive, and headers it
  // did not touch stay as they were. Names are compared without regard to case.
  for (const auto& [name, value] : rec.header.Fields()) {
    bool seen = false;
    for (const auto& c : cleared) seen = seen || httpd::EqualFold(c, name);
    if (!seen) {
      h.Del(name);
      cleared.push_back(name);
    }
    h.Add(name, value);
  }
  w.WriteHeader(status);
  if (!rec.body.empty()) w.Write(rec.body);
}

void idempotencyPurge(Server& s, std::stop_token stop, std::chrono::system_clock::time_point tick) {
  store::IdempotencyStore* records = &s.stores.idempotency;
  try {
    records->PurgeIdempotencyRecords(tick);
  } catch (const std::exception& e) {
    // A failure while the server is stopping is not logged, as the stop itself may have caused it.
    if (!stop.stop_requested()) {
      s.logAt(logging::Level::Error, "Falha ao apagar as chaves de envio vencidas", {{"error", e.what()}});
    }
  }
}

void registerIdempotencyJobs(Registrar& r) {
  // The job keeps a reference to the server, which must outlive it.
  r.HourlyJob(20, [&s = serverOf(r.Core())](std::stop_token stop, std::chrono::system_clock::time_point tick) {
    idempotencyPurge(s, std::move(stop), tick);
  });
}

}  // namespace corvanel::web
