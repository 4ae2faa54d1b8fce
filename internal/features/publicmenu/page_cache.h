#pragma once
// The guest menu's rendered pages, kept by what a page is built from.
//
// A page's key is the text of its inputs, written in full (not a hash of
// them): the request's method, path and query, the sidebar cookie, the
// establishment (id and creation time) with its two change counters
// (store/menu_page_versions_store.h: every write that changes what its menu page
// shows advances one of them inside the writing transaction), the table,
// the page language and style, the order props' base, the notices and the
// customer-account link. The time-dependent part is not in the key: a kept
// page records the instant it was rendered and the first instant after it
// at which a schedule, a promotion or the opening hours change what it shows
// (page_expiry.h), and is served only between the two. Two requests with the
// same key inside that span get the same page, so no writer has to
// invalidate anything.
//
// The page handler (public_menu.cpp) reads the counters before every record
// the page is built from, and the establishment again on a miss, so a page
// is never older than the values it is kept under; a hit reads the table or
// establishment, the counters and the settings, nothing of the menu. What is
// settled per request stays outside the kept bytes: Cache-Control, the
// check-in gate, anything of the signed-in customer. The two texts inside
// the bytes that change per answer are written in place: the charge notices
// at their mark (web/body_splice.h) and the app page's server time. Pages of
// signed-in staff and of development mode are never kept.
//
// The public menu keeps 32 MiB of keys and pages; entries are dropped
// oldest-used first once the bytes kept pass the budget. Thread-safe.
//
// In front of it, the answer memo (menuAnswerMemo) keeps the last answer to
// each exact request for a second: while this process has committed nothing
// to the database since the handler began reading for it, the same request
// gets the same answer from memory, with nothing read, and the routes may
// then run on the connection's own thread (RoutePolicy::inlineWhen).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpd/http.h"
#include "store/records_store.h"
#include "store/settings.h"
#include "web/gzip.h"

namespace corvanel::web::publicmenu {

// Appends the inputs of one page; each text goes in with its length, so
// that no two different lists of values write the same key.
class menuPageKey {
 public:
  void Text(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool v) { key_.push_back(v ? '1' : '0'); }

  const std::string& str() const { return key_; }
  std::string take() { return std::move(key_); }

 private:
  std::string key_;
};

// One rendered page.
struct menuCachedPage {
  // A place in the bytes where each answer writes a text of its own: the
  // notices a route wrapper offers in place of its mark (web/body_splice.h),
  // or the app page's server time.
  struct splice {
    std::size_t at = 0;      // offset in `body`
    std::size_t length = 0;  // the bytes as rendered there
    bool clock = false;      // the server time; else the wrapper's mark
  };

  std::string body;                           // the page's bytes, as rendered
  std::vector<httpd::Header::Field> headers;  // the fields the rendering added
  std::vector<splice> splices;                // in the order of the bytes
  web::splicedGzip gzip;                      // the bytes between the splices, compressed once
  store::Time renderedAt{};                   // the menu clock's instant it was rendered at
  store::Time expiresAt = store::Time::max();  // the first instant the menu clock may change it (page_expiry.h)
  bool noStore = false;                        // its menu made the answer "no-store" (schedules, promotions, stock)

  // The page shows what a rendering at `now` would show.
  bool HoldsAt(store::Time now) const { return renderedAt <= now && now < expiresAt; }

  // Finds the splices in `body` (the first `mark`, when not empty; the
  // `clockText` after each "serverTime" key, when not empty) and compresses
  // the bytes between them.
  void Prepare(std::string_view mark, std::string_view clockText);
};

class menuPageCache {
 public:
  explicit menuPageCache(std::size_t budgetBytes) : budget_(budgetBytes) {}
  menuPageCache(const menuPageCache&) = delete;
  menuPageCache& operator=(const menuPageCache&) = delete;

  // The page kept under exactly `key`, or null.
  std::shared_ptr<const menuCachedPage> Find(const std::string& key);
  // Keeps `page` under `key`, replacing what was there; a page larger than
  // the whole budget is not kept.
  void Put(std::string key, std::shared_ptr<const menuCachedPage> page);

  // What the cache did since the start.
  struct Counts {
    std::uint64_t hits = 0, misses = 0, entries = 0, bytes = 0;
  };
  Counts counts() const;

