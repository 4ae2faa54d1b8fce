/*
 * Turns markdown into HTML in one pass over the lines and cuts the manual into topics.
 * markdownHTML keeps the open paragraph, list or code block as its state and hands block text to
 * markdownInline, which escapes it and sends link targets through AcceptedTarget, LinkHref and
 * helpLink. splitHelpManual applies the same fence, trim and heading rules, so that the fragments
 * it stores equal the ids a topic's page gets when rendered. Link lookup reads helpContent(),
 * whose first call runs splitHelpManual; the split must therefore never render a link.
 */
#include "features/help/markdown.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "codec/hex.h"
#include "config/paths.h"
#include "netutil/text.h"
#include "netutil/url.h"
#include "features/help/manual.h"

namespace corvanel::web::help {
namespace {

// The macro checks neither the code point nor the room left: c must be a valid code point, and
// U8_MAX_LENGTH bytes hold the longest one.
void AppendRune(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

// The text split at line feeds, after CR LF became LF.
std::vector<std::string> Lines(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t.push_back(text[i]);
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = t.find('\n', at);
    // The rest after the last line feed is a line too, even when empty: "a\n" gives "a" and "",
    // and empty text gives one empty line.
    if (nl == std::string::npos) {
      lines.push_back(t.substr(at));
      return lines;
    }
    lines.push_back(t.substr(at, nl - at));
    at = nl + 1;
  }
}

bool AsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One column of a table's separator line: blanks, an optional colon, three
// or more hyphens, an optional colon, blanks.
bool SeparatorColumn(std::string_view s, std::size_t& i) {
  while (i < s.size() && AsciiSpace(s[i])) ++i;
  if (i < s.size() && s[i] == ':') ++i;
  std::size_t dashes = 0;
  while (i < s.size() && s[i] == '-') ++i, ++dashes;
  // On success i ends at the first byte that is not part of the column. Two hyphens fail, so
  // "|--|" is no separator.
  if (dashes < 3) return false;
  if (i < s.size() && s[i] == ':') ++i;
  while (i < s.size() && AsciiSpace(s[i])) ++i;
  return true;
}

// A table's separator line such as "|---|:---:|".
bool SeparatorLine(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '|') ++i;
  for (;;) {
    if (!SeparatorColumn(s, i)) return false;
    if (i == s.size()) return true;
    if (s[i] != '|') return false;
    ++i;
    // A closing bar ends the line instead of opening one more column; in "|---|:---:|" the columns
    // end at bytes 4 and 10.
    if (i == s.size()) return true;
  }
}

// "12. text" → the position of "text"; 0 when the line is no numbered item.
std::size_t NumberedItem(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0 || i >= s.size() || s[i] != '.') return 0;
  ++i;
  const std::size_t spaces = i;
  while (i < s.size() && AsciiSpace(s[i])) ++i;
  // At least one blank is required, and 0 can stand for "no" because a real text starts at 3 or
  // later, as in "1. x".
  return i == spaces ? 0 : i;
}

// Percent-encodes what a URL's path (fragment: false) or fragment (true)
// may not hold as written: bytes outside the unreserved and reserved sets,
// which include every byte of a non-ASCII character.
std::string EscapeURLPart(std::string_view s, bool fragment) {
  // Takes unescaped text: "%" is not kept and becomes "%25", so escaping twice would damage the
  // address. "salão" becomes "sal%C3%A3o".
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      case '?':
        keep = fragment;
        break;
      case '!': case '(': case ')': case '*':
        keep = fragment;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      codec::AppendHexByte(out, c, codec::HexCase::Upper);
    }
  }
  return out;
}

// The href of an accepted link target, or nothing when the target is a
// document link that leads to no help page.
std::optional<std::string> LinkHref(std::string_view target, const netutil::URL& u) {
  // External, root-relative and fragment-only targets such as "#topo" stay as written; the caller
  // escapes them for HTML.
  if (!u.Scheme.empty() || u.Path.empty() || u.Path[0] == '/') return std::string(target);
  std::optional<std::string> page = helpLink(u.Path);
  if (!page) return std::nullopt;
  std::string path = *page;
  std::string fragment = u.Fragment;
  // The manual has no single page, so its fragment moves to the page of its topic:
  // "MANUAL.md#no-dia-a-dia-1" becomes "/admin/ajuda/cozinha-kds#no-dia-a-dia". An unknown anchor
  // stays on the index address.
  if (path == "/admin/ajuda" && !fragment.empty()) {
    const auto& anchors = helpContent().anchors;
    if (auto it = anchors.find(fragment); it != anchors.end()) {
      path = "/admin/ajuda/" + it->second.Topic;
      fragment = it->second.Fragment;
    }
  }
  std::string href = EscapeURLPart(path, false);
  if (u.HasQuery()) href += "?" + u.RawQuery;
  if (!fragment.empty()) href += "#" + EscapeURLPart(fragment, true);
  return href;
}

