#pragma once
// The waitlist's commands: every change of a queue that its boards, tickets
// and pages show goes through one of them. Each runs its store write in the
// store's unit of work and announces the change (WaitlistChanged for the
// establishment, on the server's bus) once it committed; a write that rolls
// back announces nothing. A command returns after its announcement ran, so
// the handler's audit entry and answer follow it. Store failures are thrown
// unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "features/waitlist/waitlist_context.h"
#include "store/waitlist.h"

namespace corvanel::web::waitlist {

// CreateWaitlistEntry; announced only when it created the entry (a guest
// whose browser holds an open entry gets that one back, which changes
// nothing).
store::WaitlistJoin waitlistCreateEntry(const waitlistContext& c, std::int64_t establishmentID,
                                    store::WaitlistInput input, store::Time now);
// UpdateWaitlistEntry: staff's edit of an open entry.
store::WaitlistEntry waitlistEdit(const waitlistContext& c, std::int64_t establishmentID, std::int64_t entryID,
                              store::WaitlistInput input, store::Time now);
// ChangeWaitlistEntry: one action of staff or of the guest.
store::WaitlistEntry waitlistAct(const waitlistContext& c, std::int64_t establishmentID, std::int64_t entryID,
                             const store::WaitlistAction& action, store::Time now);
// SetWaitlistContact: the guest's name and phone.
store::WaitlistEntry waitlistContact(const waitlistContext& c, std::int64_t establishmentID, std::int64_t entryID,
                                 std::string_view name, std::string_view phone, bool consent, store::Time now);

// The staff's pause and queue limit of QR joins, each given one written and
// committed on its own: the pause first, then `paused()` (its audit entry),
// then the limit, then `limited()`, then one announcement. A limit that
// fails after a pause committed announces the pause before its failure is
// thrown.
void waitlistSetState(const waitlistContext& c, std::int64_t establishmentID, std::optional<bool> paused,
                  std::optional<std::int64_t> maxSize, const std::function<void()>& pausedDone,
                  const std::function<void()>& limitDone);

// The admin's save of the waitlist's own settings (UpdateSettings), then,
// when it leaves the waitlist on without a join link, a new link
// (waitlistNewToken) in a transaction of its own; announced once both stand.
void waitlistSaveSettings(const waitlistContext& c, std::int64_t establishmentID, const store::WaitlistSettings& form);

// The admin's join link: a new one (waitlistNewToken) or none; announced.
void waitlistSetJoinLink(const waitlistContext& c, std::int64_t establishmentID, bool enabled);

// The minute's housekeeping (MaintainWaitlist, which commits per target):
// one announcement per establishment whose queue changed, in the order
// returned.
store::WaitlistMaintenance waitlistMaintain(const waitlistContext& c, store::Time now);

}  // namespace corvanel::web::waitlist
