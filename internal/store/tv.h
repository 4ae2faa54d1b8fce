#pragma once
// Device sessions of link-opened screens (TV boards, kitchen displays) and
// the call transitions a TV makes. A device session is bound to the link
// token it was opened on and remembers the waiter whose PIN opened it, or
// none for the room PIN; only the SHA-256 of its token is kept.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/records_store.h"

namespace corvanel::store {

// The actor name of the passive mode: its transitions move only calls that
// nobody else took.
inline constexpr std::string_view PassiveTVActor = "TV (modo passivo)";

class TVDeviceStore {
 public:
  virtual ~TVDeviceStore() = default;

  // Stores the session of `deviceToken` (by its hash) for the link token,
  // with the waiter or none, valid until `expires`.
  virtual void IssueTVSession(std::string_view deviceToken, std::string_view linkToken,
                              std::optional<std::int64_t> userID, Time expires) = 0;

  // The waiter of the valid session of `deviceToken` on this link at `now`
  // (absent for a room session). A session of a waiter who is no longer an
  // active waiter is no session. NotFound when there is none.
  virtual std::optional<std::int64_t> TVSession(std::string_view deviceToken, std::string_view linkToken,
                                                Time now) = 0;

  // One conditional statement on the call: acknowledge (pending only) or
  // complete (pending or acknowledged), recording the user (or none) and the
  // actor's name. The passive actor moves only pending calls, or calls it
  // acknowledged itself. Conflict when no row changed.
  virtual void TVTransition(std::int64_t establishmentID, std::int64_t callID, std::optional<std::int64_t> userID,
                            std::string_view actor, bool complete, Time at) = 0;

  // The establishments in passive mode that have a TV link.
  virtual std::vector<std::int64_t> PassiveEstablishments() = 0;

  // Deletes the establishment's room sessions (no user) of its TV and
  // kitchen-display links; waiters' sessions stay. Joins the unit of work
  // open on the calling thread.
  virtual void DeleteRoomSessions(std::int64_t establishmentID) = 0;

  // Deletes the session of `deviceToken` (by its hash) on this link; returns
  // whether there was one. Failures wrapped "end device session".
  virtual bool EndTVSession(std::string_view deviceToken, std::string_view linkToken) = 0;
};

}  // namespace corvanel::store
