#pragma once
// Systems that give every user a group of their own (with a umask of 002) make the user's files
// writable by that group: such a file is still the user's alone. A group counts as private to a user
// when it is the user's primary group and lists no other member.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>

namespace Morvex
{
// getpwuid_r and getgrgid_r: the user's primary group, and its members other than the user.
inline bool GroupIsPrivateTo(gid_t group, uid_t user)
{
    char userBuffer[4096];
    char groupBuffer[16384];
    passwd pw{};
    passwd* foundUser = nullptr;
    if (::getpwuid_r(user, &pw, userBuffer, sizeof(userBuffer), &foundUser) != 0 || foundUser == nullptr ||
        pw.pw_gid != group)
        return false;
    struct group gr
    {
    };
    struct group* foundGroup = nullptr;
    if (::getgrgid_r(group, &gr, groupBuffer, sizeof(groupBuffer), &foundGroup) != 0 || foundGroup == nullptr)
        return false;
    for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member)
        if (std::strcmp(*member, pw.pw_name) != 0)
            return false;
    return true;
}

// Whether another user than the file's owner may write to it through its mode: others may, or a
// group that is not the owner's private one.
inline bool OthersMayWrite(const struct stat& st)
{
    return (st.st_mode & S_IWOTH) != 0 ||
           ((st.st_mode & S_IWGRP) != 0 && !GroupIsPrivateTo(st.st_gid, st.st_uid));
}
} // namespace Morvex
