#include "store/translations.h"

#include <gtest/gtest.h>

namespace corvanel::store {
namespace {

TEST(TranslationKey, PartsJoinedAndNamesEscaped) {
  struct Case {
    TranslationField field;
    std::string key;
  };
  const Case cases[] = {
      {{"category", 3, "name"}, "category:3:name"},
      {{"item", 12, "description"}, "item:12:description"},
      {{"option", 12, "group", "Tamanho"}, "option:12:group:Tamanho"},
      {{"option", 12, "option", "Tamanho", "Grande"}, "option:12:option:Tamanho:Grande"},
      {{"button", 7, "subtitle"}, "button:7:subtitle"},
      {{"text", 0, "welcome_title"}, "text:0:welcome_title"},
      // Group and option enter only where they belong.
      {{"item", 12, "name", "G", "O"}, "item:12:name"},
      {{"option", 12, "group", "G", "O"}, "option:12:group:G"},
      // ":" and "\" inside names are escaped, so these two stay apart.
      {{"option", 12, "option", "A:B", "C"}, "option:12:option:A\\:B:C"},
      {{"option", 12, "option", "A", "B:C"}, "option:12:option:A:B\\:C"},
      {{"option", 12, "option", "A\\", "B"}, "option:12:option:A\\\\:B"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field.Key(), c.key);
}

TEST(CleanTranslation, ControlsLineEndsAndWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\tb", "a b"},
      {"a\rb", "ab"},                                  // a lone CR is dropped
      {"a\x01\x7f\xc2\x85" "b", "ab"},                 // C0, DEL and C1 controls dropped
      {"  \t\x02 \xe3\x80\x80", ""},                   // only blanks and controls: empty
      {"\xc2\xa0 Olá \xe2\x80\x83", "Olá"},            // Unicode white space trimmed
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},              // not UTF-8: U+FFFD
      {"\nlinha\n", "linha"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanTranslation(c.in), c.out) << c.in;
}

TEST(Translations, TextLooksUpByField) {
  Translations t;
  t.ByKey[TranslationKey("option", 1, "option", "A:B", "C")] = {"first", "C"};
  t.ByKey[TranslationKey("option", 1, "option", "A", "B:C")] = {"second", "B:C"};
  EXPECT_EQ(t.Text("option", 1, "option", "A:B", "C"), "first");
  EXPECT_EQ(t.Text("option", 1, "option", "A", "B:C"), "second");
  EXPECT_EQ(t.Text("item", 1, "name"), "");
}

}  // namespace
}  // namespace corvanel::store
