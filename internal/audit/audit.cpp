#include "audit/audit.h"

#include "env/system.h"

namespace corvanel::audit {

void Logger::Record(Entry entry) const {
  if (entry.CreatedAt == Time{}) {
    entry.CreatedAt = now_ ? now_() : env::SystemNow();
  }
  store_->InsertAudit(entry);
}

}  // namespace corvanel::audit
