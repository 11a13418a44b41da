// Adapters and monitors on Windows, through DXGI and Direct3D 11 loaded at run time.
//
// CreatePlatformVideoEnumerator -> LoadLibraryExW("dxgi.dll", "d3d11.dll", "shcore.dll",
//                                  LOAD_LIBRARY_SEARCH_SYSTEM32); d3d11.dll on the first device check
// Enumerate        -> CreateDXGIFactory1(IDXGIFactory1), kept until the enumerator goes (a recreated
//                     enumerator makes a new factory); IDXGIFactory1::EnumAdapters1 until
//                     DXGI_ERROR_NOT_FOUND + IDXGIAdapter1::GetDesc1 (the LUID is the unique id);
//                     driver version -> IDXGIAdapter::CheckInterfaceSupport(ID3D10Device) (zeros when it
//                     fails); Windows 10 or later -> QueryInterface(IDXGIAdapter3)
// monitors         -> IDXGIAdapter::EnumOutputs until DXGI_ERROR_NOT_FOUND or
//                     DXGI_ERROR_NOT_CURRENTLY_AVAILABLE + IDXGIOutput::GetDesc; work area ->
//                     GetMonitorInfoW; DPI -> GetDpiForMonitor(MDT_EFFECTIVE_DPI) of shcore.dll, else
//                     GetDC(desktop) + GetDeviceCaps(LOGPIXELSX) + ReleaseDC
// CreateDeviceRank -> D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, no module, no flags, the
//                     levels 11.1 (when asked) 11.0 10.1 10.0 9.3 9.2 9.1, D3D11_SDK_VERSION), only the
//                     level reached (no device, no context)
// Platform_LoadRenderDoc -> LoadLibraryExW("renderdoc.dll", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) (never
//                     the working directory) + GetProcAddress("RENDERDOC_GetAPI")
// Every COM reference is held by a ComRef, released when the next enumeration starts and when the
// enumerator goes (the module's update and shutdown), always before the libraries are freed.

#include "Core/VideoOutput/VideoOutput.h"

#include "VideoOutputPlatform.h"

#include "Core/Log.h"
#include "Core/NativeFile_Windows.h"
#include "Core/Platform.h"

#include <d3d11.h>
#include <dxgi1_4.h>

#include <string>
#include <utility>

