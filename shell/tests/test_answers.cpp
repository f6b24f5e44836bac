// What pages receive: one serialiser for answers, channel messages and events, which never
// fails on text that is not UTF-8.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/ipc.h"

namespace {

const std::string replacement = "\xef\xbf\xbd"; // U+FFFD

TEST(PageJson, ReplacesInvalidUtf8InsteadOfThrowing) {
    shell::Json value = shell::Json::object();
    value["mic_name"] = "Mic\xff";
    // The bad bytes sit in a key here as well as in a value, so both must pass through the
    // replacement. 0xC3 opens a two-byte sequence that "(" cannot continue: only 0xC3 becomes
    // U+FFFD, and "(x" survives.
    value["path\xfe"] = "/tmp/\xc3(x";
    value["fine"] = "Zoë ✓";
    value["list"] = {1, nullptr, true};
    EXPECT_THROW(value.dump(), nlohmann::json::type_error); // what every command had to avoid
    EXPECT_EQ(shell::page_json(value), "{\"mic_name\":\"Mic" + replacement + "\",\"path" + replacement + "\":\"/tmp/" +
                                           replacement + "(x\",\"fine\":\"Zoë ✓\",\"list\":[1,null,true]}");
}

struct Answer {
    // Counts the runs of the callback, so that a second answer shows up as 2 instead of silently
    // overwriting the first.
    int count = 0;
    bool ok = false;
    std::string text;
};

// The callback keeps a reference to the answer, so the Answer must be declared before the call and
// outlive it.
shell::Call native_call(Answer& answer) {
    return shell::Call::native("audio_devices", shell::Json::object(), "main", "quelto-app://localhost/", {},
                               [&answer](bool ok, std::string text) {
                                   ++answer.count;
                                   answer.ok = ok;
                                   answer.text = std::move(text);
                               });
}

TEST(CallAnswer, ValueWithForeignBytesAnswersWithReplacement) {
    Answer answer;
    {
        // The inner scope destroys the call before the checks, so an extra answer given on
        // destruction would be counted too.
        auto call = native_call(answer);
        shell::Json value = shell::Json::object();
        value["default"] = "USB \xff Mic";
        value["mics"] = {"USB \xff Mic", "Built-in"};
        call.resolve(value);
        call.reject("too late"); // the first answer wins
    }
    EXPECT_EQ(answer.count, 1);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text,
              "{\"default\":\"USB " + replacement + " Mic\",\"mics\":[\"USB " + replacement + " Mic\",\"Built-in\"]}");
}

TEST(CallAnswer, FailureTextWithForeignBytesIsReplaced) {
    Answer answer;
    native_call(answer).reject("no such device: hw\xff");
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "no such device: hw" + replacement);
}

// Well-formed text, U+0000 included, is the page's unchanged; only ill-formed bytes are replaced.
TEST(CallAnswer, WellFormedFailureTextIsKeptAsItIs) {
    // The explicit length 3 keeps the embedded zero byte; built from the bare literal, the string
    // would end after "a".
    for (const std::string& text : {std::string("a\0b", 3), std::string("Zoë ✓ \xf0\x9f\x8e\xa5")}) {
        Answer answer;
        native_call(answer).reject(text);
        EXPECT_EQ(answer.text, text);
    }
    EXPECT_EQ(shell::page_text(std::string("a\0\xff", 3)), std::string("a\0", 2) + replacement);
}

TEST(CallAnswer, UnansweredCallEndsWithTheDroppedText) {
    // Neither resolve nor reject is called, so the answer has to come from the end of the call's
    // life.
    Answer answer;
    { auto call = native_call(answer); }
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, shell::dropped_call_text);
}

} // namespace
