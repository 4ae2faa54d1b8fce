// The waitlist's commands (waitlist_commands.h) and the one place that
// publishes WaitlistChanged.

#include "features/waitlist/waitlist_commands.h"

#include <utility>

#include "events/bus.h"
#include "features/waitlist/waitlist_admin.h"
#include "waitlist/waitlist_events.h"

namespace corvanel::web::waitlist {

namespace {

// Tells every listener that the establishment's waitlist changed, once the
// unit of work open on this thread commits (at once when none is).
void waitlistAnnounce(const waitlistContext& c, std::int64_t establishmentID) {
  // Binds the Core itself rather than `c`, and copies the id: with a unit open, this callback runs
  // after the function has returned, when its parameters are gone.
  c.work.AfterCommit([&core = c.core, establishmentID] {
    core.Bus().Publish(corvanel::waitlist::WaitlistChanged{.establishmentID = establishmentID});
  });
}

}  // namespace

store::WaitlistJoin waitlistCreateEntry(const waitlistContext& c, std::int64_t establishmentID,
                                    store::WaitlistInput input, store::Time now) {
  return c.work.Run([&] {
    store::WaitlistJoin joined = c.waitlist.CreateWaitlistEntry(establishmentID, std::move(input), now);
    // `joined` is returned either way, and waitlistPublicJoin turns Created into 201 or 200.
    if (joined.Created) waitlistAnnounce(c, establishmentID);
    return joined;
  });
}

store::WaitlistEntry waitlistEdit(const waitlistContext& c, std::int64_t establishmentID, std::int64_t entryID,
                              store::WaitlistInput input, store::Time now) {
  return c.work.Run([&] {
    store::WaitlistEntry e = c.waitlist.UpdateWaitlistEntry(establishmentID, entryID, std::move(input), now);
    // Registered while the unit is open, so it waits for this commit; a throw from the store call
    // above skips it.
    waitlistAnnounce(c, establishmentID);
    return e;
  });
}

store::WaitlistEntry waitlistAct(const waitlistContext& c, std::int64_t establishmentID, std::int64_t entryID,
                             const store::WaitlistAction& action, store::Time now) {
  return c.work.Run([&] {
    store::WaitlistEntry e = c.waitlist.ChangeWaitlistEntry(establishmentID, entryID, action, now);
    waitlistAnnounce(c, establishmentID);
    return e;
  });
}

// waitlistPublicContact passes an empty string for a name or phone absent from the body. Both
// views must stay valid until Run returns.
store::WaitlistEntry waitlistContact(const waitlistContext& c, std::int64_t establishmentID, std::int64_t entryID,
                                 std::string_view name, std::string_view phone, bool consent, store::Time now) {
  return c.work.Run([&] {
    store::WaitlistEntry e = c.waitlist.SetWaitlistContact(establishmentID, entryID, name, phone, consent, now);
    waitlistAnnounce(c, establishmentID);
    return e;
  });
}

void waitlistSetState(const waitlistContext& c, std::int64_t establishmentID, std::optional<bool> paused,
                  std::optional<std::int64_t> maxSize, const std::function<void()>& pausedDone,
                  const std::function<void()>& limitDone) {
  // Tests whether a value was given, not what it is: `false` still reaches the store, while
  // nullopt leaves the pause as it was.
  if (paused) {
    c.waitlist.SetWaitlistPaused(establishmentID, *paused);
    pausedDone();
  }
  if (maxSize) {
    try {
      c.waitlist.SetWaitlistMaxSize(establishmentID, *maxSize);
    } catch (...) {
      // The pause has committed: every screen must learn of it although the
      // limit failed.
      if (paused) waitlistAnnounce(c, establishmentID);
      // Rethrows the same exception object, so the caller's error rules still see its original
      // type.
      throw;
    }
    limitDone();
  }
  waitlistAnnounce(c, establishmentID);
}

void waitlistSaveSettings(const waitlistContext& c, std::int64_t establishmentID, const store::WaitlistSettings& form) {
  // Assigns only the WaitlistSettings base of the stored settings, so the other fields of `s` keep
  // their values.
  c.establishments.UpdateSettings(establishmentID,
                                  [&form](store::Settings& s) { static_cast<store::WaitlistSettings&>(s) = form; });
  // An existing token is kept, so saving the form does not replace the join link. With the
  // waitlist off, the snapshot is not even read.
  if (form.WaitlistEnabled && !c.waitlist.WaitlistSnapshot(establishmentID, c.now(), false).Queue.Token) {
    waitlistNewToken(c, establishmentID);
  }
  waitlistAnnounce(c, establishmentID);
}

void waitlistSetJoinLink(const waitlistContext& c, std::int64_t establishmentID, bool enabled) {
  if (enabled) {
    // Runs even when a link exists, unlike the check in waitlistSaveSettings.
    waitlistNewToken(c, establishmentID);
  } else {
    // Clears the token. A later waitlistSaveSettings with the waitlist enabled finds none and
    // requests a new one.
    c.waitlist.SetWaitlistToken(establishmentID, std::nullopt, c.now());
  }
  waitlistAnnounce(c, establishmentID);
}

store::WaitlistMaintenance waitlistMaintain(const waitlistContext& c, store::Time now) {
  store::WaitlistMaintenance done = c.waitlist.MaintainWaitlist(now);
  // For Changed = {3, 7} this announces 3, then 7; an empty list announces nothing.
  for (const std::int64_t est : done.Changed) waitlistAnnounce(c, est);
  return done;
}

}  // namespace corvanel::web::waitlist
