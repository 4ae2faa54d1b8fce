#include "web/views/renderer.h"

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "embed/embed.h"
#include "logging/logging.h"
#include "web/views/format.h"
#include "web/views/labels.h"
#include "web/views/layout.h"
#include "web/views/template_text.h"

namespace corvanel::web::views {
namespace {

namespace mu = kainjow::mustache;
using nlohmann::json;

constexpr std::string_view kManifestPath = "dist/app/.vite/manifest.json";
constexpr std::string_view kIconsPath = "static/octicons.json";

// Core pages the web server itself renders.
const std::vector<PageOptions>& CorePages() {
  static const std::vector<PageOptions> pages = {{.Name = "error"}, {.Name = "public/error"}};
  return pages;
}

// Page names are paths below templates/pages/: lower-case words, digits, "_"
// and "-" in segments separated by "/".
bool ValidPageName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  char prev = '/';
  for (char c : name) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!word && c != '/') return false;
    if (c == '/' && prev == '/') return false;
    prev = c;
  }
  return true;
}

struct Chunk {
  std::string file;
  std::vector<std::string> css;
  std::vector<std::string> imports;
};

struct IconSize {
  int width = 0;
  std::string path;
};

struct Page {
  detail::Layout layout;
  // Rendering only reads the parsed tree; it writes the template's error
  // text only when a lambda is misused or a partial is met, which the
  // template checks and the inlining of partials rule out at parse time.
  mutable mu::mustache tmpl;
  mutable std::atomic<std::size_t> sizeHint{16 * 1024};  // the largest page so far, to size the buffer once
  explicit Page(detail::Layout l, const std::string& text) : layout(l), tmpl(text) {
    // The engine's own escaping, with the same five references, copies
    // character by character.
    tmpl.set_custom_escape([](const std::string& s) { return HTMLEscape(s); });
  }
};

bool IsURLKey(std::string_view key) {
  return key.ends_with("URL") || key.ends_with("Url");
}

