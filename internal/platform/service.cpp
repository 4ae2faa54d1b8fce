#include "platform/service.h"

namespace corvanel::platform {

bool StartedByServiceManager() { return false; }

}  // namespace corvanel::platform
