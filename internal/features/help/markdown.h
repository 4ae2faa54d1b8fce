#pragma once
// The markdown renderer of the operator manual and its guides: our own small
// subset (headings with anchors, paragraphs, flat lists, tables, fenced code,
// code spans, bold text and links), everything else printed as escaped text.
// No HTML of the source passes through, and links go only to relative
// addresses or http(s) pages; links to the manual's own documents are turned
// into help-page addresses. Also the splitting of the manual into topics.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::web::help {

// A help page: a manual topic (one level-2 section) or a guide.
struct helpTopic {
  std::string Title;
  std::string Slug;                  // the page's address word
  std::vector<std::string> Anchors;  // manual-wide anchors of the headings inside, plus aliases
  std::string source;                // the topic's markdown
};

// Where a manual-wide heading anchor lives after the split.
struct helpAnchor {
  std::string Topic;     // slug of the topic that holds the heading
  std::string Fragment;  // the heading's id on that topic page
};

// Unique heading anchors within one document.
class markdownAnchors {
 public:
  // The anchor of a heading text: white space becomes "-"; letters (lower
  // case), decimal digits, "-" and "_" stay; everything else is dropped. A
  // repeated anchor x becomes x-1, x-2…; an empty result gives "" and is not
  // counted.
  std::string add(std::string_view text);

 private:
  std::map<std::string, int, std::less<>> counts_;
};

// Replaces & ' < > " with &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view s);

// The level (1 to 6) and text of a trimmed heading line: 1 to 6 "#" directly
// followed by a space and some text. Level 0 when the line is no heading.
std::pair<int, std::string> markdownHeading(std::string_view line);

// The cells of a table line; "\|" stands for a "|" inside a cell.
std::vector<std::string> tableCells(std::string_view line);

// The help address of a relative document link ("OPERACAO.md" or
// "guias/OPERACAO.md" → "/admin/ajuda/OPERACAO", "MANUAL.md" or
// "../MANUAL.md" → "/admin/ajuda"); nothing for a path in any other folder,
// another extension or an unknown guide.
std::optional<std::string> helpLink(std::string_view path);

// HTML of one line's inline content.
std::string markdownInline(std::string_view text);

// HTML of a whole markdown document.
std::string markdownHTML(std::string_view text);

// The manual cut into topics (one per level-2 section, the text before the
// first one titled "Visão geral" with the slug "visao-geral"), and the index
// from every manual-wide heading anchor to its topic and in-page fragment.
struct helpManual {
  std::vector<helpTopic> topics;
  std::map<std::string, helpAnchor, std::less<>> anchors;
};
helpManual splitHelpManual(std::string_view manual);

}  // namespace corvanel::web::help
