// A call's arguments from the page's JSON text: what is kept, what is refused and with which text.
#include "shell/ipc.h"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace {

using shell::ArgsError;
using shell::Json;

// Builds {"k0":0,"k1":1,...} and puts last, unescaped, before the closing brace, so after other
// keys it must bring its own comma. For example, object_of(2, ",\"k0\":9") gives
// {"k0":0,"k1":1,"k0":9}.
std::string object_of(int keys, const std::string& last = {}) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + last + "}";
}

// The object itself is the first level, which leaves depth - 1 arrays: nested(3) is {"v":[[]]}. A
// depth of 0 would wrap the unsigned subtraction, so it must be at least 1.
std::string nested(std::size_t depth) { return "{\"v\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

TEST(CallArgs, KeepsOrderValuesAndTheLibrarysReadingOfRepeatedKeys) {
    // The value of "c" is 2^64 - 1, which fits neither a signed 64-bit integer nor, exactly, a
    // double.
    const std::string text = R"({"b":1,"a":{"y":[1,2.5,"x",null,true],"x":-3},"b":"last","c":18446744073709551615})";
    auto parsed = shell::parse_call_args(text);
    ASSERT_TRUE(std::holds_alternative<Json>(parsed));
    const Json& args = std::get<Json>(parsed);
    EXPECT_EQ(args, Json::parse(text)) << "the same value as the library's own parser";
    // The dump makes the key order visible: "b" stays first although its value comes from the
    // later repeat.
    EXPECT_EQ(args.dump(), R"({"b":"last","a":{"y":[1,2.5,"x",null,true],"x":-3},"c":18446744073709551615})");
}

// Past the size where keys are indexed: a repeated key still keeps its first place.
TEST(CallArgs, LargeObjectKeepsFirstPlaceOfARepeatedKey) {
    // One repeat hits a key in the middle and the other the last key, so the size must remain 1000
    // and both positions must hold.
    auto parsed = shell::parse_call_args(object_of(1000, ",\"k5\":\"again\",\"k999\":{}"));
    ASSERT_TRUE(std::holds_alternative<Json>(parsed));
    const Json& args = std::get<Json>(parsed);
    ASSERT_EQ(args.size(), 1000u);
    auto it = args.begin();
    std::advance(it, 5);
    EXPECT_EQ(it.key(), "k5");
    EXPECT_EQ(*it, "again");
    EXPECT_EQ(args["k999"], Json::object());
    EXPECT_EQ(args["k998"], 998);
    EXPECT_EQ((--args.end()).key(), "k999");
}

struct Refusal {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and use
    // only letters, digits and underscores.
    const char* name;
    std::string text;
    ArgsError error;
};
// GoogleTest finds this by argument-dependent lookup and prints the short name for a parameter,
// not its raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class CallArgsRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CallArgsRefusal, Gives) {
    auto parsed = shell::parse_call_args(GetParam().text);
    // Must be an ASSERT: it leaves the test before std::get would throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<ArgsError>(parsed));
    EXPECT_EQ(std::get<ArgsError>(parsed), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CallArgsRefusal,
    ::testing::Values(Refusal{"array", "[1]", ArgsError::not_object}, Refusal{"string", R"("x")", ArgsError::not_object},
                      Refusal{"empty", "", ArgsError::not_object}, Refusal{"cut_short", R"({"a":)", ArgsError::not_object},
                      Refusal{"trailing", "{} {}", ArgsError::not_object},
                      Refusal{"lone_low_surrogate", R"({"t":"\udc00"})", ArgsError::not_unicode},
                      Refusal{"high_surrogate_then_text", R"({"t":"\ud800x"})", ArgsError::not_unicode},
                      Refusal{"high_surrogate_then_letter", R"({"t":"\uD800\u0041"})", ArgsError::not_unicode},
                      Refusal{"high_surrogate_at_end", R"({"t":"\ud800"})", ArgsError::not_unicode},
                      Refusal{"bad_utf8", "{\"t\":\"\xff\xfe\"}", ArgsError::not_unicode},
                      Refusal{"too_deep", nested(shell::max_args_depth + 1), ArgsError::too_deep}),
    [](const auto& info) { return std::string(info.param.name); });

// Not a case of the table above: its 16 MiB text would be made and copied at every start of
// this executable, once per test ctest runs.
TEST(CallArgs, TextOverTheLimitIsTooLarge) {
    // Blanks alone hold no object either, so getting too_large shows that the size takes
    // precedence over the content.
    auto parsed = shell::parse_call_args(std::string(shell::max_payload_bytes + 1, ' '));
    ASSERT_TRUE(std::holds_alternative<ArgsError>(parsed));
    EXPECT_EQ(std::get<ArgsError>(parsed), ArgsError::too_large);
}

TEST(CallArgs, PairsAndEscapedBackslashesAreText) {
    // In the second text the backslash is itself escaped, so "udc00" is plain letters and no
    // surrogate. The third puts a real pair between two escaped backslashes, where miscounting
    // backslashes would misread it.
    for (const char* text : {R"({"t":"\ud83d\ude00"})", R"({"t":"\\udc00"})", R"({"t":"\\\ud83d\ude00\\"})"}) {
        auto parsed = shell::parse_call_args(text);
        ASSERT_TRUE(std::holds_alternative<Json>(parsed)) << text;
        EXPECT_EQ(std::get<Json>(parsed), Json::parse(text)) << text;
    }
}

TEST(CallArgs, NestingUpToTheLimitIsKept) {
    auto parsed = shell::parse_call_args(nested(shell::max_args_depth));
    ASSERT_TRUE(std::holds_alternative<Json>(parsed));
    const Json* v = &std::get<Json>(parsed)["v"];
    std::size_t depth = 2; // the object, then its array
    // The innermost array is empty and ends the walk before an element that does not exist is
    // read. With nested(3), depth goes from 2 to 3 in one step.
    while (v->is_array() && !v->empty()) {
        v = &(*v)[0];
        ++depth;
    }
    EXPECT_EQ(depth, shell::max_args_depth);
}

TEST(CallArgs, RefusalTexts) {
    EXPECT_EQ(shell::args_error_text("c", ArgsError::not_object), "invalid args for command c: expected a JSON object");
    EXPECT_EQ(shell::args_error_text("c", ArgsError::not_unicode), "invalid args for command c: text is not valid Unicode");
    // The 128 here and the 16 MiB below are written out, not derived from the limit constants.
    EXPECT_EQ(shell::args_error_text("c", ArgsError::too_deep),
              "invalid args for command c: nested deeper than 128 levels");
    EXPECT_EQ(shell::args_error_text("c", ArgsError::too_large),
              "invalid args for command c: the message is larger than 16 MiB");
}

} // namespace
