#include "web/views/template_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <vector>

namespace corvanel::web::views::detail {
namespace {

enum class TagKind { Variable, Unescaped, Section, Inverted, End, Partial, Comment, Delimiter };

struct Tag {
  TagKind kind;
  std::string name;  // trimmed content without its sigil
  std::size_t begin;
  std::size_t end;  // one past the closing braces
};

std::string Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[noreturn]] void Fail(std::string_view file, std::string_view problem) {
  throw std::runtime_error(fmt::format("template {}: {}", file, problem));
}

// Reads the mustache tag that starts at `at` ("{{").
Tag ReadTag(std::string_view file, std::string_view text, std::size_t at) {
  bool triple = text.compare(at, 3, "{{{") == 0;
  std::size_t open = at + (triple ? 3 : 2);
  std::size_t close = text.find(triple ? "}}}" : "}}", open);
  if (close == std::string_view::npos) Fail(file, fmt::format("unclosed tag at {}", at));
  std::string content = Trim(text.substr(open, close - open));
  Tag tag{TagKind::Variable, content, at, close + (triple ? 3 : 2)};
  if (triple) {
    tag.kind = TagKind::Unescaped;
    return tag;
  }
  if (content.empty()) return tag;
  switch (content[0]) {
    case '#': tag.kind = TagKind::Section; break;
    case '^': tag.kind = TagKind::Inverted; break;
    case '/': tag.kind = TagKind::End; break;
    case '>': tag.kind = TagKind::Partial; break;
    case '&': tag.kind = TagKind::Unescaped; break;
    case '!': tag.kind = TagKind::Comment; break;
    case '=': tag.kind = TagKind::Delimiter; break;
    default: return tag;
  }
  tag.name = Trim(std::string_view(content).substr(1));
  return tag;
}

bool IsValue(const Tag& t) { return t.kind == TagKind::Variable || t.kind == TagKind::Unescaped; }

bool IsURLName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return last.ends_with("URL") || last.ends_with("Url");
}

bool IsURLAttribute(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {
      "href",  "src",     "action", "formaction", "poster",     "cite",   "background", "longdesc",
      "usemap", "codebase", "data",  "xlink:href", "srcset", "ping",    "manifest",   "icon"};
  return names.count(name) > 0;
}

bool SafeURLPrefix(std::string_view literal) {
  std::string l = Lower(literal);
  for (std::string_view p : {"/", "#", "?", "./", "../", "http://", "https://", "mailto:", "tel:"}) {
    if (l.starts_with(p)) return true;
  }
  return false;
}

// Checks every tag of the text between `from` and `to` with the rules that
// hold anywhere.
void CheckTag(std::string_view file, const Tag& t) {
  if (t.kind == TagKind::Delimiter) Fail(file, "changing the tag delimiters is not allowed");
  if (IsValue(t) && IsLambdaName(t.name)) Fail(file, fmt::format("{} must be used as a section", t.name));
}

void CheckAttribute(std::string_view file, std::string_view attr, std::string_view value) {
  std::string name = Lower(attr);
  std::vector<Tag> tags;
  std::string literalPrefix;
  bool sawTag = false;
  for (std::size_t i = 0; i < value.size();) {
    if (value.compare(i, 2, "{{") == 0) {
      Tag t = ReadTag(file, value, i);
      CheckTag(file, t);
      if (t.kind == TagKind::Partial) Fail(file, fmt::format("partial inside attribute {}", name));
      if (t.kind == TagKind::Unescaped) Fail(file, fmt::format("unescaped value inside attribute {}", name));
      tags.push_back(t);
      sawTag = true;
      i = t.end;
      continue;
    }
    if (!sawTag) literalPrefix += value[i];
    ++i;
  }
  bool hasValue = std::any_of(tags.begin(), tags.end(), [](const Tag& t) { return IsValue(t); });
  if (!hasValue) return;
  if (name.rfind("on", 0) == 0) Fail(file, fmt::format("value inside event handler attribute {}", name));
  if (name == "style") Fail(file, "value inside style attribute");
  if (IsURLAttribute(name) && !SafeURLPrefix(literalPrefix)) {
    for (const auto& t : tags) {
      if (IsValue(t) && !IsURLName(t.name)) {
        Fail(file, fmt::format("{} in {} must be named …URL so that it passes the URL filter", t.name, name));
      }
    }
  }
}

// Skips a start or end tag beginning at `at` ('<'), checking its attributes;
// returns the position after '>' and the lower-cased element name.
std::pair<std::size_t, std::string> ReadElement(std::string_view file, std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  bool endTag = false;
  if (i < text.size() && text[i] == '/') {
    endTag = true;
    ++i;
  }
  std::size_t nameStart = i;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == ':')) ++i;
  std::string element = endTag ? "/" : "";
  element += Lower(text.substr(nameStart, i - nameStart));
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == '>') return {i + 1, element};
    if (text.compare(i, 2, "/>") == 0) return {i + 2, element};
    if (text.compare(i, 2, "{{") == 0) {
      Tag t = ReadTag(file, text, i);
      CheckTag(file, t);
      if (t.kind == TagKind::Variable) Fail(file, fmt::format("value {} in attribute-name position of <{}>", t.name, element));
      if (t.kind == TagKind::Partial) Fail(file, fmt::format("partial inside <{}>", element));
      i = t.end;
      continue;
    }
    std::size_t attrStart = i;
    while (i < text.size() && !isSpace(text[i]) && text[i] != '=' && text[i] != '>' && text.compare(i, 2, "/>") != 0 &&
           text.compare(i, 2, "{{") != 0) {
      ++i;
    }
    std::string attr(text.substr(attrStart, i - attrStart));
    std::size_t j = i;
    while (j < text.size() && isSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') continue;
    i = j + 1;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == '"' || text[i] == '\'') {
      char quote = text[i];
      std::size_t start = ++i;
      while (i < text.size() && text[i] != quote) {
        if (text.compare(i, 2, "{{") == 0) {
          i = ReadTag(file, text, i).end;
        } else {
          ++i;
        }
      }
      if (i >= text.size()) Fail(file, fmt::format("unclosed attribute {} in <{}>", attr, element));
      CheckAttribute(file, attr, text.substr(start, i - start));
      ++i;
    } else {
      std::size_t start = i;
      while (i < text.size() && !isSpace(text[i]) && text[i] != '>') ++i;
      if (text.substr(start, i - start).find("{{") != std::string_view::npos) {
        Fail(file, fmt::format("unquoted attribute {} from data in <{}>", attr, element));
      }
    }
  }
  Fail(file, fmt::format("unclosed <{}>", element));
}

