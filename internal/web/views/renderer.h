#pragma once
// The template renderer: turns a page name and its Data into a complete HTML
// page. Each page is its own template set: a layout ("base" for staff pages,
// "public" for guest pages, TV screens, the kitchen display, printouts and the
// PIN login), the shared partials and the page's own template, which defines
// the block "content" and may replace the blocks "assets" and "footer".
//
// Templates are logic-less mustache; view models compute every text and the
// templates place them, HTML-escaped ({{x}}), or as HTML we built ourselves
// ({{{x}}}). The page's data reaches templates as Data.<key>; numbers arrive
// as text and empty texts as false. Every value under a key ending in URL or
// Url passes SafeURL. Three section lambdas exist: {{#octicon}}gear 16{{/octicon}},
// {{#vite}}src/tv.ts{{/vite}} and {{#t}}footer.privacy{{/t}} (a key in the
// page's language); their arguments may hold tags.
//
// In production every page is parsed once, here, from the files built into
// the program; in development mode the templates are read from disk at each
// render and the scripts come from the front-end development server.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/views/data.h"
#include "web/views/page_options.h"

namespace corvanel::config {
struct Config;
}
namespace corvanel::logging {
class Logger;
}

namespace corvanel::web::views {


class Renderer {
 public:
  struct Options {
    bool Dev = false;
    std::string ViteURL;                         // the front-end development server (Dev)
    std::string DevFolder = "apps/corvanel/web";  // read at each render in development mode
    // Reads a file built into the program ("templates/…", "static/…",
    // "dist/app/.vite/manifest.json"); nothing when absent. Empty: the
    // program's own built-in files.
    std::function<std::optional<std::string>(std::string_view path)> Builtin;
    std::shared_ptr<logging::Logger> Log;  // empty: the default logger
    // Pages to build at start-up; each needs templates/pages/<name>.html
    // unless it is Optional. Empty: the core pages.
    std::vector<PageOptions> Pages;
  };

  // The renderer of the configuration (Dev and ViteURL). Throws on a missing
  // page template, a template that does not parse or breaks the escaping
  // rules, an unreadable or malformed icon file ("parse octicons: …") or a
  // malformed front-end manifest ("parse Vite manifest: …").
  // Builds the core pages and `pages`.
  static std::unique_ptr<Renderer> New(std::shared_ptr<logging::Logger> log, const config::Config& cfg,
                                       const std::vector<PageOptions>& pages = {});
  explicit Renderer(Options options);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // The whole page. Throws std::runtime_error "unknown page \"<name>\"" for a
  // page without a template set, and "render <name>: …" when rendering fails;
  // nothing is produced then. Safe to call from many threads at once.
  std::string Render(std::string_view page, const Data& data) const;

  // Tags of a front-end entry: each stylesheet it needs once, then one module
  // script; in development mode the dev server's client and the entry. When
  // the build manifest lacks the entry, an HTML comment (and one warning per
  // renderer in the log).
  std::string Vite(std::string_view entry) const;

  // An inline SVG icon of the Octicons set at `height`, or empty when the
  // icon or that height is unknown (logged at debug level).
  std::string Octicon(std::string_view name, int height) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanel::web::views
