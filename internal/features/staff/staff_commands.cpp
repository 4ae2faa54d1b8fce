// The staff administration's commands (staff_commands.h) and the one place
// of the module that publishes SessionsRevoked.

#include "features/staff/staff_commands.h"

#include "events/bus.h"
#include "web/streams.h"

namespace corvanel::web::staff {

void staffSessionsEnded(Core& core, store::UnitOfWork& work, std::int64_t establishmentID, std::int64_t userID) {
  work.AfterCommit([&core, establishmentID, userID] {
    if (!core.Hub()) return;
    core.Bus().Publish(SessionsRevoked{.establishmentID = establishmentID, .userID = userID});
  });
}

void staffWrite(Core& core, store::UnitOfWork& work, std::int64_t establishmentID, std::int64_t userID,
                bool endsSessions, const std::function<void()>& write) {
  work.Run([&] {
    write();
    if (endsSessions) staffSessionsEnded(core, work, establishmentID, userID);
  });
}

}  // namespace corvanel::web::staff
