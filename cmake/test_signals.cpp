// Linked into every test executable: a write to a socket whose peer has gone
// must fail with EPIPE, as in the program, instead of killing the test.
#include <csignal>

namespace {
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace
