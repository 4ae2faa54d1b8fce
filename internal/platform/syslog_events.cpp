#include "platform/syslog_events.h"

#include <syslog.h>

#include <string>

namespace corvanel::platform {

void SyslogEvents::Write(int priority, std::string_view text) {
  std::lock_guard lock(mu_);
  std::string msg(text);
  // Opened and closed around each event, as the service writes only a few.
  ::openlog("Corvanel", LOG_PID, LOG_DAEMON);
  ::syslog(priority, "%s", msg.c_str());
  ::closelog();
}

void SyslogEvents::Info(int, std::string_view text) { Write(LOG_INFO, text); }
void SyslogEvents::Error(int, std::string_view text) { Write(LOG_ERR, text); }

}  // namespace corvanel::platform
