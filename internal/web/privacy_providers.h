#pragma once
// What the privacy page lists: the personal data each feature keeps (facts)
// and, about the browser, the cookies the server sets and the entries pages
// keep in the visitor's own storage. Modules add theirs through providers in
// the web core's registry (privacyProviders, owned by the core and reached
// with Core::Service), each at a rank; the page calls them by ascending rank
// (registration order on a tie) with its context, sorts the facts stably by
// Order, and shows the cookies of every provider first, then the
// device-storage entries. The ranks in use, which fix the order of the
// cookie list whatever the module list's order: customer accounts 10, web
// orders 20, the built-in entries 30, bills 40, the waitlist 50, staff
// two-step verification 60, the app-style menu 70.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/records_store.h"
#include "store/settings.h"

namespace corvanel::web {

// One cookie, or one entry kept only in the visitor's browser.
struct privacyCookie {
  std::string Name;      // cookie name or storage key
  std::string Purpose;   // what it is for
  std::string Duration;  // how long it lasts
  std::string When;      // when it is written

  bool operator==(const privacyCookie&) const = default;
};

// One entry of the page's section on stored data.
struct privacyFact {
  std::string ID;       // stable identifier; the page's anchor is "conf-dado-" + ID
  std::string Title;    // heading of the entry
  std::string What;     // what is stored
  std::string Why;      // what it is used for
  std::string Keep;     // how long it is stored
  int Order = 0;        // sort key on the page, ascending
  std::string Summary;  // a sentence for the page's summary; empty for none
  std::string Rights;   // a sentence added to the rights text; empty for none

  bool operator==(const privacyFact&) const = default;
};

// The input of every provider, built by the privacy page per request and
// never changed by a provider.
struct privacyContext {
  std::optional<store::Establishment> Establishment;  // none on the generic page
  store::Settings Settings;                           // the establishment's, or the generic defaults
  bool Survey = false;                                // the satisfaction survey is on
  bool ExternalLinks = false;                         // an active call button opens an outside site
  bool Generic = false;                               // the page that covers every establishment
  bool TwoFactor = false;                             // staff two-step verification is in use
};

// What one provider adds.
struct privacyStorage {
  std::vector<privacyCookie> Cookies;
  std::vector<privacyCookie> Device;

  bool operator==(const privacyStorage&) const = default;
};

class Core;

// A provider of the privacy page's browser lists: a module's cookies and
// device-storage entries for the page's context. Providers are pure
// functions of the configuration and the context.
using PrivacyStorageProvider = std::function<privacyStorage(Core&, const privacyContext&)>;
// A provider of the privacy page's facts: what a module stores about people
// for the page's context; empty when the module does not apply.
using PrivacyFactProvider = std::function<std::vector<privacyFact>(Core&, const privacyContext&)>;

// The registry of the privacy page, filled while the modules register and
// only read afterwards (no lock).
struct privacyProviders {
  // Adds a provider at `rank` (see the ranks above).
  void AddStorage(int rank, PrivacyStorageProvider provider) {
    insertRanked(storage, storageRanks_, rank, std::move(provider));
  }
  void AddFacts(int rank, PrivacyFactProvider provider) { insertRanked(facts, factRanks_, rank, std::move(provider)); }

  std::vector<PrivacyStorageProvider> storage;  // by rank; add through AddStorage
  std::vector<PrivacyFactProvider> facts;       // by rank; add through AddFacts

 private:
  // Inserts after every provider of a rank not above `rank`.
  template <class P>
  static void insertRanked(std::vector<P>& list, std::vector<int>& ranks, int rank, P provider) {
    std::size_t at = 0;
    while (at < ranks.size() && ranks[at] <= rank) ++at;
    ranks.insert(ranks.begin() + static_cast<std::ptrdiff_t>(at), rank);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(provider));
  }

  std::vector<int> storageRanks_;  // the rank of each entry of storage
  std::vector<int> factRanks_;     // the rank of each entry of facts
};

}  // namespace corvanel::web
