#include "web/json_body.h"

#include <gtest/gtest.h>

namespace corvanel::web {
namespace {

// The three media-type rules of the JSON routes differ only on parameters:
// each case gives the answer of TypeOnly, Parameters and DistinctParameters.
TEST(JSONBody, MediaTypeRules) {
  struct mediaRuleCase {
    const char* contentType;
    bool typeOnly, parameters, distinct;
  };
  for (const mediaRuleCase& c : {
           mediaRuleCase{"application/json", true, true, true},
           mediaRuleCase{" APPLICATION/Json ;charset=\"utf-8\"; ", true, true, true},
           mediaRuleCase{"application/json; a=1; A=2", true, true, false},
           mediaRuleCase{"application/json; a = 1", true, false, true},
           mediaRuleCase{"application/json; a", true, false, false},
           mediaRuleCase{"application/json; a=\"1", true, false, false},
           mediaRuleCase{"application/json x", false, false, false},
           mediaRuleCase{"application/jsonp", false, false, false},
           mediaRuleCase{"", false, false, false},
       }) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(jsonMediaType(c.contentType, JSONMedia::TypeOnly), c.typeOnly);
    EXPECT_EQ(jsonMediaType(c.contentType, JSONMedia::Parameters), c.parameters);
    EXPECT_EQ(jsonMediaType(c.contentType, JSONMedia::DistinctParameters), c.distinct);
  }
}

}  // namespace
}  // namespace corvanel::web
