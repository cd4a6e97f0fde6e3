// Windows side of platform.h's environment and processes: this process's variables (UTF-16
// inside, UTF-8 across the boundary) and id, and the children it starts with CreateProcessW.
#include "platform/native.h"

#include <cstddef>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_error.h"
#include "platform/win32_handle.h"
#include "platform/win32_text.h"

namespace qor::platform {
namespace {

// An environment variable name as UTF-16: not empty, no '=' (which separates name from value
// in the environment block) and no NUL.
std::optional<std::wstring> env_name(const char* name) {
    if (name == nullptr) return std::nullopt;
    const std::string_view text(name);
    if (text.empty() || text.find('=') != std::string_view::npos) return std::nullopt;
    return wide_from_utf8(text);
}

// A value's current text, or nothing when the variable is not set.
std::optional<std::wstring> read_env(const std::wstring& name) {
    std::wstring buffer(128, L'\0');
    // The value can grow between the size query and the read; a few rounds settle it.
    for (int round = 0; round < 8; ++round) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // Zero is both "empty value" and "failure"; only the error tells them apart.
            if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
            return std::wstring();
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.assign(length, L'\0');  // length counts the terminator here
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Environment

std::optional<EnvValue> get_env(const char* name) {
    const auto wide_name = env_name(name);
    if (!wide_name) return std::nullopt;
    const auto value = read_env(*wide_name);
    if (!value) return std::nullopt;
    EnvValue result;
    result.text = wtf8_from_wide(*value, result.valid_unicode);
    return result;
}

Result<void, std::error_code> set_env(const char* name, std::string_view value) {
    const auto wide_name = env_name(name);
    if (!wide_name || contains_nul(value)) return invalid_argument();
    const auto wide_value = wide_from_utf8(value);
    if (!wide_value) return invalid_argument();
    if (!::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) return last_error();
    return {};
}

Result<void, std::error_code> unset_env(const char* name) {
    const auto wide_name = env_name(name);
    if (!wide_name) return invalid_argument();
    if (::SetEnvironmentVariableW(wide_name->c_str(), nullptr)) return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_ENVVAR_NOT_FOUND) return system_error(error);
    return {};
}

HomeRules home_rules() { return HomeRules::Windows; }

// ---------------------------------------------------------------------------------------
// Processes

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    // Whether the process can be opened for a limited query is the whole test: any failure,
    // access denied included, answers false.
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    ::CloseHandle(process);
    return true;
}

namespace {

// The exit code a child ended by terminate() reports.
constexpr UINT TERMINATED_EXIT_CODE = 1;

// Appends one argument so that the C runtime's command-line parser (CommandLineToArgvW
// rules) gives it back unchanged: quoted when empty or holding white space or quotes,
// backslashes doubled only where they precede a quote.
void append_quoted_argument(std::string& command_line, std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        command_line += arg;
        return;
    }
    command_line += '"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            command_line.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            command_line.append(backslashes * 2 + 1, '\\');
        } else {
            command_line.append(backslashes, '\\');
        }
        command_line += arg[i];
    }
    command_line += '"';
}

// The program name leads the command line; the parser reads it up to the first white space
// or between quotes, without backslash escapes, so it cannot hold a quote.
std::optional<std::wstring> build_command_line(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty() || program.find('"') != std::string::npos || contains_nul(program)) return std::nullopt;
    std::string command_line;
    if (program.find_first_of(" \t") != std::string::npos) {
        command_line = "\"" + program + "\"";
    } else {
        command_line = program;
    }
    for (const auto& arg : args) {
        if (contains_nul(arg)) return std::nullopt;
        command_line += ' ';
        append_quoted_argument(command_line, arg);
    }
    return wide_from_utf8(command_line);
}

bool is_plain_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Finds program the way CreateProcessW would ("gh" means "gh.exe"), but only in the
// directories of PATH: CreateProcessW's own search looks into the current directory and the
// caller's own directory first, so a gh.exe dropped into either would be run instead.
Result<std::filesystem::path, std::error_code> find_program(const std::wstring& program) {
    std::filesystem::path name(program);
    if (!name.has_extension()) name += L".exe";
    if (name.has_parent_path() || name.has_root_path()) {
        if (is_plain_file(name)) return name;
        return Failure{system_error(ERROR_FILE_NOT_FOUND)};
    }
    const std::wstring search_path = read_env(L"PATH").value_or(std::wstring());
    // Entries are separated by ';' outside quotes; quotes protect a ';' inside an entry and
    // are not part of the directory name.
    std::wstring directory;
    bool quoted = false;
    for (std::size_t i = 0; i <= search_path.size(); ++i) {
        const wchar_t c = i < search_path.size() ? search_path[i] : L';';
        if (c == L'"') {
            quoted = !quoted;
        } else if (c == L';' && (!quoted || i == search_path.size())) {
            if (!directory.empty()) {
                std::filesystem::path candidate = std::filesystem::path(directory) / name;
                if (is_plain_file(candidate)) return candidate;
            }
            directory.clear();
            quoted = false;
        } else {
            directory += c;
        }
    }
    return Failure{system_error(ERROR_FILE_NOT_FOUND)};
}