 private:
  struct Entry {
    std::shared_ptr<const menuCachedPage> page;
    std::uint64_t used = 0;  // the tick of its last use
    std::size_t bytes = 0;   // the key and the page
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::size_t bytes_ = 0;                           // guarded by mu_
  std::uint64_t tick_ = 0;                          // guarded by mu_
  const std::size_t budget_;
  std::atomic<std::uint64_t> hits_{0}, misses_{0};
};

// The text the request's wrapper offers for the page's mark (web/body_splice.h),
// from the page's establishment and its settings as the handler read them,
// marking it taken; none when the request carries no wrapper for that mark
// or the page has none.
std::optional<std::string> takeMenuNotices(httpd::Request& r, const menuCachedPage& page, std::int64_t establishmentID,
                                           const store::Settings& settings);

// Writes a kept page to `w`: the header fields its rendering added, status
// 200 and the bytes, gzipped in advance when the request takes it, with
// `clockText` at its server-time splices and `notices` at the mark (the
// mark itself without them). Without `withHeaders` the fields are taken to
// be in place already (the answer that rendered the page).
void writeCachedMenuPage(httpd::ResponseWriter& w, httpd::Request& r, const menuCachedPage& page,
                         std::string_view clockText, const std::optional<std::string>& notices,
                         bool withHeaders = true);

// The answer given to one exact request, to give it again without reading
// the store: the kept page the handler chose, the Cache-Control it set and
// the notices it wrote at the mark.
struct menuKeptAnswer {
  // How long an answer is given again at most, by the menu clock. What the
  // handler settles per request from the clock besides the page (web
  // ordering's open hours in the notices and the checkout) and what another
  // program writes to the database lag by no more than this.
  static constexpr std::chrono::seconds kLife{1};

  std::shared_ptr<const menuCachedPage> page;
  std::string cacheControl;              // as the handler left it; empty: none
  std::optional<std::string> notices;    // written at the mark
  std::uint64_t commits = 0;             // the store's LocalCommits before the handler read anything
  store::Time givenAt{};                 // the menu clock's instant of the answer

  // The same request gets the same answer at `now`: its page is still kept,
  // this process has committed nothing since the handler began to read, the
  // answer is younger than kLife and its page still holds.
  bool HoldsAt(std::uint64_t commitsNow, store::Time now) const {
    return page && commits == commitsNow && givenAt <= now && now < givenAt + kLife && page->HoldsAt(now);
  }
};

// The last answer to each exact request (its method and target, its
// Cookie and Accept-Language headers, and whether it came over a secure
// connection: everything of the request the page's handler reads besides
// the store and the clock). A few hundred requests at most: when full,
// answers that no longer hold go, then all. The pages stay the page
// cache's: an answer whose page the cache has dropped is gone too, so the
// memo never holds more pages than the cache's budget. Thread-safe.
class menuAnswerMemo {
 public:
  static constexpr std::size_t kMaxAnswers = 512;

  // The request's text, as the memo knows it.
  static std::string RequestText(const httpd::Request& r, bool secure);

  // The answer to `request` when it still holds.
  std::optional<menuKeptAnswer> Find(const std::string& request, std::uint64_t commitsNow, store::Time now) const;
  void Put(std::string request, menuKeptAnswer answer);

 private:
  // An answer as kept: its page only as long as the page cache keeps it.
  struct entry {
    std::weak_ptr<const menuCachedPage> page;
    std::string cacheControl;
    std::optional<std::string> notices;
    std::uint64_t commits = 0;
    store::Time givenAt{};

    // The answer, its page null once the page cache has dropped it.
    menuKeptAnswer Answer() const { return {page.lock(), cacheControl, notices, commits, givenAt}; }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> answers_;  // guarded by mu_
};

// A writer that keeps the status and the bytes of a rendering while header
// changes reach the wrapped writer.
class menuCaptureWriter final : public httpd::ResponseWriter {
 public:
  explicit menuCaptureWriter(httpd::ResponseWriter& real) : real_(real) {}
  httpd::Header& Headers() override { return real_.Headers(); }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  // Nothing leaves before the rendering has finished.
  bool Flush() override { return false; }
  std::shared_ptr<httpd::Stream> Detach(std::function<void()>) override { return nullptr; }
  httpd::ResponseWriter* Unwrap() override { return &real_; }

  int status = 0;
  std::string body;

 private:
  httpd::ResponseWriter& real_;
};

}  // namespace corvanel::web::publicmenu
