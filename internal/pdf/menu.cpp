#include "pdf/menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "pdf/encoding.h"

namespace corvanel::pdf {
namespace {

constexpr double kPageWidth = 595;
constexpr double kPageHeight = 842;

// The measures of a style, in points.
struct menuStyleSpec {
  const char* title;    // document title text
  double margin;        // left and right margin
  double top;           // top margin
  double bottom;        // lowest y that placed text may reach
  double footerY;       // baseline of the footer
  double nameSize;      // establishment name
  double titleSize;     // document title
  double categorySize;  // category heading
  double itemSize;      // item name and price
  double detailSize;    // descriptions, options, notes
  double footerSize;    // page label and footer text
  double detailGray;    // grey level of secondary text (0 black, 1 white)
  bool stacked;         // price on its own line under the name
  bool leaders;         // dot leaders, one line per option
  bool details;         // show description, tags and notes
};

menuStyleSpec menuStyleFor(int style) {
  switch (style) {
    case PrintedMenuLargePrint:
      return {"Cardápio", 48, 54, 78, 36, 30, 20, 24, 20, 18, 18, 0, true, false, true};
    case PrintedMenuPriceTable:
      return {"Tabela de preços", 54, 56, 60, 32, 24, 15, 15, 12.5, 12.5, 9, 0.25, false, true, false};
    default:
      return {"Cardápio", 48, 54, 58, 32, 22, 12, 14, 11, 9.5, 8, 0.3, false, false, true};
  }
}

// One drawing operation of a block, with offsets from the block's top.
struct menuOp {
  double x = 0;
  double dy = 0;      // baseline offset
  double bottom = 0;  // offset of the bottom of the operation's line box
  bool bold = false;
  double size = 0;
  double gray = 0;
  std::string text;   // WinAnsi
  bool rule = false;  // a horizontal line from x to x2 instead of text
  double x2 = 0;
};

struct menuBlock {
  std::vector<menuOp> ops;
  double h = 0;  // where the next content starts

  // The wrapped lines of `text`, one operation each.
  void paragraph(std::string_view text, bool bold, double x, double width, double size, double gray) {
    for (std::string& line : menuWrap(text, bold, size, width)) {
      Line(std::move(line), bold, x, size, gray);
    }
  }

  // One line at the current height; h grows by the line height.
  void Line(std::string text, bool bold, double x, double size, double gray) {
    ops.push_back(LineOp(std::move(text), bold, x, size, gray));
    h += 1.3 * size;
  }

  menuOp LineOp(std::string text, bool bold, double x, double size, double gray) const {
    menuOp op;
    op.x = x;
    op.dy = h + size;
    op.bottom = h + 1.3 * size;
    op.bold = bold;
    op.size = size;
    op.gray = gray;
    op.text = std::move(text);
    return op;
  }

  void Rule(double x, double x2, double gray) {
    menuOp op;
    op.x = x;
    op.x2 = x2;
    op.dy = op.bottom = h;
    op.gray = gray;
    op.rule = true;
    ops.push_back(std::move(op));
  }
};

// A text operation of a page: grey level, font, size, position, literal.
void menuText(std::string& out, std::string_view winAnsi, bool bold, double size, double x, double y, double gray) {
  fmt::format_to(std::back_inserter(out), "{:.2f} g BT /{} {} Tf 1 0 0 1 {:.2f} {:.2f} Tm {} Tj ET\n", gray,
                 bold ? "F2" : "F1", menuNumber(size), x, y, menuLiteral(winAnsi));
}

// The pages being filled.
struct menuLayout {
  menuStyleSpec spec;
  std::vector<std::string> pages;
  double y = 0;       // top of the free space on the current page
  bool fresh = true;  // nothing placed on the current page yet

  void NewPage() {
    pages.emplace_back();
    y = kPageHeight - spec.top;
    fresh = true;
  }

  void draw(const menuOp& op, double dy, double top) {
    std::string& out = pages.back();
    if (op.rule) {
      fmt::format_to(std::back_inserter(out), "{:.2f} G 0.6 w {:.2f} {:.2f} m {:.2f} {:.2f} l S\n", op.gray, op.x,
                     top - dy, op.x2, top - dy);
    } else {
      menuText(out, op.text, op.bold, op.size, op.x, top - dy, op.gray);
    }
  }

