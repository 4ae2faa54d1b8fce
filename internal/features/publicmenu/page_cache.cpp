// The guest menu's page cache: the key's writer, the bounded store of pages
// and the answer from a kept page.

#include "features/publicmenu/page_cache.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "web/body_splice.h"
#include "web/gzip.h"

namespace corvanel::web::publicmenu {

// Keeps rendered menu pages in memory and answers requests from them. A page is stored under a key
// written from length-prefixed values, and its changing texts are cut out as splices that each
// answer fills in, gzipped or plain. Prepare has to run before Put, which counts the compressed
// bytes and shares the page as const. The answer memo keeps whole answers by request text but
// holds their pages weakly, so eviction from the page cache ends them too. Each of the two stores
// guards its map with its own mutex.
void menuPageKey::Int(std::int64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  key_.append(digits, end);
  key_.push_back(';');
}

// The length goes first, so "a" then "bc" writes "1;a2;bc" and cannot be confused with "ab" then
// "c", which writes "2;ab1;c".
void menuPageKey::Text(std::string_view s) {
  Int(static_cast<std::int64_t>(s.size()));
  key_.append(s);
}

std::shared_ptr<const menuCachedPage> menuPageCache::Find(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  it->second.used = ++tick_;
  // The caller shares ownership, so a page evicted while it is being written stays alive until
  // that answer is done.
  return it->second.page;
}

void menuPageCache::Put(std::string key, std::shared_ptr<const menuCachedPage> page) {
  // Measured before the key is moved into the map; the page must not be null.
  const std::size_t size = key.size() + page->body.size() + page->gzip.size();
  // Without this the loop below would empty the cache and the page would still not fit.
  if (size > budget_) return;
  std::lock_guard lock(mu_);
  // The replaced entry goes first, so its bytes do not force others out and emplace, which never
  // overwrites, finds the key free.
  if (const auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  // With a budget of 100, 90 bytes kept and 30 coming in, the entries with the lowest ticks go
  // until at most 70 bytes remain.
  while (!entries_.empty() && bytes_ + size > budget_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
  bytes_ += size;
  entries_.emplace(std::move(key), Entry{std::move(page), ++tick_, size});
}

menuPageCache::Counts menuPageCache::counts() const {
  std::lock_guard lock(mu_);
  return Counts{hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed), entries_.size(),
                bytes_};
}

void menuCachedPage::Prepare(std::string_view mark, std::string_view clockText) {
  splices.clear();
  if (!mark.empty()) {
    if (const std::size_t at = body.find(mark); at != std::string::npos) {
      splices.push_back({.at = at, .length = mark.size(), .clock = false});
    }
  }
  if (!clockText.empty()) {
    for (std::size_t at = body.find("serverTime"); at != std::string::npos; at = body.find("serverTime", at + 1)) {
      // The value must start within 32 bytes of the key's start, so the same text further on in
      // the page is left alone.
      const std::size_t value = body.find(clockText, at);
      if (value != std::string::npos && value - at < 32)
        splices.push_back({.at = value, .length = clockText.size(), .clock = true});
    }
  }
  // The mark was found first but may lie after a server time; the cuts below and the writer only
  // move forward through the body.
  std::sort(splices.begin(), splices.end(), [](const splice& a, const splice& b) { return a.at < b.at; });
  // Overlapping places (not expected) keep the first.
  for (std::size_t i = 1; i < splices.size(); ++i) {
    // Two nearby keys can find the same value. Stepping back after the erase makes the loop test
    // the element that moved into this place.
    if (splices[i].at < splices[i - 1].at + splices[i - 1].length)
      splices.erase(splices.begin() + static_cast<long>(i--));
  }
  // The parts are what lies around the splices, one more than there are splices: a splice at 40 of
  // length 10 in 100 bytes leaves 0 to 39 and 50 to 99.
  std::vector<std::string_view> parts;
  const std::string_view bytes = body;
  std::size_t from = 0;
  for (const splice& s : splices) {
    parts.push_back(bytes.substr(from, s.at - from));
    from = s.at + s.length;
  }
  parts.push_back(bytes.substr(from));
  gzip = web::splicedGzip(parts);
}

std::optional<std::string> takeMenuNotices(httpd::Request& r, const menuCachedPage& page, std::int64_t establishmentID,
                                           const store::Settings& settings) {
  auto* splice = r.Value<web::bodySplice>();
  if (!splice || splice->taken) return std::nullopt;
  for (const menuCachedPage::splice& s : page.splices) {
    // The offer is taken only if this page's own bytes hold the wrapper's mark; otherwise TakeOf
    // is not called.
    if (!s.clock && std::string_view(page.body).substr(s.at, s.length) == splice->mark) {
      return splice->TakeOf(establishmentID, settings);
    }
  }
  return std::nullopt;
}

void writeCachedMenuPage(httpd::ResponseWriter& w, httpd::Request& r, const menuCachedPage& page,
                         std::string_view clockText, const std::optional<std::string>& notices, bool withHeaders) {
  // Each splice's text for this answer.
  std::vector<std::string_view> texts;
  // One text per splice in the same order, which both the gzip and the plain path rely on.
  texts.reserve(page.splices.size());
  const std::string_view body = page.body;
  for (const menuCachedPage::splice& s : page.splices) {
    if (s.clock) {
      texts.push_back(clockText);
    } else {
      texts.push_back(notices ? std::string_view(*notices) : body.substr(s.at, s.length));
    }
  }

  httpd::Header& h = w.Headers();
  if (withHeaders) {
    for (const auto& [name, value] : page.headers) {
      if (name == "Content-Type") {
        h.Set(name, value);
      } else {
        h.Add(name, value);
      }
    }
  }
  // The bytes depend on Accept-Encoding (the compression layer says so on
  // every answer; a page served without it says so itself).
  bool varies = false;
  for (const std::string_view v : h.Values("Vary"))
    varies = varies || v.find("Accept-Encoding") != std::string_view::npos;
  if (!varies) h.Add("Vary", "Accept-Encoding");
  const bool gzip = !page.gzip.empty() && web::takesGzip(r) && !h.Has("Content-Encoding");
  if (gzip) {
    h.Set("Content-Encoding", "gzip");
    // A length set for the plain body would not match the compressed bytes.
    h.Del("Content-Length");
  }
  w.WriteHeader(200);
  if (gzip) {
    page.gzip.Write(w, texts);
    return;
  }
  // In pieces: the kept bytes are never copied.
  std::size_t from = 0;
  for (std::size_t i = 0; i < page.splices.size(); ++i) {
    const menuCachedPage::splice& s = page.splices[i];
    w.Write(body.substr(from, s.at - from));
    if (!texts[i].empty()) w.Write(texts[i]);
    from = s.at + s.length;
  }
  w.Write(body.substr(from));
}

std::string menuAnswerMemo::RequestText(const httpd::Request& r, bool secure) {
  menuPageKey key;
  key.Text(r.method);
  key.Text(r.target);
  for (std::string_view cookies : r.header.Values("Cookie")) key.Text(cookies);
  // Parts the two lists, whose counts are not written: otherwise one cookie and no language would
  // read like no cookie and that language.
  key.Text("|");
  for (std::string_view langs : r.header.Values("Accept-Language")) key.Text(langs);
  key.Bool(secure);
  return key.take();
}

std::optional<menuKeptAnswer> menuAnswerMemo::Find(const std::string& request, std::uint64_t commitsNow,
                                                   store::Time now) const {
  std::lock_guard lock(mu_);
  const auto it = answers_.find(request);
  if (it == answers_.end()) return std::nullopt;
  // Locking the weak pointer holds the page for the caller; if it is already gone, the null page
  // makes HoldsAt fail.
  menuKeptAnswer answer = it->second.Answer();
  if (!answer.HoldsAt(commitsNow, now)) return std::nullopt;
  return answer;
}

void menuAnswerMemo::Put(std::string request, menuKeptAnswer answer) {
  std::lock_guard lock(mu_);
  // Replacing a known request does not grow the map, so only a new one triggers the sweep.
  if (answers_.size() >= kMaxAnswers && !answers_.contains(request)) {
    const std::uint64_t commits = answer.commits;
    const store::Time now = answer.givenAt;
    // The new answer's commit count and instant serve as the present against which the kept ones
    // are judged.
    std::erase_if(answers_, [&](const auto& kept) { return !kept.second.Answer().HoldsAt(commits, now); });
    if (answers_.size() >= kMaxAnswers) answers_.clear();
  }
  answers_.insert_or_assign(std::move(request), entry{.page = answer.page,
                                                      .cacheControl = std::move(answer.cacheControl),
                                                      .notices = std::move(answer.notices),
                                                      .commits = answer.commits,
                                                      .givenAt = answer.givenAt});
}

}  // namespace corvanel::web::publicmenu
