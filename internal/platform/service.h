#pragma once
// The Linux side of the Windows service manager. The program can be run as a
// service by the host's own service manager; until the service layer is in
// place this answers that the process was not started as a service.

namespace corvanel::platform {

// Whether the service manager started this process (and it must run the
// service body instead of reading its operation file). Throws when the
// question itself cannot be answered.
bool StartedByServiceManager();

}  // namespace corvanel::platform