namespace Morvex
{
namespace
{
// Owner of one COM reference: released when replaced, reset or destroyed.
template <typename T>
class ComRef
{
public:
    ComRef() = default;
    ~ComRef() { Reset(); }
    ComRef(ComRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Where a call that hands out a reference writes it; what was held is released first.
    T** Put()
    {
        Reset();
        return &m_object;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    void Reset()
    {
        if (m_object != nullptr)
            m_object->Release();
        m_object = nullptr;
    }

private:
    T* m_object = nullptr;
};

// {9B7E4C0F-342C-4106-A19F-4F2704F689F0}: asked of an adapter, it answers the user-mode driver's
// version.
constexpr GUID kD3D10DeviceId = {
    0x9B7E4C0F, 0x342C, 0x4106, {0xA1, 0x9F, 0x4F, 0x27, 0x04, 0xF6, 0x89, 0xF0}};

using CreateFactoryFn = HRESULT(WINAPI*)(REFIID, void**);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

template <typename F>
F Find(HMODULE module, const char* name)
{
    return module == nullptr ? nullptr
                             : reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The screen's horizontal logical DPI, for systems without per-monitor DPI; 0 when unknown.
float ScreenDpi()
{
    HDC screen = ::GetDC(nullptr);
    if (screen == nullptr)
        return 0.0f;
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<float>(dpi) : 0.0f;
}

// The rank of a reached feature level: 9.1 = 1 ... 11.1 = 7, anything else 0.
uint32 FeatureLevelRank(D3D_FEATURE_LEVEL level)
{
    switch (level)
    {
    case D3D_FEATURE_LEVEL_9_1:
        return 1;
    case D3D_FEATURE_LEVEL_9_2:
        return 2;
    case D3D_FEATURE_LEVEL_9_3:
        return 3;
    case D3D_FEATURE_LEVEL_10_0:
        return 4;
    case D3D_FEATURE_LEVEL_10_1:
        return 5;
    case D3D_FEATURE_LEVEL_11_0:
        return 6;
    case D3D_FEATURE_LEVEL_11_1:
        return 7;
    default:
        return 0;
    }
}

// What one adapter of the last enumeration holds on to.
struct AdapterRefs
{
    std::string uniqueId;
    ComRef<IDXGIAdapter1> adapter;
    ComRef<IDXGIAdapter3> adapter3; // Windows 10 or later only
    std::vector<ComRef<IDXGIOutput>> outputs;
};

class WindowsVideoEnumerator final : public VideoEnumerator
{
public:
    WindowsVideoEnumerator()
        : m_dxgi(::LoadLibraryExW(L"dxgi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)),
          m_shcore(::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
    {
    }

    ~WindowsVideoEnumerator() override
    {
        // The references go before the libraries that implement them.
        m_adapters.clear();
        m_factory.Reset();
    }

    bool Enumerate(std::vector<VideoAdapterDesc>& adapters, std::vector<VideoOutputDesc>& outputs) override
    {
        m_adapters.clear();
        if (!m_factory)
        {
            const auto createFactory = Find<CreateFactoryFn>(m_dxgi.Get(), "CreateDXGIFactory1");
            if (createFactory == nullptr)
            {
                MX_LOG_INFO("No video adapters are listed: this system has no DXGI 1.1");
                return true;
            }
            const HRESULT created = createFactory(__uuidof(IDXGIFactory1), m_factory.PutVoid());
            if (FAILED(created) || !m_factory)
            {
                m_factory.Reset();
                MX_LOG_INFO("No video adapters are listed: CreateDXGIFactory1 failed (0x%08lx)",
                            static_cast<unsigned long>(created));
                return true;
            }
        }
        const auto getDpi = Find<GetDpiForMonitorFn>(m_shcore.Get(), "GetDpiForMonitor");
        const OSVersion& os = Platform_GetOSVersion();
        const bool windows10 = os.major * 256 + os.minor > 2559;
        for (UINT i = 0;; ++i)
        {
            AdapterRefs refs;
            if (FAILED(m_factory->EnumAdapters1(i, refs.adapter.Put())) || !refs.adapter)
                break;
            DXGI_ADAPTER_DESC1 desc{};
            if (FAILED(refs.adapter->GetDesc1(&desc)))
                continue;
            VideoAdapterDesc out;
            out.uniqueId.AppendFormat("%08lx%08lx", static_cast<unsigned long>(desc.AdapterLuid.HighPart),
                                      static_cast<unsigned long>(desc.AdapterLuid.LowPart));
            out.vendorId = desc.VendorId;
            out.deviceId = desc.DeviceId;
            out.subSysId = desc.SubSysId;
            out.revision = desc.Revision;
            out.dedicatedVideoMemory = desc.DedicatedVideoMemory;
            out.dedicatedSystemMemory = desc.DedicatedSystemMemory;
            out.sharedSystemMemory = desc.SharedSystemMemory;
            out.description.Assign(WideToUtf8(desc.Description).c_str());
            // A driver that does not answer leaves zeros, shown as such.
            LARGE_INTEGER version{};
            if (SUCCEEDED(refs.adapter->CheckInterfaceSupport(kD3D10DeviceId, &version)))
                out.driverVersion = static_cast<uint64>(version.QuadPart);
            if (windows10)
                (void)refs.adapter->QueryInterface(__uuidof(IDXGIAdapter3), refs.adapter3.PutVoid());
            refs.uniqueId = out.uniqueId.c_str();
            const int32 index = static_cast<int32>(adapters.size());
            adapters.push_back(out);
            ReadOutputs(refs, index, getDpi, outputs);
            m_adapters.push_back(std::move(refs));
        }
        return true;
    }

    uint32 CreateDeviceRank(const VideoAdapterDesc& adapter, bool withLevel11_1) override
    {
        IDXGIAdapter1* found = nullptr;
        for (const AdapterRefs& refs : m_adapters)
            if (refs.uniqueId == adapter.uniqueId.c_str())
                found = refs.adapter.Get();
        if (found == nullptr)
            return 0;
        if (!m_d3d11)
            m_d3d11.Reset(::LoadLibraryExW(L"d3d11.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        const auto createDevice = Find<PFN_D3D11_CREATE_DEVICE>(m_d3d11.Get(), "D3D11CreateDevice");
        if (createDevice == nullptr)
            return 0;
        static const D3D_FEATURE_LEVEL kLevels[] = {
            D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
            D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1,
        };
        // A runtime older than 11.1 refuses a list that names it: the caller then asks without it.
        const D3D_FEATURE_LEVEL* levels = withLevel11_1 ? kLevels : kLevels + 1;
        const UINT count = withLevel11_1 ? 7 : 6;
        D3D_FEATURE_LEVEL reached = D3D_FEATURE_LEVEL(0);
        // With an explicit adapter the driver type must be unknown; only the level reached is wanted,
        // so no device or context is made to be kept.
        const HRESULT hr = createDevice(found, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, count,
                                        D3D11_SDK_VERSION, nullptr, &reached, nullptr);
        return SUCCEEDED(hr) ? FeatureLevelRank(reached) : 0;
    }

private:
    void ReadOutputs(AdapterRefs& refs, int32 adapterIndex, GetDpiForMonitorFn getDpi,
                     std::vector<VideoOutputDesc>& outputs)
    {
        for (UINT o = 0;; ++o)
        {
            ComRef<IDXGIOutput> output;
            // DXGI_ERROR_NOT_FOUND ends the list; DXGI_ERROR_NOT_CURRENTLY_AVAILABLE (a session that
            // shows no desktop) too.
            if (FAILED(refs.adapter->EnumOutputs(o, output.Put())) || !output)
                break;
            DXGI_OUTPUT_DESC desc{};
            if (FAILED(output->GetDesc(&desc)))
                continue;
            VideoOutputDesc out;
            out.deviceName.Assign(WideToUtf8(desc.DeviceName).c_str());
            out.attached = desc.AttachedToDesktop != FALSE;
            const RECT& r = desc.DesktopCoordinates;
            out.desktop = VideoRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
            out.adapterIndex = adapterIndex;
            if (out.attached)
            {
                MONITORINFO monitor{};
                monitor.cbSize = sizeof(monitor);
                if (desc.Monitor != nullptr && ::GetMonitorInfoW(desc.Monitor, &monitor))
                {
                    const RECT& w = monitor.rcWork;
                    out.hasWorkArea = true;
                    out.workArea = VideoRect{w.left, w.top, w.right - w.left, w.bottom - w.top};
                }
                else
                {
                    // A monitor the system cannot describe is left out of the lists.
                    MX_LOG_WARNING("VideoOutput::GetMonitorInfo failed");
                    out.attached = false;
                }
                UINT dpiX = 0;
                UINT dpiY = 0;
                constexpr int kEffectiveDpi = 0;
                if (getDpi != nullptr)
                {
                    if (desc.Monitor != nullptr &&
                        SUCCEEDED(getDpi(desc.Monitor, kEffectiveDpi, &dpiX, &dpiY)))
                        out.dpi = static_cast<float>(dpiX);
                }
                else
                    out.dpi = ScreenDpi();
            }
            outputs.push_back(out);
            refs.outputs.push_back(std::move(output));
        }
    }

    ScopedModule m_dxgi;
    ScopedModule m_shcore;
    ScopedModule m_d3d11;
    ComRef<IDXGIFactory1> m_factory;
    std::vector<AdapterRefs> m_adapters;
};
} // namespace

std::unique_ptr<VideoEnumerator> CreatePlatformVideoEnumerator()
{
    return std::make_unique<WindowsVideoEnumerator>();
}

const char* Platform_RenderDocLibraryName()
{
    return "renderdoc.dll";
}

RenderDocLoad Platform_LoadRenderDoc()
{
    ScopedModule library(::LoadLibraryExW(L"renderdoc.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    if (!library)
        return RenderDocLoad::NoLibrary;
    using GetApi = int (*)(int version, void** api);
    const auto getApi = Find<GetApi>(library.Get(), "RENDERDOC_GetAPI");
    if (getApi == nullptr)
        return RenderDocLoad::NoEntry;
    void* api = nullptr;
    constexpr int kApiVersion_1_6_0 = 10600;
    if (getApi(kApiVersion_1_6_0, &api) != 1 || api == nullptr)
        return RenderDocLoad::Refused;
    // Loaded for good: the capture hooks it installed live in the library.
    (void)library.Release();
    return RenderDocLoad::Loaded;
}
} // namespace Morvex
