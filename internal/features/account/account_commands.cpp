// The account page's commands (account_commands.h) and the one place of the
// module that publishes SessionsRevoked, publishSessionRevoked included
// (account.h), through which peers announce the sessions their own writes
// ended.

#include "features/account/account_commands.h"

#include <utility>

#include "events/bus.h"
#include "features/account/account.h"
#include "web/streams.h"

namespace corvanel::web::account {

void publishSessionRevoked(Core& core, std::int64_t establishmentID, std::int64_t userID,
                           std::string exceptSessionHash) {
  if (!core.Hub()) return;
  core.Bus().Publish(SessionsRevoked{
      .establishmentID = establishmentID, .userID = userID, .exceptSessionHash = std::move(exceptSessionHash)});
}

void accountEndSessions(Core& core, store::UnitOfWork& work, std::int64_t establishmentID, std::int64_t userID,
                        std::string exceptSessionHash, const std::function<void()>& write,
                        std::function<void()> done) {
  // The credential change checks and hashes passwords before it writes: it
  // commits on its own rather than hold the database's writer meanwhile, so
  // the announcement is queued after it returned (and runs at once unless
  // the caller opened a unit).
  write();
  work.AfterCommit(std::move(done));
  work.AfterCommit([&core, establishmentID, userID, except = std::move(exceptSessionHash)]() mutable {
    publishSessionRevoked(core, establishmentID, userID, std::move(except));
  });
}

}  // namespace corvanel::web::account
