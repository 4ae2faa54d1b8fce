#include <string>

#include <gtest/gtest.h>

#include "escpos/escpos.h"

namespace corvanel::escpos {
namespace {

TEST(Document, JSONKeepsFieldOrderAndLeavesOutEmptyValues) {
  Line full;
  full.Text = "2x Pizza <grande> & \"meia\"";
  full.Right = "R$ 10,00";
  full.Align = "right";
  full.Bold = true;
  full.Size = "tall";
  full.Reverse = true;
  full.Indent = 3;
  full.Rule = "=";
  full.Feed = 2;
  full.QR = "000201";
  Line text;
  text.Text = "Obs.: sem cebola\n";
  Line negative;
  negative.Indent = -2;
  const Document doc{{full, text, Line{}, negative}};

  const std::string json = MarshalDocument(doc);
  EXPECT_EQ(json,
            R"({"lines":[{"t":"2x Pizza \u003cgrande\u003e \u0026 \"meia\"","r":"R$ 10,00","a":"right","b":true,)"
            R"("s":"tall","i":true,"n":3,"h":"=","f":2,"q":"000201"},{"t":"Obs.: sem cebola\n"},{},{"n":-2}]})");
  EXPECT_EQ(ParseDocument(json), doc);
  EXPECT_EQ(MarshalDocument(Document{}), R"({"lines":[]})");
}

TEST(Document, ReadsLeniently) {
  struct Case {
    std::string json;
    Document want;
  };
  Line bold;
  bold.Text = "x";
  bold.Bold = true;
  const Case cases[] = {
      {R"({})", {}},
      {R"(null)", {}},
      {R"({"lines":null})", {}},
      {R"({"lines":[]})", {}},
      {R"({"lines":[null,{}]})", {{Line{}, Line{}}}},
      {R"({"lines":[{"t":"x","b":true,"z":[1,{"a":2}]}],"kind":"ticket"})", {{bold}}},
      {R"({"lines":[{"t":null,"b":null,"f":null}]})", {{Line{}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDocument(c.json), c.want) << c.json;
}

TEST(Document, RefusesWhatIsNotADocument) {
  const std::string cases[] = {
      "{not json",
      "",
      R"({"lines":[]} x)",
      R"([])",
      R"("lines")",
      R"({"lines":{}})",
      R"({"lines":[1]})",
      R"({"lines":[{"t":5}]})",
      R"({"lines":[{"b":"true"}]})",
      R"({"lines":[{"b":1}]})",
      R"({"lines":[{"f":1.5}]})",
      R"({"lines":[{"f":"2"}]})",
      R"({"lines":[{"n":2147483648}]})",
      R"({"lines":[{"n":-2147483649}]})",
      R"({"lines":[{"f":18446744073709551615}]})",
  };
  for (const std::string& json : cases) EXPECT_THROW(ParseDocument(json), DocumentError) << json;
}

}  // namespace
}  // namespace corvanel::escpos
