/*
 * Walks the page text once from left to right and gathers what is wrong as strings. Each tag is
 * cut out up to its end, split into a name and attributes, and matched against a stack of the
 * elements still open. Fields without an enclosing label are set aside by id and judged after the
 * walk, since their label may come later in the page. A comment, tag, script or style that never
 * ends stops the walk, and that one problem is returned alone.
 */
#pragma once
// A small HTML check for page tests: tags closed in order, one <h1>, every
// field labelled, no inline script or event-handler attributes.

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvanel::web::testing {

// Problems of a page: tags not closed or closed out of order, not exactly
// one <h1>, an input, select or textarea without a label, inline script or
// event-handler attributes. Empty when the page is sound.
inline std::vector<std::string> HTMLProblems(const std::string& html) {
  static const std::set<std::string> kVoid = {"area", "base", "br",   "col",   "embed", "hr",  "img",
                                              "input", "link", "meta", "source", "track", "wbr"};
  std::vector<std::string> problems;
  std::vector<std::string> stack;
  std::set<std::string> labelled;  // ids named by a label's "for"
  std::vector<std::string> needLabel;  // ids of fields not inside a label ("" for none)
  int h1 = 0;
  std::size_t at = 0;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  while ((at = html.find('<', at)) != std::string::npos) {
    if (html.compare(at, 4, "<!--") == 0) {
      at = html.find("-->", at);
      if (at == std::string::npos) return {"unclosed comment"};
      continue;
    }
    if (html.compare(at, 2, "<!") == 0) {
      at = html.find('>', at);
      continue;
    }
    // A '>' inside a quoted value does not end the tag: in title="a>b" the scan passes it because
    // quote is still set.
    std::size_t end = at + 1;
    char quote = 0;
    for (; end < html.size(); ++end) {
      char c = html[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end >= html.size()) return {"unterminated tag"};
    std::string tag = html.substr(at + 1, end - at - 1);
    at = end + 1;
    const bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.erase(0, 1);
    const bool selfClosing = !tag.empty() && tag.back() == '/';
    if (selfClosing) tag.pop_back();
    std::size_t nameEnd = tag.find_first_of(" \t\n\r");
    const std::string name = lower(tag.substr(0, nameEnd));
    std::map<std::string, std::string> attrs;
    // A tag without attributes has nameEnd at npos, so the loop is skipped.
    for (std::size_t i = nameEnd; i != std::string::npos && i < tag.size();) {
      i = tag.find_first_not_of(" \t\n\r", i);
      if (i == std::string::npos) break;
      std::size_t eq = tag.find_first_of("= \t\n\r", i);
      std::string key = lower(tag.substr(i, eq - i));
      std::string value;
      if (eq != std::string::npos && tag[eq] == '=') {
        char q = tag[eq + 1];
        // A quoted value runs from eq + 2 to the matching quote, and i then resumes one past that
        // quote; an unquoted one starts at eq + 1 and ends at white space or the tag's end.
        std::size_t vend = (q == '"' || q == '\'') ? tag.find(q, eq + 2) : tag.find_first_of(" \t\n\r", eq + 1);
        value = (q == '"' || q == '\'') ? tag.substr(eq + 2, vend - eq - 2) : tag.substr(eq + 1, vend - eq - 1);
        i = vend == std::string::npos ? vend : vend + ((q == '"' || q == '\'') ? 1 : 0);
      } else {
        i = eq;
      }
      if (key.rfind("on", 0) == 0) problems.push_back("event handler attribute " + key + " on <" + name + ">");
      attrs[key] = value;
    }
    if (closing) {
      // A mismatch leaves the stack as it was: with b and then i open, a closing b is reported and
      // i stays on top.
      if (stack.empty() || stack.back() != name) {
        problems.push_back("</" + name + "> closes <" + (stack.empty() ? "nothing" : stack.back()) + ">");
        continue;
      }
      stack.pop_back();
      continue;
    }
    if (name == "h1") ++h1;
    if (name == "label" && attrs.count("for")) labelled.insert(attrs["for"]);
    // A missing type reads as "", so a bare input counts as a field.
    const bool field = (name == "input" && attrs["type"] != "hidden") || name == "select" || name == "textarea";
    if (field && std::find(stack.begin(), stack.end(), "label") == stack.end()) needLabel.push_back(attrs["id"]);
    if (name == "script" || name == "style") {
      if (name == "script" && !attrs.count("src") && attrs["type"] != "application/json") {
        problems.push_back("inline script");
      }
      // Script and style text is not markup, so the walk jumps past the closing tag and pushes
      // nothing; a '<' in the code would otherwise be read as a tag.
      std::size_t close = html.find("</" + name, at);
      if (close == std::string::npos) return {"unclosed <" + name + ">"};
      at = html.find('>', close) + 1;
      continue;
    }
    if (kVoid.count(name) || selfClosing) continue;
    stack.push_back(name);
  }
  if (!stack.empty()) problems.push_back("unclosed <" + stack.back() + ">");
  if (h1 != 1) problems.push_back(std::to_string(h1) + " <h1> elements");
  // A field with no id cannot be named by a label's "for", so it is reported with an empty id.
  for (const auto& id : needLabel) {
    if (id.empty() || !labelled.count(id)) problems.push_back("field without label: " + id);
  }
  return problems;
}

}  // namespace corvanel::web::testing
