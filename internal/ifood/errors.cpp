/*
 * Composes the texts of the client's failures. Strings and causes are read for the base's message
 * first and only then moved into the fields, which holds because a base is initialised before the
 * members.
 */
#include "ifood/errors.h"

namespace corvanel::ifood {

APIError::APIError(std::string operation, int status, std::chrono::seconds retryAfter)
    : ErrorOf("iFood " + operation + ": HTTP " + std::to_string(status)),
      Operation(std::move(operation)),
      Status(status),
      RetryAfter(retryAfter) {}

ContextEnded::ContextEnded(Reason reason)
    : ErrorOf(reason == Reason::Canceled ? "context canceled" : "context deadline exceeded"), Why(reason) {}

LabeledError::LabeledError(std::string_view label, std::exception_ptr cause)
    : ErrorOf(std::string(label) + ": " + detail::TextOf(cause)), Cause(std::move(cause)) {}

namespace {
std::string JoinTexts(const std::vector<std::exception_ptr>& errors) {
  std::string out;
  for (const auto& e : errors) {
    // Null entries are skipped because TextOf rethrows what it gets, and rethrowing a null pointer
    // is undefined.
    if (!e) continue;
    if (!out.empty()) out += '\n';
    out += detail::TextOf(e);
  }
  return out;
}
}  // namespace

JoinedError::JoinedError(std::vector<std::exception_ptr> errors)
    : ErrorOf(JoinTexts(errors)), Errors(std::move(errors)) {}

}  // namespace corvanel::ifood
