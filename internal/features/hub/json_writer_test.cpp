// The hub's JSON writer against the program's one encoder: the same values
// must come out as the same bytes, whatever the text holds.

#include "features/hub/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web/responses.h"

namespace corvanel::web::hub {
namespace {

using nlohmann::ordered_json;

// Takes each text through both encoders and compares the bytes, so a case covers either the
// writer's own escaping or, for malformed UTF-8, its fallback to the dump.
TEST(HubJSONWriter, StringsAreEncodedAsTheProgramEncodesThem) {
  std::string controls;
  // Appending char by char keeps the zero byte, which would end a C string literal. 0x7f is added
  // as the control character above the 0x20 limit: it must come out unescaped.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7f';
  // The split literals stop a hex escape from swallowing the next letter: "\xA8b" would read b as
  // a hex digit. E2 80 AA shares its first two bytes with the two separators, yet must stay as it
  // is.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"plain", "Feijoada completa"},
      {"accents", "Descrição, maçã, pão"},
      {"four-byte", "Pizza \xF0\x9F\x8D\x95"},
      {"quote and backslash", "diz \"oi\" \\ tchau"},
      {"every control character", controls},
      {"html", "<b>Tom & Jerry</b>"},
      {"line separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA"},
      {"lone continuation byte", "a\x80z"},
      {"truncated sequence at the end", "caf\xC3"},
      {"truncated sequence in the middle", "a\xE2\x80z"},
      {"overlong", "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80x"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"invalid then html", "\xFF<\xFE&"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    jsonWriter w;
    w.Text(text);
    EXPECT_EQ(w.Take(), encodeJSON(ordered_json(text)));
  }
}

TEST(HubJSONWriter, DocumentsKeepTheirMemberOrderAndSeparators) {
  jsonWriter w;
  w.Open();
  w.Key("z");
  // The lowest int64 has no positive counterpart, so formatting it by negating first would
  // overflow.
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Key("a");
  w.OpenList();
  w.OpenList();
  w.CloseList();
  w.Open();
  w.Close();
  w.Int(0);
  w.Int(std::numeric_limits<std::int64_t>::max());
  w.Bool(false);
  w.Text("x");
  w.CloseList();
  w.Key("m");
  w.Bool(true);
  w.Key("e");
  w.OpenList();
  w.CloseList();
  w.Close();
  // The outer list becomes an object because each element is a pair led by a string; the list
  // under "a" does not fit that and stays an array.
  const ordered_json expected = {{"z", std::numeric_limits<std::int64_t>::min()},
                                 {"a", {ordered_json::array(), ordered_json::object(), 0,
                                        std::numeric_limits<std::int64_t>::max(), false, "x"}},
                                 {"m", true},
                                 {"e", ordered_json::array()}};
  EXPECT_EQ(w.Take(), encodeJSON(expected));
}

}  // namespace
}  // namespace corvanel::web::hub