std::string TrimArgs(std::string s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The page's JSON seen through the engine's context interface. Names are
// looked up in the JSON itself while the page renders, and only the values a
// template reaches become engine data; converting the whole view model first
// cost more than rendering it (a hash node per key, and every list element
// copied again whenever its list grew).
//
// Values read as the templates expect: numbers become text (mustache has no
// number type), empty texts and null become false, texts under …URL/…Url
// keys pass SafeURL. Name look-up follows the engine's own context: "." is
// the innermost value; a plain name is searched from the innermost value
// outwards; a dotted name is followed whole in each value in turn.
//
// The engine pushes either a value it has just looked up (a section's
// value) or an element of a list it looked up, and must find the same JSON
// again below it:
//  - an object is handed out as one shared stand-in while its JSON waits as
//    the pending push;
//  - a list is built as engine data whose objects are stand-ins of their own,
//    each known by address;
//  - a text is written into a slot that stays fixed while it is pushed.
class PageContext final : public mu::basic_context<std::string> {
 public:
  struct Root {
    const json& layout;  // the layout's record (Layout, Lang, User, …)
    const json* data;    // the handler's page data, or nullptr
    const mu::data& octicon;
    const mu::data& vite;
    const mu::data& t;
  };

  explicit PageContext(const Root& root) : root_(root) { frames_.push_back(Frame{&RootMark(), nullptr, true}); }

  void push(const mu::data* d) override {
    if (d == pending_.data && d != nullptr) {
      frames_.push_back(pending_);
      pending_ = Frame{};
      return;
    }
    if (pinned_ < slots_.size() && d == slots_[pinned_].get()) {
      ++pinned_;
      frames_.push_back(Frame{d, nullptr, false, true});
      return;
    }
    if (auto it = elements_.find(d); it != elements_.end()) {
      frames_.push_back(Frame{d, it->second});
      return;
    }
    frames_.push_back(Frame{d});
  }

  void pop() override {
    if (frames_.back().pinned) --pinned_;
    frames_.pop_back();
  }

  const mu::data* get(const std::string& name) const override {
    if (name == ".") {
      const Frame& top = frames_.back();
      if (top.root || top.object) pending_ = top;
      return top.data;
    }
    if (name.find('.') == std::string::npos) {
      for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
        if (Ref r = Child(Start(*f), name)) return Value(r, name);
      }
      return nullptr;
    }
    // As the engine splits a dotted name: an empty last part is dropped.
    // Names in templates have a few parts; longer ones take the heap.
    std::array<std::string_view, 8> few;
    std::vector<std::string_view> many;
    std::size_t count = 0;
    const auto add = [&](std::string_view part) {
      if (count < few.size()) {
        few[count] = part;
      } else {
        if (many.empty()) many.assign(few.begin(), few.end());
        many.push_back(part);
      }
      ++count;
    };
    std::string_view rest = name;
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      add(rest.substr(0, dot));
    }
    if (!rest.empty()) add(rest);
    const std::string_view* parts = many.empty() ? few.data() : many.data();
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
      Ref r = Start(*f);
      for (std::size_t i = 0; i < count && r; ++i) r = Child(r, parts[i]);
      if (r) return Value(r, count == 0 ? std::string_view() : parts[count - 1]);
    }
    return nullptr;
  }

  // Partials are inlined when the page is parsed; this keeps the engine's
  // look-up for any left: the plain name in each value outwards.
  const mu::data* get_partial(const std::string& name) const override {
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
      if (Ref r = Child(Start(*f), name)) return Value(r, name);
    }
    return nullptr;
  }

 private:
  struct Frame {
    const mu::data* data = nullptr;
    const json* object = nullptr;  // the JSON object this value stands for
    bool root = false;
    bool pinned = false;  // holds the slot of a text
  };

  // A place reached while following a name: JSON, engine data, or the root.
  struct Ref {
    const json* node = nullptr;
    const mu::data* value = nullptr;
    bool root = false;
    explicit operator bool() const { return node || value || root; }
  };

  static const mu::data& RootMark() {
    static const mu::data mark(true);
    return mark;
  }
  static const mu::data& ObjectMark() {
    static const mu::data mark(true);
    return mark;
  }
  static const mu::data& False() {
    static const mu::data value(false);
    return value;
  }
  static const mu::data& True() {
    static const mu::data value(true);
    return value;
  }
  static const mu::data& EmptyList() {
    static const mu::data value(mu::data::type::list);
    return value;
  }

  static Ref Start(const Frame& f) {
    if (f.root) return Ref{nullptr, nullptr, true};
    if (f.object) return Ref{f.object};
    return Ref{nullptr, f.data};
  }

  Ref Child(const Ref& r, std::string_view key) const {
    if (r.root) {
      if (key == "Data") return root_.data ? Ref{root_.data} : Ref{nullptr, &False()};
      if (key == "octicon") return Ref{nullptr, &root_.octicon};
      if (key == "vite") return Ref{nullptr, &root_.vite};
      if (key == "t") return Ref{nullptr, &root_.t};
      return Child(Ref{&root_.layout}, key);
    }
    if (!r.node || !r.node->is_object()) return Ref{};
    auto it = r.node->find(key);
    if (it == r.node->end()) return Ref{};
    return Ref{&*it};
  }

  // The engine data of a place reached under `key`.
  const mu::data* Value(const Ref& r, std::string_view key) const {
    if (r.value) return r.value;
    if (r.root) {
      pending_ = frames_.front();
      return frames_.front().data;
    }
    const json& j = *r.node;
    switch (j.type()) {
      case json::value_t::object:
        pending_ = Frame{&ObjectMark(), &j};
        return &ObjectMark();
      case json::value_t::array: return j.empty() ? &EmptyList() : List(j);
      case json::value_t::string: {
        const auto& s = j.get_ref<const std::string&>();
        if (IsURLKey(key)) {
          std::string safe = SafeURL(s);
          return safe.empty() ? &False() : Slot(safe);
        }
        return s.empty() ? &False() : Slot(s);
      }
      case json::value_t::boolean: return j.get<bool>() ? &True() : &False();
      case json::value_t::number_integer: return Slot(std::to_string(j.get<std::int64_t>()));
      case json::value_t::number_unsigned: return Slot(std::to_string(j.get<std::uint64_t>()));
      case json::value_t::number_float: return Slot(fmt::format("{}", j.get<double>()));
      default: return &False();
    }
  }

  // The free slot, holding `text`; it is reused by the next look-up unless
  // the engine pushes it first.
  const mu::data* Slot(std::string_view text) const {
    if (pinned_ == slots_.size()) slots_.push_back(std::make_unique<mu::data>(std::string()));
    mu::data& slot = *slots_[pinned_];
    const_cast<std::string&>(slot.string_value()).assign(text);
    return &slot;
  }

  // A list element as engine data: objects by a stand-in known by address.
  mu::data Element(const json& j) const {
    switch (j.type()) {
      case json::value_t::object: return mu::data(true);
      case json::value_t::array: return j.empty() ? mu::data(mu::data::type::list) : ListData(j);
      case json::value_t::string: {
        const auto& s = j.get_ref<const std::string&>();
        return s.empty() ? mu::data(false) : mu::data(s);
      }
      case json::value_t::boolean: return mu::data(j.get<bool>());
      case json::value_t::number_integer: return mu::data(std::to_string(j.get<std::int64_t>()));
      case json::value_t::number_unsigned: return mu::data(std::to_string(j.get<std::uint64_t>()));
      case json::value_t::number_float: return mu::data(fmt::format("{}", j.get<double>()));
      default: return mu::data(false);
    }
  }

  mu::data ListData(const json& array) const {
    mu::data list(mu::data::type::list);
    // The engine's data has no way to fill a list in place but its own
    // push_back, which copies; the elements never move once reserved.
    auto& items = const_cast<mu::list&>(list.list_value());
    items.reserve(array.size());
    for (const json& v : array) {
      items.push_back(Element(v));
      if (v.is_object()) elements_.emplace(&items.back(), &v);
    }
    return list;
  }

  const mu::data* List(const json& array) const {
    lists_.push_back(ListData(array));
    return &lists_.back();
  }

  Root root_;
  std::vector<Frame> frames_;
  mutable Frame pending_;
  mutable std::vector<std::unique_ptr<mu::data>> slots_;
  mutable std::size_t pinned_ = 0;
  mutable std::deque<mu::data> lists_;
  mutable std::unordered_map<const mu::data*, const json*> elements_;
};

