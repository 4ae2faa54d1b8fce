// The markdown renderer of the manual and its guides: whole documents, one
// line's inline content, headings, table cells, and the manual's split into
// help topics.

#include "features/help/markdown.h"
#include "fuzz/fuzz_util.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)web::markdownHTML(text);
  auto [line, rest] = fuzz::FirstLine(text);
  (void)web::markdownInline(line);
  (void)web::markdownHeading(line);
  (void)web::tableCells(line);
  (void)web::helpLink(line);
  web::markdownAnchors anchors;
  for (auto l : fuzz::Lines(text)) (void)anchors.add(l);
  web::helpManual manual = web::splitHelpManual(text);
  for (const auto& topic : manual.topics) (void)web::markdownHTML(topic.source);
  return 0;
}
