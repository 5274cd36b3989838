#include "sql/exec/object_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_document_maker.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace nimbrook::sql {
namespace {

TEST(ObjectMembers, UnnamedMembersKeepTheirStoredTextAndKeysComeInOrder) {
  const struct {
    std::string object;
    std::vector<MemberText> replacements;
    std::string written;
  } cases[] = {
      {"{}", {}, "{}"},
      {" \n{ }\t", {{"a", "1.0"}}, R"({"a":1.0})"},
      {R"({"b":123456789012345678901234567890,"a":12345678901234567.89})", {{"c", "true"}},
       R"({"a":12345678901234567.89,"b":123456789012345678901234567890,"c":true})"},
      {R"({ "o" : { "y" : [1.50 , -0] , "x":1E-400 } , "n":5 })", {{"n", "6.0"}},
       R"({"n":6.0,"o":{ "y" : [1.50 , -0] , "x":1E-400 }})"},
      // A repeated key keeps its last value; so does a replaced one.
      {R"({"a":1,"b":2,"a":3})", {}, R"({"a":3,"b":2})"},
      {R"({"a":1})", {{"a", "2.0"}, {"a", "\"x\""}}, R"({"a":"x"})"},
      // Escaped keys are written as the JSON writer writes them; values keep
      // their escapes.
      {R"({"\u0062":"\u00e9\n","\"q\"":1})", {}, R"({"\"q\"":1,"b":"\u00e9\n"})"},
      // Brackets, braces, commas and escaped quotes inside strings.
      {R"({"s":"}],{[\"","t":["]\\",{"k":"}"}],"u":null})", {{"v", "[]"}},
       R"({"s":"}],{[\"","t":["]\\",{"k":"}"}],"u":null,"v":[]})"},
      {"{\"é\":1,\"z\":2,\"\":3}", {}, "{\"\":3,\"z\":2,\"é\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_object_members(c.object, c.replacements), c.written) << c.object;
  }
}

TEST(ObjectMembers, DeepMembersAreSkippedWithoutRecursion) {
  const std::string deep = std::string(120, '[') + "\"]\"" + std::string(120, ']');
  EXPECT_EQ(replace_object_members("{\"d\":" + deep + ",\"a\":1}", {{"b", "2"}}),
            "{\"a\":1,\"b\":2,\"d\":" + deep + "}");
}

// Whatever the object, the rewrite reads back as the same value.
TEST(ObjectMembers, RandomObjectsReadBackAsTheSameValue) {
  nimbrook::test_support::DocumentMaker maker(5);
  const auto canonical = [](const std::string& text) {
    auto parsed = util::parse_json(text, util::DuplicateKeys::KeepLast);
    EXPECT_TRUE(parsed.has_value()) << text;
    if (!parsed) return std::string();
    return util::write_json(*parsed, util::JsonLayout::Compact, util::KeyOrder::Sorted);
  };
  int checked = 0;
  for (int i = 0; i < 3000; ++i) {
    // Every other text is an object for sure, with a repeated key now and then.
    const std::string object =
        i % 2 == 0 ? maker.value(0)
                   : "{\"m\":" + maker.value(1) + ",\"" + (i % 3 == 0 ? "m" : "k") +
                         "\" :" + maker.value(1) + "}";
    auto parsed = util::parse_json(object, util::DuplicateKeys::KeepLast);
    if (!parsed || !parsed->is_object()) continue;
    const std::string rewritten = replace_object_members(object, {});
    ASSERT_EQ(canonical(rewritten), canonical(object)) << object;
    ++checked;
  }
  EXPECT_GT(checked, 1500);
}

}  // namespace
}  // namespace nimbrook::sql
