#pragma once
// The change counters of what an establishment's guest menu page shows, for
// pages kept by their inputs: a page rendered after reading a pair of values
// is the page of every later request that reads the same pair.

#include <cstdint>

namespace corvanel::store {

// The two counters of one establishment. Both only grow while it exists and
// go with it; an unknown establishment reads 0. An establishment made again
// under an id that was used before starts over, so a reader that keeps
// anything under the counters also keeps the establishment's creation time.
struct MenuPageVersions {
  // Advanced inside the writing transaction by every change of the
  // establishment row (name, branding, settings), its opening hours, menu
  // categories, items (stock counts included), tags and their links, item
  // options, declared allergens and pairings.
  std::int64_t Page = 0;
  // Advanced by every change of the establishment's translations, cascades
  // from deleted records included.
  std::int64_t Translations = 0;
};

class MenuPageVersionStore {
 public:
  virtual ~MenuPageVersionStore() = default;
  // Both counters in one indexed read (no error for an unknown
  // establishment: zeros). Read it before the records a page is built from,
  // so that the records are never older than the values they are kept under.
  virtual MenuPageVersions PageVersions(std::int64_t establishmentID) = 0;
  // How many writes this process has committed to the database since it
  // opened it, without reading anything. Taken before a page's records are
  // read, an unchanged count later says that nothing this process writes
  // has changed them since; another program's writes do not move it.
  virtual std::uint64_t LocalCommits() const = 0;
};

}  // namespace corvanel::store
