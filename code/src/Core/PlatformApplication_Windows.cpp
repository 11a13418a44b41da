// The application frame on Windows: the command line from the system, and the application object
// around the run.
//
// RunApplication: CommandLine::SetFromProcess, which reads GetCommandLineW.
// WindowsApplication: RegisterClassExW("MorvexWindow") / UnregisterClassW; the accessibility keys
// through SystemParametersInfoW(SPI_GET/SETSTICKYKEYS, TOGGLEKEYS, FILTERKEYS); OleInitialize /
// OleUninitialize.

#include "Core/Assert.h"
#include "Core/CommandLine.h"
#include "Core/Kernel.h"
#include "Core/PlatformApplication.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <ole2.h>

namespace Morvex
{
namespace
{
constexpr wchar_t kWindowClass[] = L"MorvexWindow";

// The accessibility features' keyboard shortcuts (pressing Shift five times, holding it for eight
// seconds) would pull a game out of full screen. While the application runs, the shortcuts of the
// features the user has not switched on are off; the user's settings come back at the end.
class WindowsApplication final : public PlatformApplication
{
public:
    WindowsApplication()
    {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = ::DefWindowProcW;
        windowClass.cbWndExtra = 16;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        windowClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
        windowClass.lpszClassName = kWindowClass;
        m_classRegistered = ::RegisterClassExW(&windowClass) != 0;

        m_stickyKeys.cbSize = sizeof(m_stickyKeys);
        m_toggleKeys.cbSize = sizeof(m_toggleKeys);
        m_filterKeys.cbSize = sizeof(m_filterKeys);
        m_savedStickyKeys =
            ::SystemParametersInfoW(SPI_GETSTICKYKEYS, sizeof(m_stickyKeys), &m_stickyKeys, 0);
        m_savedToggleKeys =
            ::SystemParametersInfoW(SPI_GETTOGGLEKEYS, sizeof(m_toggleKeys), &m_toggleKeys, 0);
        m_savedFilterKeys =
            ::SystemParametersInfoW(SPI_GETFILTERKEYS, sizeof(m_filterKeys), &m_filterKeys, 0);
        constexpr DWORD kShortcutFlags = 0x4 | 0x8; // hot key active, confirm hot key
        if (m_savedStickyKeys && (m_stickyKeys.dwFlags & SKF_STICKYKEYSON) == 0)
        {
            STICKYKEYS off = m_stickyKeys;
            off.dwFlags &= ~kShortcutFlags;
            ::SystemParametersInfoW(SPI_SETSTICKYKEYS, sizeof(off), &off, 0);
        }
        if (m_savedToggleKeys && (m_toggleKeys.dwFlags & TKF_TOGGLEKEYSON) == 0)
        {
            TOGGLEKEYS off = m_toggleKeys;
            off.dwFlags &= ~kShortcutFlags;
            ::SystemParametersInfoW(SPI_SETTOGGLEKEYS, sizeof(off), &off, 0);
        }
        if (m_savedFilterKeys && (m_filterKeys.dwFlags & FKF_FILTERKEYSON) == 0)
        {
            FILTERKEYS off = m_filterKeys;
            off.dwFlags &= ~kShortcutFlags;
            ::SystemParametersInfoW(SPI_SETFILTERKEYS, sizeof(off), &off, 0);
        }

        const HRESULT hr = ::OleInitialize(nullptr);
        MX_ASSERT(((HRESULT)(hr)) >= 0);
        m_oleInitialised = SUCCEEDED(hr);
    }

    ~WindowsApplication() override
    {
        if (m_savedStickyKeys)
            ::SystemParametersInfoW(SPI_SETSTICKYKEYS, sizeof(m_stickyKeys), &m_stickyKeys, 0);
        if (m_savedToggleKeys)
            ::SystemParametersInfoW(SPI_SETTOGGLEKEYS, sizeof(m_toggleKeys), &m_toggleKeys, 0);
        if (m_savedFilterKeys)
            ::SystemParametersInfoW(SPI_SETFILTERKEYS, sizeof(m_filterKeys), &m_filterKeys, 0);
        if (m_oleInitialised)
            ::OleUninitialize();
        if (m_classRegistered)
            ::UnregisterClassW(kWindowClass, ::GetModuleHandleW(nullptr));
    }

private:
    STICKYKEYS m_stickyKeys{};
    TOGGLEKEYS m_toggleKeys{};
    FILTERKEYS m_filterKeys{};
    bool m_savedStickyKeys = false;
    bool m_savedToggleKeys = false;
    bool m_savedFilterKeys = false;
    bool m_oleInitialised = false;
    bool m_classRegistered = false;
};

} // namespace

int32 RunApplication(int argc, const char* const* argv, ApplicationCallback callback)
{
    Kernel::EnsureConstructed();
    CommandLine::SetFromProcess(argc, argv);
    int32 result;
    {
        WindowsApplication application;
        result = callback();
    }
    return result;
}
} // namespace Morvex
