#pragma once
// The account page's commands: the person's own changes that end sessions
// run through accountEndSessions, which announces SessionsRevoked through
// the store's unit of work once the write committed; a write that fails
// announces nothing. Store failures are thrown unchanged.

#include <cstdint>
#include <functional>
#include <string>

#include "store/unit_of_work.h"
#include "web/core.h"

namespace corvanel::web::account {

// Runs `write` (which commits on its own); once it committed, `done` runs, then the
// announcement that every session of the person but `exceptSessionHash`
// ended (publishSessionRevoked). Returns after both ran.
void accountEndSessions(Core& core, store::UnitOfWork& work, std::int64_t establishmentID, std::int64_t userID,
                        std::string exceptSessionHash, const std::function<void()>& write,
                        std::function<void()> done);

}  // namespace corvanel::web::account
