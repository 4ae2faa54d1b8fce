/*
 * Stamps entries that carry no time, then stores them.
 */
#include "audit/audit.h"

namespace corvanel::audit {

void Logger::Record(Entry entry) const {
  if (entry.CreatedAt == Time{}) {
    entry.CreatedAt = now_();
  }
  store_->InsertAudit(entry);
}

}  // namespace corvanel::audit