// A section lambda's argument: rendered when it holds a tag, else taken as
// it stands (it is its own rendering: the templates never change the
// delimiters), which spares parsing it as a template at every use.
std::string LambdaArgs(const std::string& text, const mu::renderer& render) {
  return TrimArgs(text.find("{{") == std::string::npos ? text : render(text));
}

// Writes the engine's output lines into one string.
struct Sink {
  std::string& out;
  Sink& operator<<(const std::string& s) {
    out += s;
    return *this;
  }
};

// url.PathEscape: unreserved characters and $&+:=@ stay, the rest is %XX.
std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string AssetURL(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return HTMLEscape("/app/" + std::string(path));
}

std::optional<std::string> ReadDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace


struct Renderer::Impl {
  Options options;
  std::map<std::string, Chunk, std::less<>> manifest;
  std::map<std::string, std::map<int, IconSize>, std::less<>> icons;
  std::map<std::string, std::shared_ptr<const Page>, std::less<>> pages;
  std::map<std::string, std::string, std::less<>> viteTags;  // the tags of every manifest entry, built once
  mutable std::once_flag manifestWarning;

  void Log(logging::Level level, std::string_view msg, std::vector<logging::Attr> attrs) const {
    auto logger = options.Log ? options.Log : logging::Default();
    if (logger && logger->Enabled(level)) logger->Log(level, msg, attrs);
  }

  std::optional<std::string> Builtin(std::string_view path) const {
    if (options.Builtin) return options.Builtin(path);
    auto f = embed::Find(path);
    if (!f) return std::nullopt;
    return std::string(*f);
  }

  // Templates and the icon file: from disk in development mode, else built in.
  std::optional<std::string> Source(std::string_view path) const {
    if (options.Dev) return ReadDisk(options.DevFolder + "/" + std::string(path));
    return Builtin(path);
  }

  std::string MustRead(std::string_view path) const {
    auto text = Source(path);
    if (!text) throw std::runtime_error(fmt::format("read {}: file does not exist", path));
    return *text;
  }

  void LoadManifest() {
    auto text = Builtin(kManifestPath);
    if (!text) return;
    try {
      json j = json::parse(*text);
      if (!j.is_object()) throw std::runtime_error("not an object");
      for (const auto& [name, entry] : j.items()) {
        if (!entry.is_object()) throw std::runtime_error(fmt::format("entry {} is not an object", name));
        Chunk c;
        if (entry.contains("file")) c.file = entry.at("file").get<std::string>();
        if (entry.contains("css")) c.css = entry.at("css").get<std::vector<std::string>>();
        if (entry.contains("imports")) c.imports = entry.at("imports").get<std::vector<std::string>>();
        manifest.emplace(name, std::move(c));
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("parse Vite manifest: {}", e.what()));
    }
  }

