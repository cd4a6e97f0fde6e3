// A child program for the process tests; the first argument names what it checks:
//   args FILE ARG...      writes the arguments after FILE to FILE as UTF-8, each followed by
//                         a NUL byte, so the test can compare them with what it passed; 0
//   stdin                 exits 0 when its standard input reads "ping", 2 at once at end of
//                         input, 3 otherwise
//   handle VALUE PATH     exits 1 when the handle VALUE (decimal) is open in this process
//                         and names the file PATH, that is when it was inherited; 0 otherwise
// Any misuse exits 100.
#include "platform/native.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr int MISUSE = 100;

std::string utf8(const wchar_t* wide) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
    return text;  // keeps the terminating NUL, which separates the arguments in the file
}

int write_args(int argc, wchar_t** argv) {
    std::string content;
    for (int i = 3; i < argc; ++i) content += utf8(argv[i]);
    const HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) return MISUSE;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(file);
    return ok && written == content.size() ? 0 : MISUSE;
}

int check_stdin() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    char buffer[16] = {};
    DWORD got = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return 3;
    if (!::ReadFile(input, buffer, sizeof buffer, &got, nullptr) || got == 0) return 2;
    return std::string(buffer, got) == "ping" ? 0 : 3;
}

int check_handle(const wchar_t* value, const wchar_t* expected_path) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(value, nullptr, 10)));
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags)) return 0;
    wchar_t name[MAX_PATH * 2] = {};
    wchar_t expected[MAX_PATH * 2] = {};
    const DWORD length = ::GetFinalPathNameByHandleW(handle, name, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= MAX_PATH * 2) return 0;  // open, but not a file: some other handle
    const HANDLE reopened = ::CreateFileW(expected_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reopened == INVALID_HANDLE_VALUE) return MISUSE;
    const DWORD expected_length = ::GetFinalPathNameByHandleW(reopened, expected, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    ::CloseHandle(reopened);
    if (expected_length == 0) return MISUSE;
    return ::lstrcmpiW(name, expected) == 0 ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return MISUSE;
    const std::wstring mode = argv[1];
    if (mode == L"args" && argc >= 3) return write_args(argc, argv);
    if (mode == L"stdin" && argc == 2) return check_stdin();
    if (mode == L"handle" && argc == 4) return check_handle(argv[2], argv[3]);
    return MISUSE;
}
