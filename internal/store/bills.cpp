/*
 * Reduces a full bill view to its summary.
 */
#include "store/bills.h"

namespace corvanel::store {

// Assigning the Bill base copies its every field; Totals lies outside it.
BillSummary BillView::Summary() const {
  BillSummary s;
  static_cast<store::Bill&>(s) = static_cast<const store::Bill&>(*this);
  s.Totals = Totals;
  return s;
}

}  // namespace corvanel::store
