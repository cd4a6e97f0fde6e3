// The name of a table case in test listings, made from the words that already describe it,
// so that each case of a value-parameterized test is a test of its own, named once.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor::test {

// what with every run of characters other than ASCII letters and digits turned into one '_',
// none at either end, and apostrophes left out ("a worker's -wal" gives "a_workers_wal"):
// GoogleTest allows only letters, digits and '_' in a name. Distinct descriptions must stay
// distinct after this: GoogleTest refuses a table whose names repeat.
inline std::string case_name_of(std::string_view what) {
    std::string name;
    bool gap = false;
    for (const char c : what) {
        if (c == '\'') continue;
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit) {
            gap = !name.empty();
            continue;
        }
        if (gap) name += '_';
        gap = false;
        name += c;
    }
    return name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for a case type with a member what.
struct NamedByWhat {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return case_name_of(info.param.what);
    }
};

}  // namespace qor::test
