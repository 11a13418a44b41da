// The debug heap's reservation calls on Windows, checked against what VirtualQuery says of the pages.

#include "MemoryPlatform.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

using namespace Morvex;

namespace
{
DWORD StateOf(void* at)
{
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(at, &info, sizeof(info)) != sizeof(info))
        return 0;
    return info.State;
}
} // namespace

TEST(MemoryPlatformWindows, ReserveCommitDecommitRelease)
{
    const uint64 page = MemoryPlatform::PageSize();
    ASSERT_GE(page, 4096u);
    constexpr uint64 kSize = 1 << 20;
    auto* base = static_cast<unsigned char*>(MemoryPlatform::Reserve(kSize));
    ASSERT_NE(base, nullptr);
    // Reserved only: no memory behind it yet.
    EXPECT_EQ(StateOf(base), static_cast<DWORD>(MEM_RESERVE));

    unsigned char* inside = base + 4 * page;
    ASSERT_TRUE(MemoryPlatform::Commit(inside, 2 * page));
    EXPECT_EQ(StateOf(inside), static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(StateOf(inside + page), static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(StateOf(base), static_cast<DWORD>(MEM_RESERVE)) << "only the range asked for is committed";
    EXPECT_EQ(inside[0], 0);
    inside[0] = 7;
    inside[2 * page - 1] = 9;

    // Decommitted pages stay reserved (nothing else can land there) and come back zeroed.
    MemoryPlatform::Decommit(inside, 2 * page);
    EXPECT_EQ(StateOf(inside), static_cast<DWORD>(MEM_RESERVE));
    ASSERT_TRUE(MemoryPlatform::Commit(inside, 2 * page));
    EXPECT_EQ(inside[0], 0);
    EXPECT_EQ(inside[2 * page - 1], 0);

    MemoryPlatform::Release(base, kSize);
    EXPECT_EQ(StateOf(base), static_cast<DWORD>(MEM_FREE));
}

TEST(MemoryPlatformWindows, SystemFiguresAndArguments)
{
    SystemMemoryStatus status;
    ASSERT_TRUE(MemoryPlatform::ReadSystemMemoryStatus(status));
    EXPECT_GT(status.totalPhysical, 0u);
    EXPECT_LE(status.availablePhysical, status.totalPhysical);
    EXPECT_LE(status.memoryLoad, 100u);
    EXPECT_GT(status.totalPageFile, 0u);

    // The program's own name comes first, then its arguments, each ending in a NUL.
    char buffer[32768];
    const uint64 used = MemoryPlatform::ReadProcessArguments(buffer, sizeof(buffer));
    ASSERT_GT(used, 0u);
    EXPECT_EQ(buffer[used - 1], '\0');
    const std::string program(buffer);
    EXPECT_NE(program.find("MemoryTests"), std::string::npos) << program;

    // Cut at the capacity: the last argument without its NUL.
    char small[5];
    EXPECT_EQ(MemoryPlatform::ReadProcessArguments(small, sizeof(small)), sizeof(small));
    EXPECT_EQ(std::string(small, sizeof(small)), program.substr(0, sizeof(small)));
    EXPECT_EQ(MemoryPlatform::CurrentThreadId(), static_cast<uint32>(::GetCurrentThreadId()));
}
