// The result type's contract where a caller gets it wrong: reading the side a result does not
// hold throws BadResultAccess, with a message naming the call, in every build type.
#include <qor/result.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace qor {
namespace {

using Text = Result<std::string, std::error_code>;
using Done = Result<void, std::error_code>;

const std::error_code BROKEN = std::make_error_code(std::errc::broken_pipe);

// Calls read and expects BadResultAccess whose message is exactly message.
template <class Read>
void expect_bad_access(Read read, const std::string& message) {
    try {
        read();
        ADD_FAILURE() << "no BadResultAccess for: " << message;
    } catch (const BadResultAccess& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

TEST(Result, ReadingTheMissingSideThrowsInEveryBuild) {
    const std::string value_of_failure = "qor::Result: value() of a failed result";
    const std::string error_of_success = "qor::Result: error() of a successful result";
    expect_bad_access(
        [] {
            Text failed = Failure{BROKEN};
            (void)failed.value();
        },
        value_of_failure);
    expect_bad_access(
        [] {
            const Text failed = Failure{BROKEN};
            (void)failed.value();
        },
        value_of_failure);
    expect_bad_access([] { (void)Text(Failure{BROKEN}).value(); }, value_of_failure);
    // Unlike std::expected, * and -> check as value() does.
    expect_bad_access(
        [] {
            Text failed = Failure{BROKEN};
            (void)*failed;
        },
        value_of_failure);
    expect_bad_access(
        [] {
            const Text failed = Failure{BROKEN};
            (void)failed->size();
        },
        value_of_failure);
    expect_bad_access([] { (void)*Text(Failure{BROKEN}); }, value_of_failure);
    expect_bad_access([] { Done(Failure{BROKEN}).value(); }, value_of_failure);
    expect_bad_access(
        [] {
            const Text made = std::string("made");
            (void)made.error();
        },
        error_of_success);
    expect_bad_access([] { (void)Text(std::string("made")).error(); }, error_of_success);
    expect_bad_access(
        [] {
            const Done done;
            (void)done.error();
        },
        error_of_success);
    expect_bad_access([] { (void)Done().error(); }, error_of_success);
    expect_bad_access([] { (void)failure_of(Done()); }, error_of_success);
}

TEST(Result, TheHeldSideReadsBack) {
    Text made = std::string("made");
    ASSERT_TRUE(made);
    EXPECT_EQ(made.value(), "made");
    EXPECT_EQ(*made, "made");
    EXPECT_EQ(made->size(), 4U);
    EXPECT_EQ(made.value_or("fallback"), "made");
    EXPECT_EQ(Text(Failure{BROKEN}).value_or("fallback"), "fallback");
    EXPECT_EQ(std::move(made).value(), "made");
    EXPECT_NO_THROW(Done().value());

    const Done failed = Failure{BROKEN};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), BROKEN);
}

// failure_of hands an error on to a result of another value type unchanged.
TEST(Result, FailureOfCarriesTheErrorToAnotherValueType) {
    const auto pass_on = [](Text text) -> Done {
        if (!text) return failure_of(std::move(text));
        return {};
    };
    const Done passed = pass_on(Failure{BROKEN});
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error(), BROKEN);
    EXPECT_TRUE(pass_on(std::string("made")));
}

}  // namespace
}  // namespace qor
