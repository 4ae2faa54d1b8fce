#pragma once
// Failures of the web push protocol. Their texts are short English step
// words ("invalid push endpoint", "private push destination", …); platform
// failures (files, JSON, TLS, connections) keep their own texts.

#include <stdexcept>
#include <string>

namespace corvanel::push {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The push service answered with a status outside 200–299: "push HTTP 410".
// Status() gives the status so that the caller can drop a subscription
// that is gone (404, 410).
class StatusError : public Error {
 public:
  explicit StatusError(int status) : Error("push HTTP " + std::to_string(status)), status_(status) {}
  int Status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace corvanel::push
