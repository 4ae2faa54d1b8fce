#include "web/views/renderer.h"

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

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
const std::vector<std::string>& CorePages() {
  static const std::vector<std::string> pages = {"error", "public/error"};
  return pages;
}

bool OptionalPage(std::string_view name) {
  return name == "admin/settings" || name == "login_pin" || name == "kitchen/kds" || name == "admin/estacoes";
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
  explicit Page(detail::Layout l, const std::string& text) : layout(l), tmpl(text) {}
};

bool IsURLKey(std::string_view key) {
  return key.ends_with("URL") || key.ends_with("Url");
}

// JSON view model → mustache data: numbers become text (mustache has no
// number type), empty texts and null become false, texts under …URL/…Url
// keys pass SafeURL.
mu::data Bridge(const json& j, bool urlKey) {
  switch (j.type()) {
    case json::value_t::object: {
      mu::data obj(mu::data::type::object);
      for (const auto& [k, v] : j.items()) obj[k] = Bridge(v, IsURLKey(k));
      return obj;
    }
    case json::value_t::array: {
      mu::data list(mu::data::type::list);
      for (const auto& v : j) {
        // push_back copies; fill the pushed placeholder in place instead.
        list.push_back(mu::data(false));
        const_cast<mu::data&>(list.list_value().back()) = Bridge(v, false);
      }
      return list;
    }
    case json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      if (urlKey) {
        std::string safe = SafeURL(s);
        return safe.empty() ? mu::data(false) : mu::data(safe);
      }
      return s.empty() ? mu::data(false) : mu::data(s);
    }
    case json::value_t::boolean: return mu::data(j.get<bool>());
    case json::value_t::number_integer: return mu::data(std::to_string(j.get<std::int64_t>()));
    case json::value_t::number_unsigned: return mu::data(std::to_string(j.get<std::uint64_t>()));
    case json::value_t::number_float: return mu::data(fmt::format("{}", j.get<double>()));
    default: return mu::data(false);
  }
}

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

std::string TrimArgs(std::string s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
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

  std::shared_ptr<const Page> Build(const std::string& name) const {
    detail::Layout layout = detail::LayoutOf(name);
    std::map<std::string, std::string> defs;
    AddFile(defs, layout == detail::Layout::Public ? "layouts/public.html" : "layouts/base.html", "base");
    if (name == "admin/menu" || name == "admin/menu_item") AddFile(defs, "partials/menu_item.html", "item_form");
    AddFile(defs, "partials/crud_page.html", "crud_page");
    AddFile(defs, "pages/" + name + ".html", "content");
    auto page = std::make_shared<Page>(layout, detail::Expand(defs, "base"));
    if (!page->tmpl.is_valid()) throw std::runtime_error(fmt::format("parse {}: {}", name, page->tmpl.error_message()));
    return page;
  }

  std::string Vite(std::string_view entry) const {
    if (options.Dev) {
      std::string base = options.ViteURL;
      while (!base.empty() && base.back() == '/') base.pop_back();
      base += "/app/";
      return "<script type=\"module\" src=\"" + HTMLEscape(base + "@vite/client") + "\"></script>" +
             "<script type=\"module\" src=\"" + HTMLEscape(base + std::string(entry)) + "\"></script>";
    }
    if (auto tags = viteTags.find(entry); tags != viteTags.end()) return tags->second;
    auto it = manifest.find(entry);
    if (it == manifest.end()) {
      std::call_once(manifestWarning, [&] {
        Log(logging::Level::Warn, "Manifesto Vite ausente; execute o build do frontend quando disponível", {});
      });
      return "<!-- Assets Vite ainda não disponíveis. -->";
    }
    std::string links;
    std::set<std::string, std::less<>> visited, emitted;
    std::function<void(std::string_view)> visit = [&](std::string_view key) {
      if (!visited.emplace(key).second) return;
      auto c = manifest.find(key);
      if (c == manifest.end()) return;
      for (const auto& css : c->second.css) {
        if (emitted.insert(css).second) links += "<link rel=\"stylesheet\" href=\"" + AssetURL(css) + "\">";
      }
      for (const auto& imp : c->second.imports) visit(imp);
    };
    visit(entry);
    return links + "<script type=\"module\" src=\"" + AssetURL(it->second.file) + "\"></script>";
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
                                        const std::vector<std::string>& pages) {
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
  std::vector<std::string> names = impl_->options.Pages;
  if (names.empty()) names = CorePages();
  for (const auto& name : names) {
    if (!ValidPageName(name)) throw std::runtime_error(fmt::format("invalid page name \"{}\"", name));
    if (OptionalPage(name) && !impl_->Source("templates/pages/" + name + ".html")) continue;
    impl_->pages[name] = impl_->Build(name);
  }
}

Renderer::~Renderer() = default;

std::string Renderer::Render(std::string_view name, const Data& data) const {
  std::shared_ptr<const Page> page;
  if (impl_->options.Dev) {
    if (ValidPageName(name) && impl_->Source("templates/pages/" + std::string(name) + ".html")) {
      page = impl_->Build(std::string(name));
    }
  } else if (auto it = impl_->pages.find(name); it != impl_->pages.end()) {
    page = it->second;
  }
  if (!page) throw std::runtime_error(fmt::format("unknown page \"{}\"", name));

  try {
    detail::LayoutTools tools{[this](std::string_view n, int h) { return impl_->Octicon(n, h); },
                              [this](std::string_view e) { return impl_->Vite(e); }};
    mu::data root = Bridge(detail::PageContext(data, page->layout, tools), false);
    root["Data"] = data.Data ? Bridge(*data.Data, false) : mu::data(false);
    std::string lang = Scope(data).Lang();
    auto args = [](const std::string& text, const mu::renderer& render) { return TrimArgs(render(text)); };
    root["octicon"] = mu::data(mu::lambda2([this, args](const std::string& text, const mu::renderer& render) {
      std::string a = args(text, render);
      std::size_t space = a.rfind(' ');
      int height = 16;
      std::string name = a;
      if (space != std::string::npos) {
        name = a.substr(0, space);
        height = std::atoi(a.c_str() + space + 1);
      }
      return impl_->Octicon(name, height);
    }));
    root["vite"] = mu::data(mu::lambda2(
        [this, args](const std::string& text, const mu::renderer& render) { return impl_->Vite(args(text, render)); }));
    root["t"] = mu::data(mu::lambda2([lang, args](const std::string& text, const mu::renderer& render) {
      return HTMLEscape(i18n::T(lang, args(text, render)));
    }));

    std::string out;
    out.reserve(page->sizeHint.load(std::memory_order_relaxed));
    page->tmpl.render(root, [&out](const std::string& s) { out += s; });
    if (!page->tmpl.is_valid()) throw std::runtime_error(page->tmpl.error_message());
    if (out.size() > page->sizeHint.load(std::memory_order_relaxed)) {
      page->sizeHint.store(out.size(), std::memory_order_relaxed);
    }
    return out;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("render {}: {}", name, e.what()));
  }
}

std::string Renderer::Vite(std::string_view entry) const { return impl_->Vite(entry); }

std::string Renderer::Octicon(std::string_view name, int height) const { return impl_->Octicon(name, height); }

}  // namespace corvanel::web::views
