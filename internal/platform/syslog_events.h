#pragma once
// The service's events (started, stopped, fatal error) for the system's log.
// SyslogEvents writes them to syslog under the name "Corvanel"; under systemd
// the journal receives them. Tests use their own EventLog.

#include <mutex>
#include <string_view>

namespace corvanel::platform {

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one information or error event with its number and text. Throws
  // on failure.
  virtual void Info(int id, std::string_view text) = 0;
  virtual void Error(int id, std::string_view text) = 0;
};

// syslog with the identity "Corvanel", facility daemon: information events at
// priority info, error events at priority err. syslog has no event numbers:
// the text is written unchanged and the kind of event chooses the priority.
class SyslogEvents final : public EventLog {
 public:
  void Info(int id, std::string_view text) override;
  void Error(int id, std::string_view text) override;

 private:
  void Write(int priority, std::string_view text);
  std::mutex mu_;  // openlog and closelog act on process-wide state
};

}  // namespace corvanel::platform
