// Why a sync member is no record: the member, or the element of the array form, and the rule
// it breaks; nothing for every member the reader takes.
#include "common/owlery_settings_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json_text.h"

namespace qor {
namespace {

TEST(SyncRecordProblem, NamesTheMemberAndTheRuleItBreaks) {
    const struct {
        const char* json;
        std::optional<std::string> problem;
    } cases[] = {
        {R"({"state": "declined", "consecutive_failures": 3, "other": [1]})", std::nullopt},
        {R"(["enabled", null, "2026-01-01T00:00:00Z"])", std::nullopt},
        {R"({"state": "Enabled"})",
         R"(the member "state" holds the string "Enabled": a state is one of unset, enabled, declined, )"
         R"(remind-later, failing)"},
        {R"({"remote_url": 7})", R"(the member "remote_url" holds the number 7: a text member is a string of )"
                                 R"(valid Unicode, or null)"},
        {R"({"recovered_aborts": -1})", R"(the member "recovered_aborts" holds the number -1: a counter is an )"
                                        R"(integer from 0 to 4294967295, written without sign, fraction or exponent)"},
        {R"({"acked_ts": "\ud800"})", R"(the member "acked_ts" holds a string that is not valid Unicode: a text )"
                                      R"(member is a string of valid Unicode, or null)"},
        {R"(["unset", true])", R"(element 1 ("remote_url") holds a boolean: a text member is a string of valid )"
                               R"(Unicode, or null)"},
        {"[1,2,3,4,5,6,7,8,9,10,11]", "an array of 11 elements: the record has 10 members"},
        {R"("enabled")", R"(it is the string "enabled", neither an object nor an array)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::optional<JsonValue> value = parse_json_text(c.json);
        ASSERT_TRUE(value);
        EXPECT_EQ(sync_record_problem(*value), c.problem);
        // A problem exactly when the reader refuses the value.
        EXPECT_EQ(sync_settings_from_json(*value).has_value(), !c.problem.has_value());
    }
}

}  // namespace
}  // namespace qor
