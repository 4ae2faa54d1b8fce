// The markdown renderer of the manual and its guides: whole documents, one
// line's inline content, headings, table cells, and the manual's split into
// help topics.

#include "features/help/markdown.h"
#include "fuzz/fuzz_util.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)web::help::markdownHTML(text);
  auto [line, rest] = fuzz::FirstLine(text);
  (void)web::help::markdownInline(line);
  (void)web::help::markdownHeading(line);
  (void)web::help::tableCells(line);
  (void)web::help::helpLink(line);
  web::help::markdownAnchors anchors;
  for (auto l : fuzz::Lines(text)) (void)anchors.add(l);
  web::help::helpManual manual = web::help::splitHelpManual(text);
  for (const auto& topic : manual.topics) (void)web::help::markdownHTML(topic.source);
  return 0;
}
