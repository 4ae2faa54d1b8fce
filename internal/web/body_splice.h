#pragma once
// A text that a route wrapper puts in place of a mark of the page it wraps,
// offered to the handler on the request (Request::Value<bodySplice>).
//
// A wrapper that edits a page's body would otherwise have to hold the whole
// body, or read every byte of it as it passes. A handler that writes bytes
// it keeps (and knows where the mark stands in them) takes the text instead
// and writes it in place itself, also into a body compressed in advance; the
// wrapper then passes the body on untouched.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/settings.h"

namespace corvanel::web {

struct bodySplice {
  std::string_view mark;              // the bytes the text replaces (their first occurrence)
  std::function<std::string()> text;  // the text, for an answer with status 200
  // The same text from records the handler has read already: the page's
  // establishment and its settings (for a table's page, of a table found
  // active). The wrapper then reads nothing of its own.
  std::function<std::string(std::int64_t establishmentID, const store::Settings& settings)> textOf;
  bool taken = false;  // the handler wrote the text in place of the mark

  // The text, marking it taken.
  std::string Take() {
    taken = true;
    return text ? text() : std::string();
  }
  // The text from the handler's records, marking it taken.
  std::string TakeOf(std::int64_t establishmentID, const store::Settings& settings) {
    if (!textOf) return Take();
    taken = true;
    return textOf(establishmentID, settings);
  }
};

}  // namespace corvanel::web
