#include "audit/audit.h"

namespace corvanel::audit {

void Logger::Record(Entry entry) const {
  if (entry.CreatedAt == Time{}) {
    entry.CreatedAt = now_ ? now_() : std::chrono::system_clock::now();
  }
  store_->InsertAudit(entry);
}

}  // namespace corvanel::audit
