// POSIX side of path_owner.h: lstat for the name itself, stat for where a link leads.
#include "platform/path_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/native.h"

namespace qor::platform {
namespace {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// True when gid is this user's own group: its primary group, with no member but this user.
bool private_group(gid_t gid) {
    if (gid != ::getegid()) return false;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* found_user = nullptr;
    if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size(), &found_user) != 0 || !found_user) return false;
    const std::string name = user.pw_name;
    std::vector<char> group_buffer(65536);
    group entry{};
    group* found_group = nullptr;
    if (::getgrgid_r(gid, &entry, group_buffer.data(), group_buffer.size(), &found_group) != 0 || !found_group)
        return false;
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (name != *member) return false;
    return true;
}

std::optional<std::string> judge(const struct stat& status, std::string_view what) {
    if (!trusted_owner(status.st_uid)) return std::string(what) + "owned by uid " + std::to_string(status.st_uid);
    if (S_ISLNK(status.st_mode)) return std::nullopt;  // a link's own mode means nothing
    if ((status.st_mode & S_IWOTH) != 0) return std::string(what) + "writable by others";
    if ((status.st_mode & S_IWGRP) != 0 && !private_group(status.st_gid))
        return std::string(what) + "writable by group " + std::to_string(status.st_gid);
    return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>, std::error_code> ownership_problem(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return Failure{last_error()};
    }
    if (!S_ISLNK(status.st_mode)) return judge(status, "");
    if (std::optional<std::string> link = judge(status, "a link ")) return link;
    // A link that leads nowhere (missing, a loop) holds nothing to rely on; whatever uses the
    // path meets the error itself.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return std::optional<std::string>{};
    std::optional<std::string> problem = judge(target, "");
    if (problem) *problem = "leads to a file " + *problem;
    return problem;
}

Result<DirectoryOwnership, std::error_code> directory_ownership(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DirectoryOwnership{};
        return Failure{last_error()};
    }
    if (!S_ISDIR(status.st_mode)) return DirectoryOwnership{};
    return DirectoryOwnership{true, judge(status, "")};
}

}  // namespace qor::platform
