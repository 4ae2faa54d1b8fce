// The menu sheet reader: an uploaded CSV (or, when it starts like a ZIP, an
// XLSX) file read into checked lines. Line numbers only grow, and a line
// without problems holds what the import may write.

#include "features/menu/menu_sheet.h"
#include "fuzz/fuzz_util.h"
#include "netutil/text.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  try {
    const auto lines = web::menu::parseMenuSheet(text, text.starts_with("PK") ? "m.xlsx" : "m.csv");
    if (lines.size() > 2000) __builtin_trap();
    int last = 1;
    for (const web::menu::menuImportRow& l : lines) {
      if (l.Line <= last) __builtin_trap();
      last = l.Line;
      if (!l.Error.empty()) continue;
      const std::size_t cat = netutil::RuneCount(l.Category), name = netutil::RuneCount(l.Name);
      if (cat < 1 || cat > 80 || name < 1 || name > 80 || l.Price < 0) __builtin_trap();
      if (l.Data.SetServing && netutil::RuneCount(l.Data.Serving) > 40) __builtin_trap();
      if (l.Data.SetStock && l.Data.StockQty && (*l.Data.StockQty < 0 || *l.Data.StockQty > 99999)) __builtin_trap();
    }
  } catch (const web::menu::menuSheetError&) {
  }
  return 0;
}
