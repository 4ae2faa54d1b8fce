#pragma once
// A stand-in for the iFood merchant API for tests: HTTPS on 127.0.0.1 (port
// 0) with a throwaway authority made once per test process, serving the
// endpoints the client calls with the marketplace's success answers, a
// queue of scripted answers per route, and a record of every request. Never
// linked into the program.
//
// Defaults: the token endpoint issues numbered tokens ("token-1", …) with
// expiresIn 3600, and every other route but the user code wants one of them
// as bearer (else 401); polling answers the pending events of the polled
// stores until they are acknowledged, 204 when there are none;
// acknowledgment 202 (removing the events named); order details from the
// table the test fills (404 otherwise); cancellation reasons one reason;
// delivery codes valid; commands and dispute answers 202.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::httpd {
class Server;
class ResponseWriter;
class Request;
}  // namespace corvanel::httpd

namespace corvanel::testing {

class FakeIFood {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // One scripted answer: status, header fields, body and a pause before it.
  struct Answer {
    int status = 200;
    Headers headers;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  // One request as it arrived.
  struct Recorded {
    std::string route;  // as Route names it ("" for an unknown path)
    std::string method, path, rawQuery;
    Headers headers;
    std::string body;  // the bytes received
    std::chrono::steady_clock::time_point at;
    // The first value of the header `name` (case ignored), "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
  };

  // Starts listening; throws when it cannot.
  FakeIFood();
  ~FakeIFood();
  FakeIFood(const FakeIFood&) = delete;
  FakeIFood& operator=(const FakeIFood&) = delete;

  // "https://127.0.0.1:<port>", the origin to give the client.
  std::string Origin() const { return origin_; }
  // The PEM file of the process's throwaway authority, for the client's CA.
  static const std::string& CAFile();

  // The route name of a request: "token", "userCode", "polling",
  // "acknowledgment", "order", "cancellationReasons", "verifyDeliveryCode",
  // the command's name ("confirm", "startPreparation", "readyToPickup",
  // "requestCancellation", "dispatch") or "dispute"; "" for anything else.
  static std::string Route(std::string_view method, std::string_view path);

  // Queues an answer for the next request of `route`; queued answers are
  // used in order before the defaults.
  void Script(const std::string& route, Answer a);
  // The body GET of order `orderID` answers with 200 (id compared in lower case).
  void SetOrder(const std::string& orderID, std::string body);
  // Adds an event (its JSON object) for the store `merchantID`; polling
  // hands it out until an acknowledgment names `eventID`.
  void AddEvent(const std::string& eventID, const std::string& merchantID, std::string eventJSON);
  // Makes every token issued so far unknown, so the next use gets 401.
  void RevokeTokens();

  // Every request so far, in arrival order; or those of one route.
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(const std::string& route) const;
  // Waits until at least `n` requests arrived or `timeout` passed.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // The tokens issued so far.
  std::vector<std::string> Tokens() const;

 private:
  struct PendingEvent {
    std::string id, merchant, json;
  };

  void Handle(httpd::ResponseWriter& w, httpd::Request& r);
  Answer Default(const Recorded& rec);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool closing_ = false;
  std::vector<Recorded> seen_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, std::string> orders_;
  std::vector<PendingEvent> events_;
  std::vector<std::string> tokens_;
  std::vector<std::string> valid_;
  std::string origin_;
  std::unique_ptr<httpd::Server> server_;  // last: stopped before the fields its handler uses
};

}  // namespace corvanel::testing
