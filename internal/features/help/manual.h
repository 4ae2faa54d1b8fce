#pragma once
// The operator manual and the technical guides built into the program, and
// the two help pages that show them to administrators and managers.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "httpd/http.h"
#include "features/help/markdown.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::help {

// What the help pages use: the answers alone.
struct helpContext {
  Core& core;
};

// The embedded manual ("manual/MANUAL.md") and guide folder ("manual/guias/").
inline constexpr const char* kManualFile = "manual/MANUAL.md";
inline constexpr const char* kGuideFolder = "manual/guias/";

// The help content, made once at start-up and only read afterwards.
struct helpData {
  std::vector<helpTopic> topics;                           // the manual's topics, in order
  std::map<std::string, helpAnchor, std::less<>> anchors;  // manual-wide anchor → topic and fragment
  std::set<std::string, std::less<>> guideSet;             // guide file names without ".md", as written
  std::vector<helpTopic> guides;                           // the fixed guide list (title and slug)
};

// The process-wide help content; the first call builds it from the embedded
// files (a missing manual gives the single topic "Visão geral").
const helpData& helpContent();

// GET /admin/ajuda: the index of topics and guides.
void helpPage(const helpContext& c, httpd::ResponseWriter& w, httpd::Request& r);
// GET /admin/ajuda/{doc}: a topic by its slug or a guide by its file name
// (letter case as written); 404 "404 page not found" otherwise.
void helpDocument(const helpContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Builds the help content and appends the two help routes and the help page
// to the built-in table, ahead of the manager upgrade (manual.cpp).
void registerHelp(Registrar& r);

}  // namespace corvanel::web::help
