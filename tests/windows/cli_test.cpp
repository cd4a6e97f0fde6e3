// qor.exe, the command line on Windows, run as a real child process: its version, its
// standard streams byte for byte through files and pipes, a home whose name is not ASCII,
// and qor listen stopping on a console's Ctrl-Break. What it shares with POSIX is proved by
// tests/cli natively.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <qor/sync_prompt.h>
#include <qor/version.h>

#include "cli/background_run.h"
#include "cli/expected_version.h"
#include "unit/sqlite_probe.h"
#include "windows_test_support.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::filesystem::path qor_exe() { return executable_dir() / "qor.exe"; }

// This process's whole environment: a Windows program needs SystemRoot and its like, and under
// Wine a child needs Wine's variables too.
Environment inherited_environment() {
    Environment env;
    wchar_t* const block = ::GetEnvironmentStringsW();
    if (block == nullptr) {
        ADD_FAILURE() << "cannot read the environment: Windows error " << ::GetLastError();
        return env;
    }
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text(entry);
        // A name may start with '=' (the current directory of a drive, "=C:=C:\...").
        const std::size_t equals = text.find(L'=', 1);
        if (equals == std::wstring::npos) continue;
        env[narrow(text.substr(0, equals))] = narrow(text.substr(equals + 1));
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

// A pipe to or from qor.exe through the C runtime's _popen, which runs the command line
// through cmd.exe as a shell pipeline would. Closed (and waited for) by its owner.
class QorPipe {
public:
    QorPipe(const std::string& args, const char* mode) {
        // cmd.exe /c drops the outer quotes of a line that starts with one.
        const std::string line = "\"\"" + narrow(qor_exe().native()) + "\" " + args + "\"";
        pipe_ = ::_popen(line.c_str(), mode);
        if (pipe_ == nullptr) ADD_FAILURE() << "cannot start " << line;
    }
    QorPipe(const QorPipe&) = delete;
    QorPipe& operator=(const QorPipe&) = delete;
    ~QorPipe() {
        if (pipe_ != nullptr) ::_pclose(pipe_);
    }

    std::string read_all() {
        std::string text;
        char buffer[4096];
        for (std::size_t got; pipe_ != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe_)) > 0;)
            text.append(buffer, got);
        return text;
    }
    void write(std::string_view bytes) {
        if (pipe_ != nullptr) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), pipe_), bytes.size());
        }
    }
    // The exit status of qor.
    int close() {
        const int status = pipe_ != nullptr ? ::_pclose(pipe_) : -1;
        pipe_ = nullptr;
        return status;
    }

private:
    std::FILE* pipe_ = nullptr;
};

class WinCli : public ::testing::Test {
protected:
    std::filesystem::path home() const { return root_.path() / "home"; }

    Environment environment(const std::filesystem::path& home_dir) const {
        Environment env = inherited_environment();
        env["QOR_HOME"] = narrow(home_dir.native());
        return env;
    }

    QorRun qor(const std::vector<std::string>& args, std::string_view input = {}) const {
        BackgroundRun run(narrow(qor_exe().native()), args, environment(home()), input);
        if (!run.started()) return {};
        return run.wait(60s);
    }

    // The bodies in the spool of owl_id (a flat perch), oldest first.
    std::vector<std::string> spooled_bodies(const std::string& owl_id) const {
        SqliteProbe spool(home() / "owlery" / owl_id / "spool.db", SQLITE_OPEN_READWRITE);
        std::vector<std::string> bodies;
        for (const auto& row : spool.rows("SELECT body FROM messages ORDER BY id"))
            bodies.push_back(row[0].value_or(""));
        return bodies;
    }

    TempDir root_;
};