std::size_t FindCaseInsensitive(std::string_view text, std::string_view needle, std::size_t from) {
  std::string lower = Lower(text.substr(from));
  std::size_t at = lower.find(needle);
  return at == std::string::npos ? std::string_view::npos : from + at;
}

// Whether `text` holds nothing but white space and mustache comments.
bool Blank(std::string_view file, std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t i = text.find("{{"); i != std::string_view::npos; i = text.find("{{", pos)) {
    if (!Trim(text.substr(pos, i - pos)).empty()) return false;
    Tag t = ReadTag(file, text, i);
    if (t.kind != TagKind::Comment) return false;
    pos = t.end;
  }
  return Trim(text.substr(pos)).empty();
}

}  // namespace

bool IsLambdaName(std::string_view name) { return name == "octicon" || name == "vite" || name == "t"; }

void AddDefinitions(std::map<std::string, std::string>& defs, std::string_view file, std::string_view text,
                    std::string_view whole) {
  std::map<std::string, std::string> found;
  std::string current;
  bool inside = false, any = false;
  std::size_t bodyStart = 0, outside = 0;
  for (std::size_t i = text.find("{{"); i != std::string_view::npos; i = text.find("{{", i)) {
    Tag t = ReadTag(file, text, i);
    i = t.end;
    if (t.kind != TagKind::Comment) continue;
    if (t.name.rfind("define ", 0) == 0) {
      if (inside) Fail(file, fmt::format("define {} inside define {}", t.name.substr(7), current));
      if (!Blank(file, text.substr(outside, t.begin - outside))) Fail(file, "text outside a define");
      current = Trim(std::string_view(t.name).substr(7));
      if (current.empty()) Fail(file, "define without a name");
      inside = any = true;
      bodyStart = t.end;
      if (bodyStart < text.size() && text[bodyStart] == '\n') ++bodyStart;
    } else if (t.name == "end") {
      if (!inside) Fail(file, "end without define");
      found[current] = std::string(text.substr(bodyStart, t.begin - bodyStart));
      inside = false;
      outside = t.end;
    }
  }
  if (inside) Fail(file, fmt::format("define {} without end", current));
  if (!any) {
    defs[std::string(whole)] = std::string(text);
    return;
  }
  if (!Blank(file, text.substr(outside))) Fail(file, "text outside a define");
  for (auto& [name, body] : found) defs[name] = std::move(body);
}

void Lint(std::string_view file, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      Tag t = ReadTag(file, text, i);
      CheckTag(file, t);
      i = t.end;
      continue;
    }
    if (text[i] != '<') {
      ++i;
      continue;
    }
    if (text.compare(i, 4, "<!--") == 0) {
      std::size_t end = text.find("-->", i + 4);
      i = end == std::string_view::npos ? text.size() : end + 3;
      continue;
    }
    if (text.compare(i + 1, 2, "{{") == 0) Fail(file, "element name from data");
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (!std::isalpha(static_cast<unsigned char>(next)) && next != '/') {
      ++i;
      continue;
    }
    auto [after, element] = ReadElement(file, text, i);
    i = after;
    if (element == "script" || element == "style") {
      std::size_t close = FindCaseInsensitive(text, "</" + element, i);
      std::size_t end = close == std::string_view::npos ? text.size() : close;
      if (text.substr(i, end - i).find("{{") != std::string_view::npos) {
        Fail(file, fmt::format("template tag inside <{}>", element));
      }
      i = end;
    }
  }
}

namespace {

void ExpandInto(const std::map<std::string, std::string>& defs, const std::string& name, std::string& out,
                std::vector<std::string>& stack) {
  if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
    throw std::runtime_error(fmt::format("template {} includes itself", name));
  }
  auto it = defs.find(name);
  if (it == defs.end()) {
    throw std::runtime_error(stack.empty() ? fmt::format("no template {}", name)
                                           : fmt::format("template {}: no template {}", stack.back(), name));
  }
  stack.push_back(name);
  std::string_view text = it->second;
  std::size_t pos = 0;
  for (std::size_t i = text.find("{{"); i != std::string_view::npos; i = text.find("{{", i)) {
    Tag t = ReadTag(name, text, i);
    if (t.kind == TagKind::Partial) {
      out.append(text.substr(pos, t.begin - pos));
      ExpandInto(defs, t.name, out, stack);
      pos = t.end;
    }
    i = t.end;
  }
  out.append(text.substr(pos));
  stack.pop_back();
}

}  // namespace

std::string Expand(const std::map<std::string, std::string>& defs, std::string_view root) {
  std::string out;
  std::vector<std::string> stack;
  ExpandInto(defs, std::string(root), out, stack);
  return out;
}

}  // namespace corvanel::web::views::detail
