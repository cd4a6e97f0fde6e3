// A gh probe answers true only when gh ended within its grace period, which a loaded machine
// can miss even for a stand-in that only exits; the answer is then rightly false. So a case
// that expects true gets a few tries, and a probe that cannot answer true still fails each.
#pragma once

namespace qor::test {

inline constexpr int TRIES_FOR_A_TRUE_ANSWER = 3;

// Calls attempt() until it answers true, TRIES_FOR_A_TRUE_ANSWER times at most: whether one did.
template <class Attempt>
bool true_within_tries(Attempt&& attempt) {
    for (int tries = 0; tries < TRIES_FOR_A_TRUE_ANSWER; ++tries) {
        if (attempt()) return true;
    }
    return false;
}

// The answer of one attempt when false is expected, else of a few, as above.
template <class Attempt>
bool answer_within_tries(bool expected, Attempt&& attempt) {
    return expected ? true_within_tries(attempt) : attempt();
}

}  // namespace qor::test
