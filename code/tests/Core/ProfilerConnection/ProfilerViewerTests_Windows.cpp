// The loopback viewer on Windows: dialled only while the session's event "Local\MorvexProfilerStarted"
// announces it, as a running viewer makes it. The viewer is a real listening socket of the test, and
// the announcement an event the test makes the way a viewer does.

#include "Core/CmdSystem.h"
#include "Core/NativeFile_Windows.h"
#include "Core/Profiler/Profiler.h"
#include "Core/Profiler/ProfilerProtocol.h"
#include "Core/ProfilerConnection/ProfilerConnection.h"
#include "TestSockets.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Morvex;
using namespace Morvex::ProfilerProtocol;
using namespace Morvex::Test;

namespace
{
// The event a running viewer holds for as long as it listens, owned by `ownerSid` (text form; empty:
// this process's user). The owner is written into the event's security descriptor: a viewer's event
// gets its maker as owner by default on Windows, while Wine leaves an event made without a descriptor
// with no owner at all.
class ViewerAnnouncement
{
public:
    explicit ViewerAnnouncement(const std::wstring& ownerSid = L"")
    {
        std::wstring owner = ownerSid;
        if (owner.empty())
        {
            HANDLE raw = nullptr;
            if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
                return;
            ScopedKernelHandle token(raw);
            BYTE buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
            DWORD size = sizeof(buffer);
            LPWSTR text = nullptr;
            if (!::GetTokenInformation(token.Get(), TokenUser, buffer, size, &size) ||
                !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
                return;
            owner = text;
            ::LocalFree(text);
        }
        // Everyone may open it, as a viewer's announcement is meant to be found.
        const std::wstring sddl = L"O:" + owner + L"D:(A;;GA;;;WD)";
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &descriptor, nullptr))
            return;
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
        m_event.Reset(::CreateEventW(&attributes, TRUE, FALSE, L"Local\\MorvexProfilerStarted"));
        ::LocalFree(descriptor);
    }
    bool Made() const { return static_cast<bool>(m_event); }

private:
    ScopedKernelHandle m_event;
};

// The test's viewer: a listening socket on 127.0.0.1.
class LoopbackViewer
{
public:
    LoopbackViewer() : m_listener(ListenLoopback(4, port)) {}
    ~LoopbackViewer()
    {
        CloseSocket(m_connection);
        CloseSocket(m_listener);
    }
    bool Listening() const { return m_listener != kNoSocket; }
    // Whether a connection waits now (the program dials before Activate returns).
    bool HasCaller() const { return WaitReadable(m_listener, 0); }
    bool Accept()
    {
        if (!WaitReadable(m_listener, 5000))
            return false;
        m_connection = AcceptConnection(m_listener);
        return m_connection != kNoSocket;
    }
    bool ReadPacket(uint16_t& type, std::vector<uint8_t>& payload)
    {
        uint32_t header = 0;
        if (!ReadExactly(&header, 4))
            return false;
        type = HeaderType(header);
        payload.resize(HeaderLength(header));
        return ReadExactly(payload.data(), payload.size());
    }

    uint16_t port = 0;

private:
    bool ReadExactly(void* out, size_t size)
    {
        char* at = static_cast<char*>(out);
        while (size > 0)
        {
            if (!WaitReadable(m_connection, 5000))
                return false;
            const std::ptrdiff_t n = ReceiveSome(m_connection, at, size);
            if (n <= 0)
                return false;
            at += n;
            size -= size_t(n);
        }
        return true;
    }

    TestSocket m_listener = kNoSocket;
    TestSocket m_connection = kNoSocket;
};

// Whether the system names the process behind each end of a loopback connection (the program trusts
// a loopback viewer only when it can tell whose it is). Wine names none (process id 0 on every row of
// its TCP table, this process's own sockets included).
bool SystemNamesLoopbackOwners()
{
    uint16_t port = 0;
    TestSocket listener = ListenLoopback(1, port);
    TestSocket caller = ConnectLoopback(port);
    TestSocket accepted = caller != kNoSocket ? AcceptConnection(listener) : kNoSocket;
    bool named = false;
    std::vector<BYTE> table(1 << 16);
    DWORD size = static_cast<DWORD>(table.size());
    if (accepted != kNoSocket && ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET,
                                                       TCP_TABLE_OWNER_PID_CONNECTIONS, 0) == NO_ERROR)
    {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i)
            if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port &&
                rows->table[i].dwOwningPid == ::GetCurrentProcessId())
                named = true;
    }
    CloseSocket(accepted);
    CloseSocket(caller);
    CloseSocket(listener);
    return named;
}

class ProfilerViewerAnnouncement : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!CmdSystem::IsInitialized())
            CmdSystem::Init();
        Profiler::Init(Profiler::StartOptions{});
        // The listener a program opens when it dials nobody takes any free port, not the viewer's.
        ProfilerSendThread::SetListenPort(0);
    }
    void SetUp() override
    {
        if (!Profiler::IsSupported())
            GTEST_SKIP() << "no rdtscp";
    }
    void TearDown() override
    {
        Profiler::Activate(false);
        ProfilerSendThread::SetListenPort(0);
    }
};

