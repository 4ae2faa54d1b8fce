// The guest menu's page cache: the key's writer, the bounded store of pages
// and the answer from a kept page.

#include "features/publicmenu/page_cache.h"

#include <charconv>

namespace corvanel::web {

void menuPageKey::Int(std::int64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  key_.append(digits, end);
  key_.push_back(';');
}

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
  return it->second.page;
}

void menuPageCache::Put(std::string key, std::shared_ptr<const menuCachedPage> page) {
  const std::size_t size = key.size() + page->body.size();
  if (size > budget_) return;
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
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

void writeCachedMenuPage(httpd::ResponseWriter& w, const menuCachedPage& page, std::string_view clockText) {
  httpd::Header& h = w.Headers();
  for (const auto& [name, value] : page.headers) {
    if (name == "Content-Type") {
      h.Set(name, value);
    } else {
      h.Add(name, value);
    }
  }
  w.WriteHeader(200);
  if (page.clockAt.empty() || clockText.size() != page.clockText.size()) {
    w.Write(page.body);
    return;
  }
  // In pieces: the kept bytes are never copied.
  const std::string_view body = page.body;
  std::size_t from = 0;
  for (const std::size_t at : page.clockAt) {
    w.Write(body.substr(from, at - from));
    w.Write(clockText);
    from = at + clockText.size();
  }
  w.Write(body.substr(from));
}

}  // namespace corvanel::web