  // Draws a block at the current position: whole when it fits, else line by
  // line, each operation that would cross the bottom limit starting a new
  // page (unless the page is still fresh: an operation that does not fit
  // even there is drawn below the limit, so that a block taller than a page
  // cannot start pages endlessly).
  void place(const menuBlock& b) {
    if (y - b.h >= spec.bottom) {
      for (const menuOp& op : b.ops) draw(op, op.dy, y);
      y -= b.h;
      fresh = false;
      return;
    }
    double s = 0;
    for (const menuOp& op : b.ops) {
      if (spec.bottom > y - (op.bottom - s) && !fresh) {
        NewPage();
        s = op.dy - op.size;
      }
      draw(op, op.dy - s, y);
      fresh = false;
    }
    y -= b.h - s;
  }

  // Starts a new page before a block of height h that would not fit here,
  // except for a block taller than a page when at least a quarter of a page
  // is left: that one starts here and is split. True when a page was started.
  bool menuKeepTogether(double h) {
    if (fresh || y - h >= spec.bottom) return false;
    const double usable = kPageHeight - spec.top - spec.bottom;
    if (h > usable && y - spec.bottom >= 0.25 * usable) return false;
    NewPage();
    return true;
  }
};

class menuWriter {
 public:
  explicit menuWriter(int style) : s_(menuStyleFor(style)), w_(kPageWidth - 2 * s_.margin) { layout_.spec = s_; }

  menuLayout& Layout() { return layout_; }
  const menuStyleSpec& Spec() const { return s_; }
  double W() const { return w_; }

  menuBlock headerBlock(std::string_view name, std::string_view issue) const {
    menuBlock b;
    b.paragraph(name, true, s_.margin, w_, s_.nameSize, 0);
    b.h += 0.15 * s_.nameSize;
    b.Line(MenuEncode(s_.title), true, s_.margin, s_.titleSize, 0);
    b.paragraph(MenuEncode(std::string(issue) + " Preços em reais (R$)."), false, s_.margin, w_, s_.detailSize,
                s_.detailGray);
    b.h += 0.6 * s_.detailSize;
    b.Rule(s_.margin, kPageWidth - s_.margin, 0);
    b.h += 0.9 * s_.detailSize;
    return b;
  }

  menuBlock categoryBlock(std::string name, bool continued) const {
    menuBlock b;
    b.h = 0.7 * s_.categorySize;
    if (continued) name.append("\x20").append(MenuEncode("(continuação)"));
    b.paragraph(name, true, s_.margin, w_, s_.categorySize, 0);
    b.h += 0.15 * s_.categorySize;
    b.Rule(s_.margin, kPageWidth - s_.margin, 0.55);
    b.h += 0.45 * s_.categorySize;
    return b;
  }

  menuBlock itemBlock(const MenuItem& item) const {
    menuBlock b;
    std::string name = MenuEncode(item.Name);
    if (name.empty()) name = MenuEncode("(sem nome)");
    const std::string price = MenuEncode(item.Price);
    if (s_.stacked) {
      b.paragraph(name, true, s_.margin, w_, s_.itemSize, 0);
      b.paragraph(price, true, s_.margin, w_, s_.itemSize, 0);
    } else {
      priceLine(b, name, price, true, s_.margin, s_.itemSize);
    }
    if (s_.details) Detail(b, MenuEncode(item.Description));
    optionLines(b, item.Options);
    for (const std::string& note : item.PriceNotes) Detail(b, MenuEncode(note));
    if (s_.details) {
      Detail(b, menuJoin(item.Tags, menuSeparator));
      for (const std::string& note : item.Notes) Detail(b, MenuEncode(note));
    }
    b.h += 0.75 * s_.itemSize;
    return b;
  }

  // A paragraph of secondary text over the whole width.
  void Detail(menuBlock& b, std::string_view text) const {
    b.paragraph(text, false, s_.margin, w_, s_.detailSize, s_.detailGray);
  }

