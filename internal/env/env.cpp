// The real members of the environment record.

#include "env/env.h"

#include "env/system.h"
#include "httpclient/guard.h"

namespace corvanel::env {

Env Env::Default() {
  Env e;
  e.now = SystemNow;
  e.random = SystemRandom;
  e.resolve = httpclient::SystemResolve;
  e.run = platform::RunCommand;
  return e;
}

}  // namespace corvanel::env
