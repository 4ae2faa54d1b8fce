// The sign-in module's command (signin_internal.h) and the one place of the
// module that publishes SessionsRevoked.

#include "auth/auth.h"
#include "events/bus.h"
#include "features/signin/signin_internal.h"
#include "web/streams.h"

namespace corvanel::web::signin {

void signinEndSession(const loginContext& c, const store::Session& session, const store::User* user,
                      const std::function<void()>& done) {
  c.work.Run([&] {
    c.auth.Sessions().DeleteSession(session.TokenHash);
    c.work.AfterCommit(done);
    if (!user) return;
    c.work.AfterCommit([&core = c.core, establishmentID = user->EstablishmentID, userID = session.UserID,
                        hash = session.TokenHash] {
      if (!core.Hub()) return;
      core.Bus().Publish(SessionsRevoked{.establishmentID = establishmentID, .userID = userID, .sessionHash = hash});
    });
  });
}

}  // namespace corvanel::web::signin