  void LoadIcons() {
    std::string text = MustRead(kIconsPath);
    try {
      json j = json::parse(text);
      if (!j.is_object()) throw std::runtime_error("not an object");
      for (const auto& [name, icon] : j.items()) {
        auto& sizes = icons[name];
        for (const auto& [height, size] : icon.at("heights").items()) {
          sizes[std::stoi(height)] = IconSize{size.at("width").get<int>(), size.at("path").get<std::string>()};
        }
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("parse octicons: {}", e.what()));
    }
  }

  void AddFile(std::map<std::string, std::string>& defs, const std::string& file, std::string_view whole) const {
    std::string text = MustRead("templates/" + file);
    std::map<std::string, std::string> own;
    detail::AddDefinitions(own, file, text, whole);
    for (auto& [name, body] : own) {
      detail::Lint(fmt::format("{} ({})", file, name), body);
      defs[name] = std::move(body);
    }
  }

  // The registered way to build `name` (development mode builds at each
  // render); a page nobody registered gets the defaults.
  PageOptions OptionsOf(std::string_view name) const {
    for (const PageOptions& page : options.Pages) {
      if (page.Name == name) return page;
    }
    return PageOptions{.Name = std::string(name)};
  }

  std::shared_ptr<const Page> Build(const PageOptions& how) const {
    const std::string& name = how.Name;
    detail::Layout layout = detail::LayoutOf(name, how.PublicLayout);
    std::map<std::string, std::string> defs;
    AddFile(defs, layout == detail::Layout::Public ? "layouts/public.html" : "layouts/base.html", "base");
    for (const auto& [file, definition] : how.Partials) AddFile(defs, file, definition);
    AddFile(defs, "partials/crud_page.html", "crud_page");
    AddFile(defs, "pages/" + name + ".html", "content");
    auto page = std::make_shared<Page>(layout, detail::Expand(defs, "base"));
    if (!page->tmpl.is_valid()) throw std::runtime_error(fmt::format("parse {}: {}", name, page->tmpl.error_message()));
    return page;
  }

  // The guest entry runs whenever it arrives (what needs the whole page
  // waits for the parse itself): loaded async, a long menu's island mounts
  // while the rest of the page is still parsed. The other entries run after
  // the parse, as module scripts do by default.
  static bool AsyncEntry(std::string_view entry) { return entry == "src/client.ts"; }

  std::string Vite(std::string_view entry) const {
    if (options.Dev) {
      std::string base = options.ViteURL;
      while (!base.empty() && base.back() == '/') base.pop_back();
      base += "/app/";
      return "<script type=\"module\" src=\"" + HTMLEscape(base + "@vite/client") + "\"></script>" +
             "<script type=\"module\"" + (AsyncEntry(entry) ? " async" : "") + " src=\"" +
             HTMLEscape(base + std::string(entry)) + "\"></script>";
    }
    if (auto tags = viteTags.find(entry); tags != viteTags.end()) return tags->second;
    auto it = manifest.find(entry);
    if (it == manifest.end()) {
      std::call_once(manifestWarning, [&] {
        Log(logging::Level::Warn, "Manifesto Vite ausente; execute o build do frontend quando disponível", {});
      });
      return "<!-- Assets Vite ainda não disponíveis. -->";
    }
    // The style sheets of the entry and its imports, each once; then the
    // imported chunks as module preloads, so that they are fetched beside
    // the entry rather than after it; then the entry.
    std::string links, preloads;
    std::set<std::string, std::less<>> visited, emitted;
    std::function<void(std::string_view)> visit = [&](std::string_view key) {
      if (!visited.emplace(key).second) return;
      auto c = manifest.find(key);
      if (c == manifest.end()) return;
      for (const auto& css : c->second.css) {
        if (emitted.insert(css).second) links += "<link rel=\"stylesheet\" href=\"" + AssetURL(css) + "\">";
      }
      if (key != entry && emitted.insert(c->second.file).second) {
        preloads += "<link rel=\"modulepreload\" href=\"" + AssetURL(c->second.file) + "\">";
      }
      for (const auto& imp : c->second.imports) visit(imp);
    };
    visit(entry);
    return links + preloads + "<script type=\"module\"" + (AsyncEntry(entry) ? " async" : "") + " src=\"" +
           AssetURL(it->second.file) + "\"></script>";
  }