// The announced viewer is dialled. Where the system names the listener's process it gets the
// handshake; where it cannot (Wine), the program drops the connection with its warning rather than
// stream to a listener it cannot vouch for.
TEST_F(ProfilerViewerAnnouncement, AnnouncedViewerOnLoopbackIsDialled)
{
    const bool ownersNamed = SystemNamesLoopbackOwners();
    for (const char* host : {"127.0.0.1", "localhost"})
    {
        SCOPED_TRACE(host);
        ViewerAnnouncement announcement;
        ASSERT_TRUE(announcement.Made());
        LoopbackViewer viewer;
        ASSERT_TRUE(viewer.Listening());
        CapturingSink log;
        Profiler::SetTarget(host, viewer.port);
        Profiler::Activate(true);
        ASSERT_TRUE(viewer.Accept());
        uint16_t type = 0;
        std::vector<uint8_t> handshake;
        if (!ownersNamed)
        {
            EXPECT_TRUE(log.Contains(Log::Warning, std::string("Profiler: not connecting to `") + host + ":" +
                                                       std::to_string(viewer.port) +
                                                       "`: who listens there is neither this program's user "
                                                       "nor root"));
            EXPECT_FALSE(viewer.ReadPacket(type, handshake)) << "the connection is dropped unused";
            EXPECT_EQ(ProfilerSendThread::GetState(), EConnectionState::kFailed);
        }
        else
        {
            ASSERT_TRUE(viewer.ReadPacket(type, handshake));
            EXPECT_EQ(type, kHandshake);
            ASSERT_EQ(handshake.size(), kHandshakeSize);
            uint32_t magic = 0;
            uint32_t pid = 0;
            std::memcpy(&magic, handshake.data(), 4);
            std::memcpy(&pid, handshake.data() + 16, 4);
            EXPECT_EQ(magic, 0x54505246u);
            EXPECT_EQ(pid, uint32_t(::GetCurrentProcessId()));
            EXPECT_EQ(ProfilerSendThread::GetState(), EConnectionState::kConnected);
            EXPECT_FALSE(log.Contains("not connecting"));
        }
        Profiler::Activate(false);
    }
}

// Without the event a listener on loopback is nobody's viewer: the program does not dial it (it
// listens for a viewer to connect back to instead), and says nothing about it.
TEST_F(ProfilerViewerAnnouncement, WithoutTheAnnouncementTheLoopbackPortIsNotDialled)
{
    LoopbackViewer viewer;
    ASSERT_TRUE(viewer.Listening());
    CapturingSink log;
    Profiler::SetTarget("127.0.0.1", viewer.port);
    Profiler::Activate(true);
    // The dialling happens before Activate returns: nothing waits at the listener now.
    EXPECT_FALSE(viewer.HasCaller());
    EXPECT_NE(ProfilerSendThread::GetState(), EConnectionState::kConnected);
    EXPECT_FALSE(log.Contains("Can't connect to Profiler"));
    Profiler::Activate(false);
    EXPECT_FALSE(viewer.HasCaller());

    // Once a viewer announces itself, the next activation dials it.
    ViewerAnnouncement announcement;
    ASSERT_TRUE(announcement.Made());
    Profiler::Activate(true);
    EXPECT_TRUE(viewer.Accept());
}
// An announced viewer that is not there (its port refuses) is one warning with the host and port; the
// program goes on recording.
TEST_F(ProfilerViewerAnnouncement, AnnouncedButAbsentViewerIsAWarningWithHostAndPort)
{
    ViewerAnnouncement announcement;
    ASSERT_TRUE(announcement.Made());
    uint16_t port = 0;
    {
        LoopbackViewer gone;
        ASSERT_TRUE(gone.Listening());
        port = gone.port; // closed again: nobody listens there now
    }
    CapturingSink log;
    Profiler::SetTarget("127.0.0.1", port);
    Profiler::Activate(true);
    EXPECT_TRUE(log.Contains(Log::Warning, "Can't connect to Profiler at `127.0.0.1:" + std::to_string(port) +
                                               "` (perhaps it isn't running?)"));
    EXPECT_EQ(log.CountContaining("Can't connect to Profiler"), 1u);
    EXPECT_EQ(ProfilerSendThread::GetState(), EConnectionState::kFailed);
    {
        MX_PROFILE_ZONE("ProfilerViewerTests::NobodyListens");
    }
}

// An announcement another user made could be a trap: anyone of the session may make the event and
// listen at the viewer's port. It is ignored with a warning naming the owner.
TEST_F(ProfilerViewerAnnouncement, AnotherUsersAnnouncementIsIgnoredWithAWarning)
{
    ViewerAnnouncement foreign(L"S-1-5-21-1-2-3-2000");
    if (!foreign.Made())
        GTEST_SKIP() << "the system does not let this process make an event owned by another user";
    LoopbackViewer viewer;
    ASSERT_TRUE(viewer.Listening());
    CapturingSink log;
    Profiler::SetTarget("127.0.0.1", viewer.port);
    Profiler::Activate(true);
    EXPECT_TRUE(log.Contains(Log::Warning,
                             "Profiler: ignoring the viewer's announcement "
                             "Local\\MorvexProfilerStarted: it belongs to user 2000, not to this "
                             "program's user or root"));
    EXPECT_FALSE(viewer.HasCaller());
    EXPECT_NE(ProfilerSendThread::GetState(), EConnectionState::kConnected);
}
} // namespace
