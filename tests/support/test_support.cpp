#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace qor::test {

void FakePath::add_script(std::string_view name, std::string_view body) const {
    const auto path = dir_.path() / std::string(name);
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
}

std::uint32_t dead_pid() {
    auto child = platform::ChildProcess::spawn("/bin/true", {}, platform::StdinMode::NullDevice);
    if (!child) {
        ADD_FAILURE() << "cannot start /bin/true: " << child.error().message();
        return 0;
    }
    const std::uint32_t pid = child.value().pid();
    EXPECT_TRUE(child.value().wait()) << "cannot reap the child";
    return pid;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace qor::test
