#pragma once
// How a page template is put together, declared by the module that renders
// the page (web::Registrar::Page) and read by the renderer.

#include <string>
#include <utility>
#include <vector>

namespace corvanel::web::views {

struct PageOptions {
  // The page's file below templates/pages/, without ".html": "admin/idiomas".
  std::string Name;
  // The guest layout (layouts/public.html: guest pages, TV screens, the
  // kitchen display, printouts) instead of the staff one (layouts/base.html).
  // Pages below public/ always have it.
  bool PublicLayout = false;
  // Skipped at start-up when its template file is missing.
  bool Optional = false;
  // Partial templates the page uses besides its own file: {file below
  // templates/, the definition name the page calls}.
  std::vector<std::pair<std::string, std::string>> Partials;
};

}  // namespace corvanel::web::views
