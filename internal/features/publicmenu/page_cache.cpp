// The guest menu's page cache: the key's writer, the bounded store of pages
// and the answer from a kept page.

#include "features/publicmenu/page_cache.h"

#include <charconv>

namespace corvanel::web {

namespace {

std::int64_t ticks(store::Time t) { return static_cast<std::int64_t>(t.time_since_epoch().count()); }

}  // namespace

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

void menuPageKey::Establishment(const store::Establishment& e) {
  const store::Branding& b = e.Branding;
  Int(e.ID);
  Text(e.Name);
  Text(e.Slug);
  Text(e.SettingsJSON);
  Int(ticks(e.CreatedAt));
  Int(ticks(e.TVTokenRotatedAt));
  Bool(e.TVToken.has_value());
  Text(e.TVToken.value_or(""));
  Bool(e.KDSToken.has_value());
  Text(e.KDSToken.value_or(""));
  for (const std::string* s :
       {&b.Color, &b.LogoPath, &b.CoverPath, &b.WelcomeTitle, &b.WelcomeSubtitle, &b.CoverPreset, &b.LogoPreset}) {
    Text(*s);
  }
}

void menuPageKey::Settings(const store::Settings& st) {
  Int(st.DayStartHour);
  Int(st.AutoCloseMinutes);
  Int(st.LateMinutes);
  Int(st.CriticalMinutes);
  Int(st.HistoryMonths);
  Text(st.PresenceMode);
  Int(static_cast<std::int64_t>(st.OpeningHours.size()));
  for (const store::OpeningHour& h : st.OpeningHours) {
    Int(h.Weekday);
    Text(h.Opens);
    Text(h.Closes);
    Bool(h.Closed);
  }
}

void menuPageKey::Item(const store::MenuItem& item) {
  Int(item.ID);
  Int(item.EstablishmentID);
  Int(item.CategoryID);
  Text(item.Name);
  Text(item.Description);
  Int(item.PriceCents);
  Bool(item.ImagePath.has_value());
  Text(item.ImagePath.value_or(""));
  Bool(item.Available);
  Int(item.SortOrder);
  Int(ticks(item.CreatedAt));
  Int(ticks(item.UpdatedAt));
  Bool(item.VideoPath.has_value());
  Text(item.VideoPath.value_or(""));
  Bool(item.Featured);
  Bool(item.PromoPriceCents.has_value());
  Int(item.PromoPriceCents.value_or(0));
  Bool(item.PromoFrom.has_value());
  Text(item.PromoFrom.value_or(""));
  Bool(item.PromoUntil.has_value());
  Text(item.PromoUntil.value_or(""));
  Int(static_cast<std::int64_t>(item.Tags.size()));
  for (const store::MenuTag& t : item.Tags) {
    Int(t.ID);
    Text(t.Name);
    Text(t.Color);
    Int(t.Position);
  }
  Int(static_cast<std::int64_t>(item.Options.size()));
  for (const store::MenuOption& o : item.Options) {
    Int(o.ID);
    Text(o.GroupName);
    Text(o.Name);
    Text(o.Kind);
    Int(o.PriceDeltaCents);
    Int(o.Position);
  }
  Int(static_cast<std::int64_t>(item.Allergens.size()));
  for (const store::MenuAllergen& a : item.Allergens) {
    Text(a.Code);
    Text(a.Level);
  }
  Bool(item.Kcal.has_value());
  Int(item.Kcal.value_or(0));
  Text(item.Serving);
  Bool(item.PrepMinutes.has_value());
  Int(item.PrepMinutes.value_or(0));
  Text(item.ImageAlt);
  Bool(item.StockQty.has_value());
  Int(item.StockQty.value_or(0));
}

void menuPageKey::Menu(const std::vector<store::MenuSection>& sections) {
  Int(static_cast<std::int64_t>(sections.size()));
  for (const store::MenuSection& s : sections) {
    const store::MenuCategory& c = s.Category;
    Int(c.ID);
    Bool(c.StationID.has_value());
    Int(c.StationID.value_or(0));
    Int(c.EstablishmentID);
    Text(c.Name);
    Int(c.SortOrder);
    Int(ticks(c.CreatedAt));
    Int(ticks(c.UpdatedAt));
    Bool(c.Schedule.has_value());
    if (c.Schedule) {
      Int(c.Schedule->Days);
      Text(c.Schedule->Opens);
      Text(c.Schedule->Closes);
    }
    Int(static_cast<std::int64_t>(s.Items.size()));
    for (const store::MenuItem& item : s.Items) Item(item);
  }
}

void menuPageKey::Tags(const std::vector<store::MenuTag>& tags) {
  Int(static_cast<std::int64_t>(tags.size()));
  for (const store::MenuTag& t : tags) {
    Int(t.ID);
    Text(t.Name);
    Text(t.Color);
    Int(t.Position);
  }
}

void menuPageKey::Instant(const std::vector<store::MenuSection>& sections) {
  for (const store::MenuSection& s : sections) {
    Bool(s.Closed);
    Text(s.ScheduleLabel);
    for (const store::MenuItem& item : s.Items) Int(item.EffectivePriceCents);
  }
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