  std::string Octicon(std::string_view name, int height) const {
    auto icon = icons.find(name);
    if (icon != icons.end()) {
      auto size = icon->second.find(height);
      if (size != icon->second.end()) {
        int w = size->second.width;
        return fmt::format(
            "<svg class=\"octicon octicon-{}\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\" fill=\"currentColor\" "
            "aria-hidden=\"true\">{}</svg>",
            HTMLEscape(PathSegmentEscape(name)), w, height, w, height, size->second.path);
      }
    }
    Log(logging::Level::Debug, "Ícone indisponível", {{"name", std::string(name)}, {"height", height}});
    return "";
  }
};

std::unique_ptr<Renderer> Renderer::New(std::shared_ptr<logging::Logger> log, const config::Config& cfg,
                                        const std::vector<PageOptions>& pages) {
  Options o;
  o.Pages = CorePages();
  o.Pages.insert(o.Pages.end(), pages.begin(), pages.end());
  o.Dev = cfg.Dev;
  o.ViteURL = cfg.ViteURL;
  o.Log = std::move(log);
  return std::make_unique<Renderer>(std::move(o));
}

Renderer::Renderer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->LoadManifest();
  impl_->LoadIcons();
  if (impl_->options.Dev) return;
  for (const auto& [entry, chunk] : impl_->manifest) impl_->viteTags[entry] = impl_->Vite(entry);
  std::vector<PageOptions> pages = impl_->options.Pages;
  if (pages.empty()) pages = CorePages();
  for (const PageOptions& page : pages) {
    if (!ValidPageName(page.Name)) throw std::runtime_error(fmt::format("invalid page name \"{}\"", page.Name));
    if (page.Optional && !impl_->Source("templates/pages/" + page.Name + ".html")) continue;
    impl_->pages[page.Name] = impl_->Build(page);
  }
}

Renderer::~Renderer() = default;

std::string Renderer::Render(std::string_view name, const Data& data) const {
  std::shared_ptr<const Page> page;
  if (impl_->options.Dev) {
    if (ValidPageName(name) && impl_->Source("templates/pages/" + std::string(name) + ".html")) {
      page = impl_->Build(impl_->OptionsOf(name));
    }
  } else if (auto it = impl_->pages.find(name); it != impl_->pages.end()) {
    page = it->second;
  }
  if (!page) throw std::runtime_error(fmt::format("unknown page \"{}\"", name));

  try {
    detail::LayoutTools tools{[this](std::string_view n, int h) { return impl_->Octicon(n, h); },
                              [this](std::string_view e) { return impl_->Vite(e); }};
    const json layout = detail::PageContext(data, page->layout, tools);
    const std::string lang = Scope(data).Lang();
    const mu::data octicon(mu::lambda2([this](const std::string& text, const mu::renderer& render) {
      std::string a = LambdaArgs(text, render);
      std::size_t space = a.rfind(' ');
      int height = 16;
      std::string name = a;
      if (space != std::string::npos) {
        name = a.substr(0, space);
        height = std::atoi(a.c_str() + space + 1);
      }
      return impl_->Octicon(name, height);
    }));
    const mu::data vite(mu::lambda2([this](const std::string& text, const mu::renderer& render) {
      return impl_->Vite(LambdaArgs(text, render));
    }));
    // The same key gives the same text all through one page: each is looked
    // up and escaped once.
    std::unordered_map<std::string, std::string> texts;
    const mu::data t(mu::lambda2([&lang, &texts](const std::string& text, const mu::renderer& render) {
      std::string key = LambdaArgs(text, render);
      auto it = texts.find(key);
      if (it == texts.end()) it = texts.emplace(key, HTMLEscape(i18n::T(lang, key))).first;
      return it->second;
    }));
    PageContext ctx(PageContext::Root{layout, data.Data.get(), octicon, vite, t});

    std::string out;
    out.reserve(page->sizeHint.load(std::memory_order_relaxed));
    Sink sink{out};
    page->tmpl.render(ctx, sink);
    if (!page->tmpl.is_valid()) throw std::runtime_error(page->tmpl.error_message());
    if (out.size() > page->sizeHint.load(std::memory_order_relaxed)) {
      page->sizeHint.store(out.size(), std::memory_order_relaxed);
    }
    // Guest pages are read on phones, where a long menu's parse is felt:
    // they go out as 8-bit text for the browser (see Latin1HTML).
    if (page->layout == detail::Layout::Public) return Latin1HTML(std::move(out));
    return out;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("render {}: {}", name, e.what()));
  }
}

std::string Renderer::Vite(std::string_view entry) const { return impl_->Vite(entry); }

std::string Renderer::Octicon(std::string_view name, int height) const { return impl_->Octicon(name, height); }

}  // namespace corvanel::web::views
