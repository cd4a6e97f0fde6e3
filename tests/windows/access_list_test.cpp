// Who else a file's access list lets read it, which qor doctor reports on Windows as the POSIX
// build reports mode bits: entries for this user, the owner, SYSTEM and Administrators do not
// count, nor entries that deny, that grant no read or that only pass to children; a file
// without an access list is everyone's.
//
// The rules are tested on lists made in memory. Wine keeps a file's list only as Unix mode
// bits, and gives the files it creates the mode of the umask (0644: everyone may read), which
// no new list takes back; so on a file the test can only show a list that lets everyone read.
// A private file, a list that names other accounts, and a file without a list (which Wine's
// SDDL parser makes an empty list) need a Windows machine.
#include "platform/native.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path_owner.h"
#include "platform/win32_access_list.h"
#include "windows_test_support.h"

namespace qor {
namespace {

// The readers that the descriptor sddl's list names ("ME" is this user).
std::vector<std::string> readers_of(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring text = test::with_own_sid(sddl);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        ADD_FAILURE() << "not a descriptor: " << test::narrow(text);
        return {};
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    std::vector<std::string> readers = platform::readers_in_access_list(present ? acl : nullptr, owner);
    ::LocalFree(descriptor);
    return readers;
}

TEST(WinAccessList, NamesEveryoneElseTheListLetsRead) {
    struct Case {
        const wchar_t* sddl;
        std::vector<std::string> readers;
    };
    const std::vector<Case> cases = {
        {L"D:P(A;;FA;;;ME)(A;;FA;;;SY)(A;;FA;;;BA)", {}},
        {L"D:P(A;;FA;;;ME)(A;;FR;;;WD)", {"Everyone"}},
        {L"D:P(A;;FA;;;ME)(A;;GR;;;BU)(A;;FA;;;WD)(A;;FR;;;BU)", {"BUILTIN\\Users", "Everyone"}},
        {L"O:BUD:P(A;;FA;;;BU)", {}},
        {L"D:P(A;;FA;;;ME)(D;;FR;;;WD)", {}},
        {L"D:P(A;;FA;;;ME)(A;;FW;;;WD)", {}},
        {L"D:P(A;;FA;;;ME)(A;OICIIO;FR;;;WD)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::narrow(c.sddl));
        EXPECT_EQ(readers_of(c.sddl), c.readers);
    }
}

TEST(WinAccessList, ReadsTheListOfAFile) {
    test::TempDir dir;
    const auto file = dir.path() / "shared";
    test::write_file(file, "x");
    ASSERT_EQ(test::set_access_list(file, L"D:P(A;;FA;;;ME)(A;;FR;;;WD)"), 0ul);
    const auto shared = platform::readers_besides_owner(file);
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(shared.value(), std::vector<std::string>{"Everyone"});
    EXPECT_FALSE(platform::readers_besides_owner(dir.path() / "missing"));
}

}  // namespace
}  // namespace qor
