#pragma once
// The staff administration's commands: every change of a person that ends
// their sessions runs through staffWrite, which commits the write in the
// store's unit of work and only then announces SessionsRevoked for the
// person (ending their open event streams); a write that rolls back
// announces nothing. It returns after the announcement ran, so the
// handler's audit entry and answer follow it. Store failures are thrown
// unchanged.

#include <cstdint>
#include <functional>

#include "store/unit_of_work.h"
#include "web/core.h"

namespace corvanel::web::staff {

// Runs `write` in one unit of work; when `endsSessions`, announces that every
// session of the person ended once it committed.
void staffWrite(Core& core, store::UnitOfWork& work, std::int64_t establishmentID, std::int64_t userID,
                bool endsSessions, const std::function<void()>& write);

// Announces that every session of the person ended, once the unit of work
// open on this thread commits (at once when none is): for a peer's write
// that already ended them (StaffAdmin::revokeStaffStreams).
void staffSessionsEnded(Core& core, store::UnitOfWork& work, std::int64_t establishmentID, std::int64_t userID);

}  // namespace corvanel::web::staff