 private:
  // A name with its price on the same line (right-aligned; with leaders on the
  // name's last line after a row of dots, else on its first line), or, when
  // the price would leave the name less than 40 % of the line, the name on
  // full-width lines and the price right-aligned below.
  void priceLine(menuBlock& b, std::string_view name, std::string_view price, bool bold, double x, double size) const {
    const double r = kPageWidth - s_.margin;
    const double a = r - x;
    if (price.empty()) {
      b.paragraph(name, bold, x, a, size, 0);
      return;
    }
    const double p = textWidth(price, bold) * size / 1000;
    const double n = a - p - 1.2 * size;
    if (0.4 * a > n) {
      b.paragraph(name, bold, x, a, size, 0);
      for (std::string& line : menuWrap(price, bold, size, a)) {
        const double lx = r - textWidth(line, bold) * size / 1000;
        b.Line(std::move(line), bold, lx, size, 0);
      }
      return;
    }
    std::vector<std::string> lines = menuWrap(name, bold, size, n);
    const std::size_t priceAt = s_.leaders && !lines.empty() ? lines.size() - 1 : 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i == priceAt) {
        if (s_.leaders) {
          const double l = textWidth(lines[i], bold) * size / 1000;
          const double g = 0.4 * size;
          std::string dots = menuLeaders(r - p - g - (x + l + g), size);
          if (!dots.empty()) {
            const double dx = r - p - g - textWidth(dots, false) * size / 1000;
            b.ops.push_back(b.LineOp(std::move(dots), false, dx, size, 0.45));
          }
        }
        b.ops.push_back(b.LineOp(std::string(price), bold, r - p, size, 0));
      }
      b.Line(std::move(lines[i]), bold, x, size, 0);
    }
  }

  void optionLines(menuBlock& b, const std::vector<MenuOption>& options) const {
    if (s_.leaders) {
      for (const MenuOption& o : options) {
        std::string label = MenuEncode(o.Name);
        const std::string group = MenuEncode(o.Group);
        if (!label.empty() && !group.empty()) label = group + ": " + label;
        if (label.empty()) continue;
        priceLine(b, label, MenuEncode(o.Price), false, s_.margin + 1.2 * s_.itemSize, s_.detailSize);
      }
      return;
    }
    // One paragraph per group, in the order of each group's first option.
    std::vector<std::pair<std::string_view, std::string>> groups;
    for (const MenuOption& o : options) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == o.Group; });
      if (it == groups.end()) {
        groups.emplace_back(o.Group, std::string());
        it = groups.end() - 1;
      }
      std::string entry = MenuEncode(o.Name);
      if (entry.empty()) continue;
      if (const std::string price = MenuEncode(o.Price); !price.empty()) entry.append("\x20").append(price);
      std::string& text = it->second;
      if (text.empty()) {
        if (const std::string group = MenuEncode(o.Group); !group.empty()) text = group + ": ";
        text += entry;
      } else {
        text.append("; ").append(entry);
      }
    }
    for (const auto& g : groups) Detail(b, g.second);
  }

  menuStyleSpec s_;
  double w_;  // the text width between the margins
  menuLayout layout_;
};

// The file: catalog, page tree, fonts, the Info dictionary and the pages,
// built in memory with its cross-reference table.
std::string menuWritePDF(const std::vector<std::string>& pages, std::string_view title,
                         const std::optional<timezone::LocalTime>& issuedAt) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  const auto object = [&](std::string_view body) {
    offsets.push_back(out.size());
    fmt::format_to(std::back_inserter(out), "{} 0 obj\n{}\nendobj\n", offsets.size(), body);
  };
  object("<< /Type /Catalog /Pages 2 0 R /Lang (pt-BR) /ViewerPreferences << /DisplayDocTitle true >> >>");
  std::string kids;
  for (std::size_t k = 0; k < pages.size(); ++k) fmt::format_to(std::back_inserter(kids), "{} 0 R ", 6 + 2 * k);
  object(fmt::format("<< /Type /Pages /Count {} /Kids [{}] >>", pages.size(), kids));
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  std::string info = "<< /Title " + menuHexString(title) + " /Creator (Corvanel) /Producer (Corvanel)";
  if (issuedAt) {
    fmt::format_to(std::back_inserter(info), " /CreationDate (D:{:04d}{:02d}{:02d}{:02d}{:02d}{:02d})", issuedAt->Year,
                   issuedAt->Month, issuedAt->Day, issuedAt->Hour, issuedAt->Minute, issuedAt->Second);
  }
  info += " >>";
  object(info);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    object(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 3 0 R /F2 4 "
                    "0 R >> >> /Contents {} 0 R >>",
                    595, 842, 7 + 2 * k));
    object(fmt::format("<< /Length {} >>\nstream\n{}endstream", pages[k].size(), pages[k]));
  }
  const std::size_t xref = out.size();
  fmt::format_to(std::back_inserter(out), "xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (const std::size_t off : offsets) fmt::format_to(std::back_inserter(out), "{:010d} 00000 n \n", off);
  fmt::format_to(std::back_inserter(out), "trailer\n<< /Size {} /Root 1 0 R /Info 5 0 R >>\nstartxref\n{}\n%%EOF\n",
                 offsets.size() + 1, xref);
  return out;
}

}  // namespace

