// A plain bill paper (the table, the totals) used while the full bill layout
// of documents.cpp is not linked in; the full layout's definition replaces
// this weak one.

#include "features/printing/documents.h"
#include "store/bills.h"
#include "store/settings.h"

namespace corvanel::web {

__attribute__((weak)) PrintLines billDocument(std::string_view header, const store::BillView& bill,
                                              const timezone::Zone& zone, store::Time now,
                                              const store::BillSettings&) {
  PrintLines lines;
  if (!header.empty()) lines.push_back(escpos::Line{.Text = std::string(header)});
  lines.push_back(escpos::Line{.Text = bill.Status == "open" ? "PRÉ-CONTA" : "CONTA"});
  lines.push_back(escpos::Line{.Text = bill.TableLabel});
  lines.push_back(escpos::Line{.Text = "Total " + printMoney(bill.Totals.TotalCents)});
  lines.push_back(escpos::Line{.Text = printFullStamp(zone, now)});
  return lines;
}

}  // namespace corvanel::web
