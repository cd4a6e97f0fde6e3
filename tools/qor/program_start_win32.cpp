#include "program_start.h"

#include "platform/native.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>

namespace qor::cli {
namespace {

struct LocalFreer {
    void operator()(wchar_t** arguments) const noexcept { ::LocalFree(arguments); }
};

// One UTF-16 argument as UTF-8, through the system's own converter, which refuses a lone
// surrogate rather than putting U+FFFD in its place.
std::optional<std::string> utf8_of(const wchar_t* wide) {
    const int wide_length = static_cast<int>(std::wcslen(wide));
    if (wide_length == 0) return std::string();
    const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, wide_length, nullptr, 0, nullptr,
                                             nullptr);
    if (length <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, wide_length, text.data(), length, nullptr, nullptr);
    return text;
}

}  // namespace

void use_binary_standard_streams() noexcept {
    // A stream that is not open has no mode to set; reading or writing it fails on its own.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

Result<std::vector<std::string>, std::string> program_arguments(int /*argc*/, char** /*argv*/) {
    int count = 0;
    const std::unique_ptr<wchar_t*, LocalFreer> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!wide) return Failure{"cannot read the command line (Windows error " + std::to_string(::GetLastError()) + ")"};
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> argument = utf8_of(wide.get()[i]);
        if (!argument) return Failure{"argument " + std::to_string(i) + " is not valid Unicode"};
        arguments.push_back(std::move(*argument));
    }
    return arguments;
}

}  // namespace qor::cli