// The attribute list that limits what a child inherits to the handles named in it.
class InheritedHandles {
public:
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

    // handles must stay alive and unchanged until the process has been created.
    Result<void, std::error_code> init(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                         nullptr, nullptr))
            return last_error();
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// An inheritable copy of this process's standard input, or nothing when it has none.
Result<UniqueHandle, std::error_code> inheritable_stdin() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return UniqueHandle();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Failure{last_error()};
    return UniqueHandle(copy);
}

HANDLE process_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

Result<int, std::error_code> exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return Failure{last_error()};
    return static_cast<int>(code);
}

}  // namespace

Result<ChildProcess, std::error_code> ChildProcess::spawn(const std::string& program,
                                                          const std::vector<std::string>& args, StdinMode stdin_mode) {
    auto command_line = build_command_line(program, args);
    const auto wide_program = wide_from_utf8(program);
    if (!command_line || !wide_program) return Failure{invalid_argument()};
    auto executable = find_program(*wide_program);
    if (!executable) return failure_of(std::move(executable));

    // The child's standard streams must be inheritable to be handed over; the attribute list
    // below keeps every other inheritable handle of this process out of the child.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_device.valid()) return Failure{last_error()};
    UniqueHandle input;
    if (stdin_mode == StdinMode::Inherit) {
        auto copy = inheritable_stdin();
        if (!copy) return failure_of(std::move(copy));
        input = std::move(copy).value();
    }
    const HANDLE child_stdin = input.valid() ? input.get() : null_device.get();

    HANDLE handles[2] = {null_device.get(), input.get()};
    InheritedHandles inherited;
    if (auto ready = inherited.init(handles, input.valid() ? 2 : 1); !ready) return failure_of(std::move(ready));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_stdin;
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = inherited.get();

    PROCESS_INFORMATION info{};
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (!::CreateProcessW(executable.value().c_str(), command_line->data(), nullptr, nullptr, TRUE, flags, nullptr,
                          nullptr, &startup.StartupInfo, &info))
        return Failure{last_error()};
    UniqueHandle thread(info.hThread);
    ChildProcess child(reinterpret_cast<std::intptr_t>(info.hProcess));
    child.pid_ = static_cast<std::uint32_t>(info.dwProcessId);
    return child;
}

void ChildProcess::release() noexcept {
    if (native_ == -1) return;
    const HANDLE process = process_handle(native_);
    ::TerminateProcess(process, TERMINATED_EXIT_CODE);
    ::WaitForSingleObject(process, INFINITE);
    ::CloseHandle(process);
    native_ = -1;
}

Result<std::optional<int>, std::error_code> ChildProcess::try_wait() {
    if (native_ == -1) return Failure{std::make_error_code(std::errc::no_child_process)};
    const HANDLE process = process_handle(native_);
    const DWORD state = ::WaitForSingleObject(process, 0);
    if (state == WAIT_TIMEOUT) return std::optional<int>{};
    if (state != WAIT_OBJECT_0) return Failure{last_error()};
    auto code = exit_code_of(process);
    if (!code) return failure_of(std::move(code));
    ::CloseHandle(process);
    native_ = -1;
    return std::optional<int>{code.value()};
}

Result<void, std::error_code> ChildProcess::terminate() {
    if (native_ == -1) return std::make_error_code(std::errc::no_child_process);
    const HANDLE process = process_handle(native_);
    if (::TerminateProcess(process, TERMINATED_EXIT_CODE)) return {};
    const DWORD error = ::GetLastError();
    // A child that has ended already refuses termination with access denied; it is as good
    // as terminated, like a POSIX child that has become a zombie.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};
    return system_error(error);
}

Result<int, std::error_code> ChildProcess::wait() {
    if (native_ == -1) return Failure{std::make_error_code(std::errc::no_child_process)};
    const HANDLE process = process_handle(native_);
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return Failure{last_error()};
    auto code = exit_code_of(process);
    if (!code) return failure_of(std::move(code));
    ::CloseHandle(process);
    native_ = -1;
    return code.value();
}

}  // namespace qor::platform