TEST_F(WinCli, VersionNamesQorAndTheSqliteItRunsOn) {
    const std::string expected = expected_version_line();
    for (const char* ask : {"--version", "-V", "version"}) {
        SCOPED_TRACE(ask);
        const QorRun run = qor({ask});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, expected) << "one line, ended by a line feed alone";
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(WinCli, PromptWritesTheEnvelopeByteForByteToAFileAndThroughAPipe) {
    const std::string envelope = render_prompt_envelope();
    ASSERT_NE(envelope.find('\n'), std::string::npos) << "the proof needs line feeds a text mode would change";
    const QorRun run = qor({"prompt"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, envelope);

    QorPipe pipe("prompt", "rb");
    EXPECT_EQ(pipe.read_all(), envelope);
    EXPECT_EQ(pipe.close(), 0);
}

TEST_F(WinCli, SendTakesABinaryBodyFromStandardInputUnchanged) {
    // Every byte value, NUL and Ctrl-Z (a text-mode end of input) among them, then CR LF
    // line ends, a lone CR and a lone LF.
    std::string body;
    for (int byte = 0; byte < 256; ++byte) body += static_cast<char>(byte);
    body += "first line\r\nsecond line\r\nlone cr\rlone lf\n\x1a after ctrl-z";

    const QorRun from_file = qor({"send", "file-owl", "--from", "tester", "-"}, body);
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out.rfind("spooled", 0), 0u) << from_file.out;
    EXPECT_EQ(spooled_bodies("file-owl"), std::vector<std::string>{body});

    const ScopedEnv qor_home("QOR_HOME", narrow(home().native()));
    QorPipe pipe("send pipe-owl --from tester -", "wb");
    pipe.write(body);
    EXPECT_EQ(pipe.close(), 0);
    EXPECT_EQ(spooled_bodies("pipe-owl"), std::vector<std::string>{body});
}

// qor.exe mcp and qor.exe hook speak JSON lines on binary streams: a line feed alone ends each
// line, and a body of every byte value (Ctrl-Z among them) passes the send tool unchanged.
TEST_F(WinCli, McpAndHookSpeakJsonLinesOnBinaryStreams) {
    std::string body;
    for (int byte = 0; byte < 256; ++byte) body += static_cast<char>(byte);
    // The same bytes in base64, as the send tool takes a body that is not UTF-8.
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    for (std::size_t i = 0; i < body.size(); i += 3) {
        const auto byte_at = [&](std::size_t at) { return at < body.size() ? static_cast<unsigned char>(body[at]) : 0u; };
        const unsigned group = (byte_at(i) << 16) | (byte_at(i + 1) << 8) | byte_at(i + 2);
        base64 += ALPHABET[(group >> 18) & 63];
        base64 += ALPHABET[(group >> 12) & 63];
        base64 += i + 1 < body.size() ? ALPHABET[(group >> 6) & 63] : '=';
        base64 += i + 2 < body.size() ? ALPHABET[group & 63] : '=';
    }
    const std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\","
        "\"capabilities\":{},\"clientInfo\":{\"name\":\"wine\",\"version\":\"1\"}}}\r\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"send\",\"arguments\":"
        "{\"to\":\"win-sink\",\"body_base64\":\"" + base64 + "\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n";
    const QorRun mcp = qor({"mcp", "--as", "win-owl"}, input);
    EXPECT_EQ(mcp.status, 0) << mcp.err;
    EXPECT_EQ(mcp.out.find('\r'), std::string::npos) << mcp.out;
    EXPECT_NE(mcp.out.find("\"id\":1,\"result\":{\"protocolVersion\":\"2025-11-25\""), std::string::npos) << mcp.out;
    EXPECT_NE(mcp.out.find("\"route\":\"spooled\""), std::string::npos) << mcp.out;
    EXPECT_NE(mcp.out.find("{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"), std::string::npos) << mcp.out;
    EXPECT_EQ(spooled_bodies("win-sink"), std::vector<std::string>{body});

    const QorRun hook = qor({"hook", "codex-stop", "--as", "win-sink"}, "{}");
    EXPECT_EQ(hook.status, 0) << hook.err;
    EXPECT_EQ(hook.out.rfind("{\"decision\":\"block\",\"reason\":\"1 new message for win-sink", 0), 0u) << hook.out;
    EXPECT_EQ(hook.out.find('\r'), std::string::npos);
    EXPECT_EQ(qor({"hook", "codex-stop", "--as", "win-sink"}, "{}").out, "");
}

TEST_F(WinCli, AHomeNamedInAnyScriptIsUsedAsGiven) {
    // "hé中": Latin-1 and CJK, which no ANSI code page holds both of.
    const std::filesystem::path dir = root_.path() / L"h\u00e9\u4e2d";
    const std::string dir_text = narrow(dir.native());
    ASSERT_EQ(dir_text.substr(dir_text.size() - 6), "h\xc3\xa9\xe4\xb8\xad");

    const QorRun set = qor({"--home", dir_text, "sync", "set", "declined"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "settings.json")) << "the settings went elsewhere";
    EXPECT_FALSE(std::filesystem::exists(home())) << "QOR_HOME was used instead of --home";

    const QorRun shown = qor({"--home", dir_text, "home"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.substr(0, shown.out.find('\n')), "home    " + dir_text);

    const QorRun status = qor({"--home", dir_text, "sync", "status", "--json"});
    EXPECT_NE(status.out.find("\"state\": \"declined\""), std::string::npos) << status.out;

    // The same home through QOR_HOME, which reaches qor as UTF-16 too.
    BackgroundRun from_env(narrow(qor_exe().native()), {"home"}, environment(dir));
    const QorRun env_run = from_env.wait(60s);
    EXPECT_EQ(env_run.out.substr(0, env_run.out.find('\n')), "home    " + dir_text);
}

TEST_F(WinCli, IdsThatDifferOnlyInCaseAreRefusedNotMerged) {
    const QorRun first = qor({"send", "Owl-A", "--from", "tester", "for Owl-A"});
    ASSERT_EQ(first.status, 0) << first.err;
    for (const char* id : {"owl-a", "OWL-A"}) {
        SCOPED_TRACE(id);
        const QorRun refused = qor({"send", id, "--from", "tester", std::string("for ") + id});
        EXPECT_NE(refused.status, 0) << refused.out;
        EXPECT_NE(refused.err.find("case_collision"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(std::string("\"") + id + "\""), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("\"Owl-A\""), std::string::npos) << refused.err;
        const QorRun listed = qor({"spool", "list", id});
        EXPECT_NE(listed.status, 0) << listed.out;
        EXPECT_EQ(listed.out.find("for Owl-A"), std::string::npos) << "another agent's mail shown: " << listed.out;
    }
    EXPECT_EQ(spooled_bodies("Owl-A"), std::vector<std::string>{"for Owl-A"});
}

TEST_F(WinCli, AHomePastMaxPathServesSendAndTheSpool) {
    std::filesystem::path dir = root_.path();
    while (dir.native().size() < 320) dir /= std::wstring(50, L'p');
    const std::string dir_text = narrow(dir.native());
    const QorRun sent = qor({"--home", dir_text, "send", "far-owl", "--from", "tester", "over a long path"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    const QorRun listed = qor({"--home", dir_text, "spool", "list", "far-owl"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("over a long path"), std::string::npos) << listed.out;
    const QorRun set = qor({"--home", dir_text, "sync", "set", "declined"});
    EXPECT_EQ(set.status, 0) << set.err;
    const QorRun status = qor({"--home", dir_text, "sync", "status", "--json"});
    EXPECT_NE(status.out.find("\"state\": \"declined\""), std::string::npos) << status.out;
    // A listener registers, marks its perch, and unregisters at its time limit.
    const QorRun listened = qor({"--home", dir_text, "listen", "far-owl", "--timeout", "1"});
    EXPECT_EQ(listened.status, 0) << listened.err;
    const QorRun agents = qor({"--home", dir_text, "agents"});
    EXPECT_EQ(agents.status, 0) << agents.err;
    EXPECT_EQ(agents.out.find("far-owl"), std::string::npos) << "still registered: " << agents.out;
}

// The application manifest of an executable built here, as Windows reads it.
std::string manifest_of(const std::filesystem::path& executable) {
    const HMODULE module =
        ::LoadLibraryExW(executable.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return {};
    std::string text;
    if (const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        const HGLOBAL loaded = ::LoadResource(module, found);
        const void* bytes = loaded == nullptr ? nullptr : ::LockResource(loaded);
        if (bytes != nullptr) text.assign(static_cast<const char*>(bytes), ::SizeofResource(module, found));
    }
    ::FreeLibrary(module);
    return text;
}

TEST_F(WinCli, ExecutablesAskForUtf8AndLongPathsInTheirManifest) {
    for (const std::filesystem::path& executable : {qor_exe(), qor_exe().parent_path() / "sync_prompt_render.exe"}) {
        SCOPED_TRACE(narrow(executable.native()));
        const std::string manifest = manifest_of(executable);
        ASSERT_FALSE(manifest.empty()) << "no manifest resource";
        EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos) << manifest;
        EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
    }
}

// Every file under dir with its bytes, so that a run can be shown to have changed none.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[narrow(entry.path().native())] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

TEST_F(WinCli, InspectionsAndDoctorReadWhatQorWroteAndChangeNothing) {
    // A row whose pid no process has, and a message in the spool of an agent never registered.
    const QorRun registered = qor({"register", "gone-owl", "127.0.0.1:9", "--pid", "4294967295"});
    ASSERT_EQ(registered.status, 0) << registered.err;
    const QorRun sent = qor({"send", "mail-owl", "--from", "tester", "hello"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "spooled (not registered)\n");
    const auto before = files_under(home());

    const QorRun agents = qor({"agents", "--json"});
    EXPECT_EQ(agents.status, 0) << agents.err;
    EXPECT_NE(agents.out.find("\"id\": \"gone-owl\""), std::string::npos) << agents.out;
    EXPECT_NE(agents.out.find("\"alive\": false"), std::string::npos) << agents.out;
    const QorRun listed = qor({"spool", "list", "mail-owl"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("hello"), std::string::npos) << listed.out;
    const QorRun counted = qor({"spool", "count"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_NE(counted.out.find("mail-owl"), std::string::npos) << counted.out;

    const QorRun doctor = qor({"doctor"});
    EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
    EXPECT_NE(doctor.out.find("qor prune removes the row"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("\"mail-owl\" is not registered"), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find("error "), std::string::npos) << doctor.out;
    EXPECT_EQ(files_under(home()), before);

    const QorRun missing = qor({"--home", narrow((root_.path() / "typo").native()), "agents"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("qor: no home at "), std::string::npos) << missing.err;
}

// A home shared with the POSIX build holds a perch under an id Windows refuses, which only the
// verbatim form can make here. spool count and doctor name it, and open nothing under it
// (where "dot." would lose its dot and lead to the perch of "dot"). Wine lists no directory
// named for a device (CON) or with a trailing space, so those cases need a Windows machine or a
// perch the POSIX build made; the rule itself is is_reserved_path_component's.
TEST_F(WinCli, APerchUnderAnIdWindowsRefusesIsReportedNeverPassedOver) {
    const QorRun sent = qor({"send", "dot", "--from", "tester", "for dot"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::wstring perch = L"\\\\?\\" + std::filesystem::absolute(home() / "owlery").native() + L"\\dot.";
    const std::wstring spool = perch + L"\\spool.db";
    // Removed in the verbatim form too: the temporary directory's removal would take "dot." for
    // "dot".
    struct Remove {
        const std::wstring& perch;
        const std::wstring& spool;
        ~Remove() {
            ::DeleteFileW(spool.c_str());
            ::RemoveDirectoryW(perch.c_str());
        }
    } const remove{perch, spool};
    ASSERT_TRUE(::CreateDirectoryW(perch.c_str(), nullptr)) << ::GetLastError();
    const HANDLE file = ::CreateFileW(spool.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    ::CloseHandle(file);

    const QorRun counted = qor({"spool", "count", "--json"});
    EXPECT_NE(counted.status, 0) << counted.out;
    EXPECT_NE(counted.err.find("the id \"dot.\" is a name this platform refuses"), std::string::npos) << counted.err;
    EXPECT_NE(counted.out.find("\"owl\": \"dot.\""), std::string::npos) << counted.out;
    EXPECT_NE(counted.out.find("\"owl\": \"dot\""), std::string::npos) << counted.out;

    const QorRun doctor = qor({"doctor"});
    EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
    EXPECT_NE(doctor.out.find("the name \"dot.\" is an agent id this platform refuses"), std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find("\"dot\" is not registered"), std::string::npos) << doctor.out;
}

// Under Wine an access list is kept as Unix mode bits, and the files the Windows build creates
// get the umask's mode, which lets everyone read them: there every store is reported (a
// private one, which is not, needs a Windows machine; the rules are in access_list_test.cpp).
TEST_F(WinCli, DoctorReportsAStoreWhoseAccessListLetsOthersReadIt) {
    const QorRun sent = qor({"send", "shared-owl", "--from", "tester", "private"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const auto spool = home() / "owlery" / "shared-owl" / "spool.db";
    ASSERT_EQ(test::set_access_list(spool, L"D:P(A;;FA;;;ME)(A;;FR;;;WD)"), 0ul);

    const QorRun doctor = qor({"doctor", "--json"});
    EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
    std::vector<std::string> found;
    const std::string code = "\"code\": \"acl_not_private\"";
    for (std::size_t at = doctor.out.find(code); at != std::string::npos; at = doctor.out.find(code, at + 1)) {
        std::string entry = doctor.out.substr(at, doctor.out.find('}', at) - at);
        if (entry.find("shared-owl") != std::string::npos) found.push_back(std::move(entry));
    }
    ASSERT_EQ(found.size(), 1u) << doctor.out;
    EXPECT_NE(found[0].find("its access list lets others read it"), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("spool.db"), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("(Everyone)"), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("icacls"), std::string::npos) << "no hint: " << found[0];
}

// qor listen runs until it is asked to stop; each stop unregisters it and ends it within about
// 1 s plus the close's drain of 2 s at most, well inside the 5 s a closing console leaves. The
// processes under Wine are slow to start and end, so this suite is a slow one.
class WinCliListenSlow : public WinCli {
protected:
    std::vector<std::string> registered_ids() const {
        const std::filesystem::path registry = home() / "owlery" / ".registry";
        if (!std::filesystem::exists(registry)) return {};
        SqliteProbe probe(registry, SQLITE_OPEN_READWRITE);
        // The file comes a moment before its table.
        if (probe.rows("SELECT name FROM sqlite_master WHERE name = 'agents'").empty()) return {};
        std::vector<std::string> ids;
        for (const auto& row : probe.rows("SELECT id FROM agents ORDER BY id")) ids.push_back(row[0].value_or(""));
        return ids;
    }

    // qor listen with a time limit far beyond what a test waits for: only a stop ends it in time.
    BackgroundRun start_listen(ConsoleGroup group) const {
        return BackgroundRun(narrow(qor_exe().native()), {"listen", "stop-owl", "--timeout", "120"},
                             environment(home()), {}, group);
    }

    // It ended soon after it was asked, through its own way out: unregistered.
    void expect_stopped(BackgroundRun& listen, Clock::time_point asked, bool exit_zero) const {
        const QorRun run = listen.wait(60s);
        if (exit_zero) {
            EXPECT_EQ(run.status, 0) << run.err;
        }
        // Standard error holds the one line that said where it listened, and nothing else. It
        // is binary as standard output is, so the line ends in LF alone, as on POSIX.
        const std::string said = "qor: listening as stop-owl at 127.0.0.1:";
        const std::string home_said = " (home " + narrow(home().native()) + ")\n";
        EXPECT_TRUE(run.err.starts_with(said)) << run.err;
        EXPECT_TRUE(run.err.ends_with(home_said)) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        const auto took = Clock::now() - asked;
        std::cout << "qor listen ended " << std::chrono::duration<double>(took).count() << " s after the stop\n";
        EXPECT_LT(took, 8s) << "1 s to see the stop, 2 s of drain at most, and room for Wine on a loaded machine";
        EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
        EXPECT_TRUE(registered_ids().empty()) << "still registered after the stop";
    }

    bool becomes_registered(const std::string& owl_id, std::chrono::seconds limit) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (registered_ids() == std::vector<std::string>{owl_id}) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// Raises a console control event in the process pid as Windows does: a new thread in that
// process runs CtrlRoutine, which kernelbase.dll exports and which lies at the same address in
// every process, with the event; it calls the process's handlers in turn. The route for an
// event that GenerateConsoleCtrlEvent cannot send (Wine sends none to a process group) and for
// a console's closing, which no call sends.
bool raise_control_event(std::uint32_t pid, DWORD event) {
    const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
    const FARPROC routine = kernelbase != nullptr ? ::GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
    if (routine == nullptr) return false;
    const HANDLE process = ::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                             PROCESS_VM_READ | PROCESS_VM_WRITE,
                                         FALSE, pid);
    if (process == nullptr) return false;
    const HANDLE thread = ::CreateRemoteThread(process, nullptr, 0,
                                               reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                                   reinterpret_cast<void*>(routine)),
                                               reinterpret_cast<void*>(static_cast<std::uintptr_t>(event)), 0, nullptr);
    if (thread != nullptr) ::CloseHandle(thread);
    ::CloseHandle(process);
    return thread != nullptr;
}

TEST_F(WinCliListenSlow, StopsOnACtrlBreakSentToItsProcessGroup) {
    BackgroundRun listen = start_listen(ConsoleGroup::Own);
    ASSERT_TRUE(becomes_registered("stop-owl", 30s)) << listen.output_so_far();
    const auto asked = Clock::now();
    if (!listen.interrupt()) {
        const DWORD error = ::GetLastError();
        if (running_under_wine()) {
            GTEST_SKIP() << "Wine 8 sends no Ctrl-Break to a process group, with a terminal for its console or "
                            "without (GenerateConsoleCtrlEvent fails, here with Windows error "
                         << error << "); StopsOnEveryConsoleEventRaisedInIt raises the events in qor.exe instead";
        }
        FAIL() << "Ctrl-Break not sent: Windows error " << error;
    }
    expect_stopped(listen, asked, true);
}

// The events as the system raises them in qor.exe, the console's closing among them, which
// no program can send. The child shares the test's group: a process that heads a group of its
// own has Ctrl-C turned off, and Wine then runs none of its handlers at all.
TEST_F(WinCliListenSlow, StopsOnEveryConsoleEventRaisedInIt) {
    struct Case {
        const char* name;
        DWORD event;
    };
    for (const Case& c : {Case{"Ctrl-C", CTRL_C_EVENT}, Case{"Ctrl-Break", CTRL_BREAK_EVENT},
                          Case{"closing the console", CTRL_CLOSE_EVENT}}) {
        SCOPED_TRACE(c.name);
        BackgroundRun listen = start_listen(ConsoleGroup::Shared);
        ASSERT_TRUE(becomes_registered("stop-owl", 30s)) << listen.output_so_far();
        const auto asked = Clock::now();
        ASSERT_TRUE(raise_control_event(listen.pid(), c.event)) << "Windows error " << ::GetLastError();
        // A closing console ends the process once the handler returns, with a status of the
        // system's choosing.
        expect_stopped(listen, asked, c.event != CTRL_CLOSE_EVENT);
    }
}

}  // namespace
}  // namespace qor::test