void WriteMenu(const ByteSink& out, int style, const MenuDocument& doc) {
  menuWriter w(style);
  const menuStyleSpec& s = w.Spec();
  menuLayout& layout = w.Layout();

  std::string name = MenuEncode(doc.Establishment);
  if (name.empty()) name = MenuEncode("Estabelecimento");
  std::string issue;
  if (doc.IssuedAt) {
    const timezone::LocalTime& t = *doc.IssuedAt;
    issue = fmt::format("Emitido em {:02d}/{:02d}/{:04d} às {:02d}:{:02d}.", t.Day, t.Month, t.Year, t.Hour, t.Minute);
  }

  layout.NewPage();
  layout.place(w.headerBlock(name, issue));

  bool printed = false;
  for (const MenuSection& section : doc.Sections) {
    if (section.Items.empty()) continue;
    std::string heading = MenuEncode(section.Name);
    if (heading.empty()) heading = MenuEncode("Outros");
    for (std::size_t i = 0; i < section.Items.size(); ++i) {
      const menuBlock item = w.itemBlock(section.Items[i]);
      if (i == 0) {
        const menuBlock cat = w.categoryBlock(heading, false);
        layout.menuKeepTogether(cat.h + item.h);
        layout.place(cat);
      } else if (layout.menuKeepTogether(item.h)) {
        layout.place(w.categoryBlock(heading, true));
      }
      layout.place(item);
      printed = true;
    }
  }

  if (!printed) {
    menuBlock b;
    b.h = s.detailSize;
    b.paragraph(MenuEncode("Nenhum prato disponível no cardápio no momento."), false, s.margin, w.W(), s.itemSize, 0);
    layout.menuKeepTogether(b.h);
    layout.place(b);
  }

  menuBlock notices;
  bool anyNotice = false;
  for (const std::string& text : doc.Notices) {
    const std::string e = MenuEncode(text);
    if (e.empty()) continue;
    if (!anyNotice) {
      notices.h += s.detailSize;
      notices.Rule(s.margin, kPageWidth - s.margin, 0.55);
      notices.h += 0.8 * s.detailSize;
      anyNotice = true;
    }
    w.Detail(notices, e);
    notices.h += 0.4 * s.detailSize;
  }
  if (anyNotice) {
    layout.menuKeepTogether(notices.h);
    layout.place(notices);
  }

  // The footer: the issue sentence without its full stop and, but for the
  // large print, the document title and the establishment's name.
  std::string footer = MenuEncode(issue.empty() ? issue : issue.substr(0, issue.size() - 1));
  if (style != PrintedMenuLargePrint) {
    for (const std::string& part : {MenuEncode(s.title), name}) {
      if (!footer.empty()) footer += menuSeparator;
      footer += part;
    }
  }
  const std::size_t count = layout.pages.size();
  for (std::size_t p = 0; p < count; ++p) {
    std::string& content = layout.pages[p];
    const std::string label = MenuEncode(fmt::format("Página {} de {}", p + 1, count));
    const double q = textWidth(label, false) * s.footerSize / 1000;
    const double ruleY = s.footerY + 1.2 * s.footerSize;
    fmt::format_to(std::back_inserter(content), "0.55 G 0.6 w {:.2f} {:.2f} m {:.2f} {:.2f} l S\n", s.margin, ruleY,
                   kPageWidth - s.margin, ruleY);
    menuText(content, label, false, s.footerSize, kPageWidth - s.margin - q, s.footerY, s.detailGray);
    const std::string fitted = menuFit(footer, false, s.footerSize, w.W() - q - 1.5 * s.footerSize);
    if (!fitted.empty()) menuText(content, fitted, false, s.footerSize, s.margin, s.footerY, s.detailGray);
  }

  out(menuWritePDF(layout.pages, doc.Establishment + " — " + s.title, doc.IssuedAt));
}

}  // namespace corvanel::pdf