// The parsed target of a link when the renderer may link to it: a relative
// address or an http(s) one, never a scheme-relative one, and no control
// characters or backslashes.
std::optional<netutil::URL> AcceptedTarget(std::string_view target) {
  if (target.starts_with("//")) return std::nullopt;
  for (char c : target) {
    // Browsers read "\" in an http address like "/" and drop line breaks, so such a target could
    // lead elsewhere than the address parsed here.
    if (c == '\0' || c == '\r' || c == '\n' || c == '\\') return std::nullopt;
  }
  try {
    netutil::URL u = netutil::ParseURL(target);
    if (!u.Scheme.empty() && u.Scheme != "http" && u.Scheme != "https") return std::nullopt;
    return u;
  } catch (const std::exception&) {  // a target that does not parse is no link
    return std::nullopt;
  }
}

}  // namespace

std::string htmlEscape(std::string_view s) { return netutil::EscapeHTML(s); }

std::string markdownAnchors::add(std::string_view text) {
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    const char32_t c = netutil::DecodeRune(text.substr(i), size);
    // A malformed byte decodes to U+FFFD with size 1, whereas a U+FFFD written in the text takes
    // three bytes. The size tells them apart, and malformed bytes are dropped.
    const bool valid = !(c == 0xFFFD && size == 1 && static_cast<unsigned char>(text[i]) >= 0x80);
    i += size;
    if (!valid) continue;
    const auto uc = static_cast<UChar32>(c);
    if (u_isUWhiteSpace(uc)) {
      mapped.push_back('-');
    } else if (u_isalpha(uc)) {
      AppendRune(mapped, static_cast<char32_t>(u_tolower(uc)));
    } else if (u_isdigit(uc) || c == '-' || c == '_') {
      AppendRune(mapped, c);
    }
  }
  if (mapped.empty()) return {};
  std::string candidate = mapped;
  // The count of the plain anchor also drives the suffix: after "x-1" and "x", another "x" raises
  // it to 2, finds x-1 taken, raises it to 3 and takes x-2.
  for (;;) {
    auto it = counts_.find(candidate);
    if (it == counts_.end() || it->second == 0) break;
    const int n = ++counts_[mapped];
    candidate = mapped + "-" + std::to_string(n - 1);
  }
  counts_[candidate] = 1;
  return candidate;
}

std::pair<int, std::string> markdownHeading(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  if (n < 1 || n > 6 || n >= line.size() || line[n] != ' ') return {0, {}};
  std::string text(netutil::TrimSpace(line.substr(n)));
  if (text.empty()) return {0, {}};
  return {static_cast<int>(n), std::move(text)};
}

std::vector<std::string> tableCells(std::string_view line) {
  std::string_view s = netutil::TrimSpace(line);
  if (s.starts_with("|")) s.remove_prefix(1);
  // An escaped bar at the end belongs to the last cell. The line is split before inline rendering,
  // so a bar in a code span needs the backslash too.
  if (s.ends_with("|") && !s.ends_with("\\|")) s.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  auto finish = [&] {
    std::string c;
    for (std::size_t i = 0; i < cell.size(); ++i) {
      if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
      c.push_back(cell[i]);
    }
    cells.emplace_back(netutil::TrimSpace(c));
    cell.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '|' && (i == 0 || s[i - 1] != '\\')) {
      finish();
    } else {
      cell.push_back(s[i]);
    }
  }
  finish();
  return cells;
}

