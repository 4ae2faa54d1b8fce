#pragma once
// A text that a route wrapper puts in place of a mark of the page it wraps,
// offered to the handler on the request (Request::Value<bodySplice>).
//
// A wrapper that edits a page's body would otherwise have to hold the whole
// body, or read every byte of it as it passes. A handler that writes bytes
// it keeps (and knows where the mark stands in them) takes the text instead
// and writes it in place itself, also into a body compressed in advance; the
// wrapper then passes the body on untouched.

#include <functional>
#include <string>
#include <string_view>

namespace corvanel::web {

struct bodySplice {
  std::string_view mark;              // the bytes the text replaces (their first occurrence)
  std::function<std::string()> text;  // the text, for an answer with status 200
  bool taken = false;                 // the handler wrote the text in place of the mark

  // The text, marking it taken.
  std::string Take() {
    taken = true;
    return text ? text() : std::string();
  }
};

}  // namespace corvanel::web
