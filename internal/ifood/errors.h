#pragma once
// The failures of the marketplace client, on the store's error model (a
// type per failure, ThrowWithStep keeping it): the client's own refusals
// (Error, a Portuguese text beginning with "iFood"), an unexpected status
// (APIError), the caller's context ending (ContextEnded), a failure under a
// label ("step: cause", keeping the cause) and several failures joined into
// one. As<E> finds a failure of type E through labels and joins.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.h"

namespace corvanel::ifood {

// A refusal or failure with its Portuguese text and nothing else to test.
class Error final : public store::ErrorOf<Error> {
 public:
  explicit Error(const std::string& text) : ErrorOf(text) {}
};

// The marketplace answered with a status the operation does not expect.
// Text: "iFood <Operation>: HTTP <Status>".
class APIError final : public store::ErrorOf<APIError> {
 public:
  APIError(std::string operation, int status, std::chrono::seconds retryAfter);
  std::string Operation;  // the operation's label ("polling", "confirm", …)
  int Status;             // the status received
  // The pause the answer's Retry-After asked for in whole seconds, never
  // negative; 0 when it gave none usable. It may be very large: a caller caps
  // it (at 1,800 s) before adding it to a time point.
  std::chrono::seconds RetryAfter;
};

// The caller's context ended before or during the call. Text: "context
// canceled" or "context deadline exceeded".
class ContextEnded final : public store::ErrorOf<ContextEnded> {
 public:
  enum class Reason { Canceled, DeadlineExceeded };
  explicit ContextEnded(Reason reason);
  Reason Why;
};

// A failure carried under a label: text "<label>: <cause's text>".
class LabeledError final : public store::ErrorOf<LabeledError> {
 public:
  LabeledError(std::string_view label, std::exception_ptr cause);
  std::exception_ptr Cause;
};

// Several failures of one step reported together; the text is theirs, one
// per line.
class JoinedError final : public store::ErrorOf<JoinedError> {
 public:
  explicit JoinedError(std::vector<std::exception_ptr> errors);
  std::vector<std::exception_ptr> Errors;
};

namespace detail {
inline std::string TextOf(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace detail

template <class E>
const E* As(const std::exception& e);

// The first failure of type E in `p`, looking through labels and joins (a
// join in the order of its parts); nullptr when there is none. The result
// lives as long as `p`.
template <class E>
const E* As(const std::exception_ptr& p) {
  if (!p) return nullptr;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return As<E>(e);
  } catch (...) {
    return nullptr;
  }
}

// The same for an exception being looked at (in a catch block).
template <class E>
const E* As(const std::exception& e) {
  if (const auto* x = dynamic_cast<const E*>(&e)) return x;
  if (const auto* j = dynamic_cast<const JoinedError*>(&e)) {
    for (const auto& part : j->Errors) {
      if (const E* x = As<E>(part)) return x;
    }
  }
  if (const auto* l = dynamic_cast<const LabeledError*>(&e)) return As<E>(l->Cause);
  return nullptr;
}

template <class E>
bool Is(const std::exception& e) {
  return As<E>(e) != nullptr;
}

}  // namespace corvanel::ifood
