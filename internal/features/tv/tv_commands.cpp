// The TV module's commands (tv_internal.h) and the one place that publishes
// TVLinkChanged.

#include "events/bus.h"
#include "features/tv/tv_internal.h"

namespace corvanel::web::tv {

void tvSetLink(const tvContext& c, std::int64_t establishmentID, const std::optional<std::string>& link) {
  c.work.Run([&] {
    c.tvLinks.SetTVToken(establishmentID, link);
    c.work.AfterCommit([&core = c.core, establishmentID] {
      core.Bus().Publish(TVLinkChanged{.establishmentID = establishmentID});
    });
  });
}

}  // namespace corvanel::web::tv
