/*
 * Starts a program as a child process whose three standard streams are files, and lets a test
 * watch, interrupt or await it. The constructor writes the input, opens the streams as inheritable
 * handles, builds the command line and environment block, and starts the child. From then on
 * process_ holds its handle, with -1 for no child, and pid_ its id. wait() takes the handle out of
 * process_ and collects the result; the destructor kills a child nobody awaited.
 */
#include "cli/background_run.h"
#include "cli/qor_runner.h"

#include "platform/native.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/test_support.h"
#include "windows_test_support.h"

namespace qor::test {
namespace {

// A handle that closes itself. Move-only.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) noexcept : handle_(handle) {}
    // The source is left holding null, which valid() rejects, so the handle is closed once
    // although two objects are destroyed.
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&&) = delete;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (valid()) ::CloseHandle(handle_);
    }
    // Two values mean no handle: CreateFileW reports failure as INVALID_HANDLE_VALUE, and a
    // moved-from object holds null.
    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }

private:
    HANDLE handle_;
};

// A file the child inherits as one of its standard streams.
OwnedHandle inheritable_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Full sharing lets output_so_far() open stdout for reading while the child still has it open
    // for writing.
    OwnedHandle file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) ADD_FAILURE() << "cannot open " << path << ": Windows error " << ::GetLastError();
    return file;
}

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it back: quoted when
// empty or holding white space or a quote, backslashes doubled where a quote follows them.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote: one
        // backslash and a quote become three backslashes and a quote. Before any other character
        // backslashes stand for themselves.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote comes next, so a trailing run is doubled: two become four, and the quote
    // still ends the argument.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

HANDLE process_of(std::intptr_t process) { return reinterpret_cast<HANDLE>(process); }

}  // namespace

BackgroundRun::BackgroundRun(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                             std::string_view input, ConsoleGroup group) {
    // The streams go through files in a directory of their own, so no pipe can fill up.
    write_file(io_.path() / "stdin", input);
    const OwnedHandle in = inheritable_file(io_.path() / "stdin", GENERIC_READ, OPEN_EXISTING);
    const OwnedHandle out = inheritable_file(io_.path() / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
    const OwnedHandle err = inheritable_file(io_.path() / "stderr", GENERIC_WRITE, CREATE_ALWAYS);
    if (!in.valid() || !out.valid() || !err.valid()) return;

    const std::wstring wide_program = widen(program);
    std::wstring command_line;
    append_argument(command_line, wide_program);
    for (const std::string& arg : args) {
        command_line += L' ';
        append_argument(command_line, widen(arg));
    }
    // name=value entries, each ended by a NUL, and one more NUL at the end.
    std::wstring block;
    // The NUL is added as a character; a string literal would end at it and add nothing.
    for (const auto& [name, value] : env) block += widen(name) + L'=' + widen(value) + L'\0';
    block += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.get();
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION started{};
    // A new group has the child's pid as its id, which is the group interrupt() sends the break
    // to.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (group == ConsoleGroup::Own ? CREATE_NEW_PROCESS_GROUP : 0);
    // CreateProcessW may write into the command line, hence data() on a string of our own. TRUE
    // hands the inheritable stream handles down.
    if (!::CreateProcessW(wide_program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                          nullptr, &startup, &started)) {
        ADD_FAILURE() << "cannot start " << program << ": Windows error " << ::GetLastError();
        return;
    }
    ::CloseHandle(started.hThread);
    process_ = reinterpret_cast<std::intptr_t>(started.hProcess);
    pid_ = started.dwProcessId;
}

BackgroundRun::~BackgroundRun() {
    // The wait after the kill ensures the child has let go of its files before io_, a member, is
    // destroyed.
    if (process_ == -1) return;
    ::TerminateProcess(process_of(process_), 1);
    ::WaitForSingleObject(process_of(process_), INFINITE);
    ::CloseHandle(process_of(process_));
}

std::string BackgroundRun::output_so_far() const { return read_file(io_.path() / "stdout"); }

bool BackgroundRun::interrupt() const {
    return process_ != -1 && ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) != 0;
}

QorRun BackgroundRun::wait(std::chrono::milliseconds limit) {
    QorRun run;
    if (process_ == -1) return run;
    // With process_ back at -1, the destructor leaves this handle alone and a second wait()
    // returns an empty run.
    const HANDLE process = process_of(std::exchange(process_, -1));
    if (::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, INFINITE);
        ADD_FAILURE() << "the child did not end within " << limit.count() << " ms";
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code)) run.status = static_cast<int>(code);
    else ADD_FAILURE() << "cannot read the child's exit code: Windows error " << ::GetLastError();
    ::CloseHandle(process);
    // Read only after the process has ended, so both files hold everything it wrote.
    run.out = read_file(io_.path() / "stdout");
    run.err = without_symbolizer_lines(read_file(io_.path() / "stderr"));
    return run;
}

}  // namespace qor::test