std::optional<std::string> helpLink(std::string_view path) {
  // The documents name each other by where they lie in the repository, so
  // that the links also work there: the manual names a guide "guias/X.md", a
  // guide names the manual "../MANUAL.md" and another guide "X.md".
  std::string clean = config::CleanPath(path);
  std::string_view folder;
  // One prefix at most is taken off; a slash still left after it means some other folder, as in
  // "guias/guias/BACKUP.md".
  for (std::string_view prefix : {"guias/", "../"}) {
    if (clean.starts_with(prefix)) {
      folder = prefix;
      clean.erase(0, prefix.size());
      break;
    }
  }
  if (clean.find('/') != std::string::npos) return std::nullopt;
  const std::size_t dot = clean.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view ext = std::string_view(clean).substr(dot);
  if (ext.size() != 3 || (ext[1] != 'm' && ext[1] != 'M') || (ext[2] != 'd' && ext[2] != 'D')) return std::nullopt;
  std::string name;
  const std::string_view base = std::string_view(clean).substr(0, dot);
  for (std::size_t i = 0; i < base.size();) {
    std::size_t size = 0;
    const char32_t c = netutil::DecodeRune(base.substr(i), size);
    if (c == 0xFFFD && size == 1 && static_cast<unsigned char>(base[i]) >= 0x80) {
      name.push_back(base[i]);  // a stray byte stays as it is; it matches no guide
    } else {
      // The name is compared in upper case, so "operacao.MD" finds OPERACAO; a guide file whose
      // name held lower-case letters would never match here.
      AppendRune(name, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    }
    i += size;
  }
  if (name == "MANUAL") return folder != "guias/" ? std::optional<std::string>("/admin/ajuda") : std::nullopt;
  if (folder != "../" && helpContent().guideSet.count(name)) return "/admin/ajuda/" + name;
  return std::nullopt;
}

std::string markdownInline(std::string_view text) {
  std::string out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '`') {
      const std::size_t end = text.find('`', i + 1);
      if (end != std::string_view::npos) {
        out += "<code>" + htmlEscape(text.substr(i + 1, end - i - 1)) + "</code>";
        i = end + 1;
        continue;
      }
    } else if (c == '*' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t end = text.find("**", i + 2);
      if (end != std::string_view::npos) {
        out += "<strong>" + htmlEscape(text.substr(i + 2, end - i - 2)) + "</strong>";
        i = end + 2;
        continue;
      }
    } else if (c == '[') {
      const std::size_t mid = text.find("](", i + 1);
      const std::size_t close = mid == std::string_view::npos ? mid : text.find(')', mid + 2);
      if (close != std::string_view::npos) {
        const std::string_view label = text.substr(i + 1, mid - i - 1);
        const std::string_view target = text.substr(mid + 2, close - mid - 2);
        if (auto u = AcceptedTarget(target)) {
          if (auto href = LinkHref(target, *u)) {
            out += "<a href=\"" + htmlEscape(*href) + "\">" + htmlEscape(label) + "</a>";
          } else {
            // With no page to lead to, the label stays and the link goes. A target that
            // AcceptedTarget refuses falls through instead and prints its brackets as text.
            out += htmlEscape(label);
          }
          i = close + 1;
          continue;
        }
      }
    }
    // Starting one past i takes in a marker that led nowhere, so the loop moves on even for an
    // unclosed "**" or "[".
    std::size_t j = i + 1;
    while (j < n && text[j] != '*' && text[j] != '[' && text[j] != '`') ++j;
    out += htmlEscape(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string markdownHTML(std::string_view text) {
  const std::vector<std::string> lines = Lines(text);
  std::string out;
  markdownAnchors anchors;
  // Holds views into lines, which therefore must not change while a paragraph is gathered. A
  // paragraph and a list are never open together: an item flushes the one, a text line closes the
  // other.
  std::vector<std::string_view> paragraph;
  std::string_view list;  // "", "ul" or "ol"
  bool code = false;

  auto flush = [&] {
    if (paragraph.empty()) return;
    std::string joined;
    for (std::size_t k = 0; k < paragraph.size(); ++k) {
      if (k) joined.push_back(' ');
      joined += paragraph[k];
    }
    out += "<p>" + markdownInline(joined) + "</p>\n";
    paragraph.clear();
  };
  auto closeList = [&] {
    if (list.empty()) return;
    out += "</" + std::string(list) + ">\n";
    list = {};
  };

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    // Tests the untrimmed line, so an indented fence does not count as one; the rest of the line,
    // such as "go", is dropped.
    if (raw.starts_with("```")) {
      flush();
      closeList();
      out += code ? "</code></pre>\n" : "<pre><code>";
      code = !code;
      continue;
    }
    if (code) {
      out += htmlEscape(raw) + "\n";
      continue;
    }
    const std::string_view line = netutil::TrimSpace(raw);
    if (line.empty()) {
      flush();
      closeList();
      continue;
    }
    if (line.starts_with("|") && i + 1 < lines.size() && SeparatorLine(netutil::TrimSpace(lines[i + 1]))) {
      flush();
      closeList();
      out += "<div class=\"help-table\" style=\"overflow-x:auto\"><table class=\"ui celled compact table\"><thead><tr>";
      for (const std::string& cell : tableCells(line)) out += "<th scope=\"col\">" + markdownInline(cell) + "</th>";
      out += "</tr></thead>\n<tbody>\n";
      i += 2;  // past the header and the separator
      for (; i < lines.size() && netutil::TrimSpace(lines[i]).starts_with("|"); ++i) {
        out += "<tr>";
        for (const std::string& cell : tableCells(lines[i])) out += "<td>" + markdownInline(cell) + "</td>";
        out += "</tr>\n";
      }
      out += "</tbody></table></div>\n";
      --i;  // the line that ended the table is read again as usual
      continue;
    }
    if (auto [level, heading] = markdownHeading(line); level > 0) {
      flush();
      closeList();
      const std::string tag = "h" + std::to_string(level);
      // Made from the heading's source text: "Use `x<y` **já**" gives "use-xy-já". splitHelpManual
      // does the same, and the two must agree.
      const std::string id = anchors.add(heading);
      out += "<" + tag;
      if (!id.empty()) out += " id=\"" + htmlEscape(id) + "\"";
      out += ">" + markdownInline(heading) + "</" + tag + ">\n";
      continue;
    }
    std::string_view item;
    std::string_view kind;
    if (line.starts_with("- ") || line.starts_with("* ")) {
      kind = "ul";
      item = line.substr(2);
    } else if (const std::size_t at = NumberedItem(line); at > 0) {
      kind = "ol";
      item = line.substr(at);
    }
    if (!kind.empty()) {
      flush();
      if (list != kind) {
        closeList();
        out += "<" + std::string(kind) + ">\n";
        list = kind;
      }
      out += "<li>" + markdownInline(item) + "</li>\n";
      continue;
    }
    closeList();
    paragraph.push_back(line);
  }
  flush();
  closeList();
  if (code) out += "</code></pre>\n";
  return out;
}

helpManual splitHelpManual(std::string_view manual) {
  helpManual m;
  m.topics.push_back(helpTopic{"Visão geral", "visao-geral", {}, {}});
  std::vector<std::string> lines = Lines(manual);
  // global numbers anchors across the whole manual, the way documents link to them; local starts
  // anew with each topic, the way markdownHTML numbers a topic's page.
  markdownAnchors global;
  markdownAnchors local;
  std::size_t start = 0;
  bool code = false;

  auto source = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t k = from; k < to; ++k) {
      if (k > from) s.push_back('\n');
      s += lines[k];
    }
    return s;
  };

  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("```")) {
      code = !code;
      continue;
    }
    if (code) continue;
    auto [level, title] = markdownHeading(netutil::TrimSpace(lines[i]));
    if (level == 0) continue;
    const std::string anchor = global.add(title);
    if (level == 2 && !anchor.empty()) {
      // The old topic must get its text before push_back makes the new one the last.
      m.topics.back().source = source(start, i);
      m.topics.push_back(helpTopic{title, anchor, {}, {}});
      lines[i] = "# " + title;
      // Reset before local.add below, so that the topic's own title gets the plain id without a
      // suffix.
      local = markdownAnchors();
      start = i;
    } else if (m.topics.size() > 1 && level > 2) {
      // Deeper headings move up one level to follow the title, which is now level 1: "###" becomes
      // "##". The opening topic keeps its levels.
      lines[i] = std::string(static_cast<std::size_t>(level - 1), '#') + " " + title;
    }
    if (anchor.empty()) continue;
    helpTopic& topic = m.topics.back();
    const std::string fragment = local.add(title);
    topic.Anchors.push_back(anchor);
    m.anchors[anchor] = helpAnchor{topic.Slug, fragment};
    if (anchor == "backup-preparar-antes-de-precisar") {
      // The short alias hangs on the anchor of one particular heading; rewording that heading in
      // the manual would end the alias and break the links that use it.
      topic.Anchors.push_back("backup");
      m.anchors["backup"] = helpAnchor{topic.Slug, fragment};
    }
  }
  // No later heading triggers the save for the last topic, so it is stored here; an empty manual
  // stores an empty text.
  m.topics.back().source = source(start, lines.size());
  return m;
}

}  // namespace corvanel::web::help
