#include "web/views/template_text.h"

#include <gtest/gtest.h>

namespace corvanel::web::views::detail {
namespace {

TEST(TemplateLint, RefusesDataWhereEscapingDoesNotProtect) {
  const char* bad[] = {
      "<script>var x = '{{Name}}';</script>",
      "<SCRIPT type=\"module\">{{{Code}}}</SCRIPT>",
      "<style>.a{color:{{Color}}}</style>",
      "<a onclick=\"go('{{ID}}')\">x</a>",
      "<div style=\"width:{{Width}}%\"></div>",
      "<a href=\"{{Link}}\">x</a>",
      "<img src=\"{{Data.Image}}\">",
      "<form action=\"{{Target}}\"></form>",
      "<a href=\"java{{Rest}}\">x</a>",
      "<a href={{LinkURL}}>x</a>",
      "<div {{Attr}}></div>",
      "<div data-{{Name}}=\"1\"></div>",
      "<a title=\"{{{Name}}}\">x</a>",
      "<a title=\"{{&Name}}\">x</a>",
      "<{{Tag}}>",
      "{{octicon}}",
      "{{=<% %>=}}",
      "<a href=\"{{> url}}\">x</a>",
  };
  for (const char* text : bad) EXPECT_THROW(Lint("t.html", text), std::runtime_error) << text;
}

TEST(TemplateLint, AcceptsEscapedValuesInSafePlaces) {
  const char* good[] = {
      "<p>{{Name}}</p><p>{{{Layout.Icon}}}</p>",
      "<a href=\"{{URL}}\" class=\"x{{#Active}} active{{/Active}}\"{{#Active}} aria-current=\"page\"{{/Active}}>x</a>",
      "<a href=\"/admin/mesas/{{ID}}/editar\">x</a>",
      "<a href=\"?lang={{Code}}\">x</a>",
      "<img src=\"{{Data.Brand.LogoURL}}\" alt=\"{{Name}}\">",
      "<a href=\"https://wa.me/{{Phone}}\">x</a>",
      "<div data-props=\"{{Props}}\" title='{{Title}}'></div>",
      "<p{{{Layout.PtLang}}}>{{Text}}</p>",
      "<script type=\"module\" src=\"/app/x.js\"></script><style>.a{color:red}</style>",
      "<button onclick=\"history.back()\">x</button>",
      "{{#octicon}}gear 16{{/octicon}}<span title=\"{{#t}}lang.label{{/t}}\">x</span>",
      "<!-- <script>{{x}}</script> --><p>1 < 2</p>",
  };
  for (const char* text : good) EXPECT_NO_THROW(Lint("t.html", text)) << text;
}

TEST(TemplateSet, DefinitionsOverrideAndExpand) {
  std::map<std::string, std::string> defs;
  AddDefinitions(defs, "layout.html",
                 "{{! layout }}\n{{!define base}}\n<body>{{> assets}}|{{> content}}</body>{{!end}}\n"
                 "{{!define assets}}default{{!end}}\n",
                 "base");
  AddDefinitions(defs, "page.html", "<p>{{Data}}</p>", "content");
  EXPECT_EQ(Expand(defs, "base"), "<body>default|<p>{{Data}}</p></body>");

  AddDefinitions(defs, "page.html", "{{!define content}}C{{!end}}{{!define assets}}A{{> x }}{{!end}}", "content");
  defs["x"] = "X";
  EXPECT_EQ(Expand(defs, "base"), "<body>AX|C</body>");

  defs["x"] = "{{> assets}}";
  EXPECT_THROW(Expand(defs, "base"), std::runtime_error);
  defs.erase("x");
  EXPECT_THROW(Expand(defs, "base"), std::runtime_error);

  for (const char* bad : {"{{!define a}}x", "{{!end}}", "text{{!define a}}x{{!end}}", "{{!define a}}{{!define b}}{{!end}}"}) {
    std::map<std::string, std::string> d;
    EXPECT_THROW(AddDefinitions(d, "bad.html", bad, "content"), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace corvanel::web::views::detail
