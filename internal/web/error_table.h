#pragma once
// The one error path of the routes. A handler lets every failure it does not
// handle itself leave it as an exception (the store's and the services'
// errors carry what the answer needs); the error table that its module
// declares with the route answers it. Handlers do not catch to translate.
//
//   const ErrorTable& errors = r.Own(std::make_unique<ErrorTable>(core, ErrorTable::Rules{
//       ErrorTable::On<store::BillError>([](auto& w, auto&, const store::BillError& e) { … }),
//       ErrorTable::OnNotFound([](auto& w, auto&) { jsonError(w, 404, "Conta não encontrada."); }),
//   }));
//   r.Route("GET", "/api/bills/{id}", AccessUser, handlerOf(c, billGet, errors));

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "httpd/http.h"
#include "logging/logging.h"

namespace corvanel::web {

class Core;

// A failure that its route answers 500 whatever caused it, even a missing
// record or an error that the module's table maps otherwise: the table
// logs the cause's text with the request id and the route, and answers as
// every 500 is answered. A module that names the failure in its own words
// gives its line and attributes here instead of logging them itself: that
// line, with the request id and the route added, is then the failure's one
// log line.
class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& cause) : std::runtime_error(cause) {}
  explicit InternalError(const std::exception& cause) : std::runtime_error(cause.what()) {}
  InternalError(const std::exception& cause, std::string line, std::vector<logging::Attr> attrs)
      : std::runtime_error(cause.what()), line_(std::move(line)), attrs_(std::move(attrs)) {}

  // The module's log line, empty for the core's own.
  const std::string& Line() const { return line_; }
  const std::vector<logging::Attr>& Attrs() const { return attrs_; }

 private:
  std::string line_;
  std::vector<logging::Attr> attrs_;
};

// Throws an InternalError with the text of the failure `cause` holds.
[[noreturn]] void ThrowInternal(const std::exception_ptr& cause);

class ErrorTable {
 public:
  // How one kind of failure is answered: `takes` says whether the rule is
  // the one for a failure, `answer` writes the answer; the table calls
  // `answer` only with a failure that `takes` took.
  // A rule made with Logged answers nothing itself: the table answers 500,
  // logged with the rule's line.
  using LineAttrs = std::function<std::vector<logging::Attr>(httpd::Request&, const std::exception&)>;
  struct Rule {
    std::function<bool(const std::exception&)> takes;
    std::function<void(httpd::ResponseWriter&, httpd::Request&, const std::exception&)> answer;
    bool internal = false;
    std::string line;  // Logged: the module's log line (empty: the core's)
    LineAttrs attrs;   // Logged: its attributes
  };
  using Rules = std::vector<Rule>;

  // A rule for the failures of type E (and the types derived from it).
  template <class E, class F>
  static Rule On(F answer) {
    return Rule{[](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; },
                [answer = std::move(answer)](httpd::ResponseWriter& w, httpd::Request& r, const std::exception& e) {
                  answer(w, r, static_cast<const E&>(e));  // `takes` checked the type
                }};
  }
  // A rule for a missing record (store::IsNotFound).
  static Rule OnNotFound(std::function<void(httpd::ResponseWriter&, httpd::Request&)> answer);
  // A rule for every failure that the rules before it left: answered 500,
  // logged once as `line` with what `attrs` gives (the module's words) and
  // the request id and the route.
  static Rule Logged(std::string line, LineAttrs attrs);
  // The same, logged with the core's own line.
  static Rule Logged();

  // `core` answers what no rule takes and must outlive the table.
  ErrorTable(Core& core, Rules rules) : core_(core), rules_(std::move(rules)) {}

  // Answers `e`: an InternalError with 500; anything else with the first
  // rule that takes it; what none takes as a failure of the store
  // (Core::storeError: 404 for a missing record, else logged and answered
  // 500).
  void Answer(httpd::ResponseWriter& w, httpd::Request& r, const std::exception& e) const;

  // `handler` with its failures answered by this table, as long as it has
  // not begun an answer of its own; a failure after that goes on up (the
  // request layer logs it and answers nothing more). The table must outlive
  // the handler.
  httpd::Handler Guard(httpd::Handler handler) const;

 private:
  Core& core_;
  Rules rules_;
};

}  // namespace corvanel::web
