// Adapters and monitors on Windows, through DXGI loaded at run time.
//
// CreatePlatformVideoEnumerator: LoadLibraryExW("dxgi.dll", LOAD_LIBRARY_SEARCH_SYSTEM32) and its
// CreateDXGIFactory1; adapters from IDXGIFactory1::EnumAdapters1 + IDXGIAdapter1::GetDesc1 (the LUID
// as the unique id, the driver version from CheckInterfaceSupport(ID3D10Device)); monitors from
// IDXGIAdapter::EnumOutputs + IDXGIOutput::GetDesc, their work areas from GetMonitorInfoW and their
// DPI from GetDpiForMonitor of shcore.dll when it exists. Without DXGI (no library, or no display:
// the factory is refused) there are no adapters and the log says why. Creating a rendering device is
// not done here: the feature level check finds none.
// Platform_LoadRenderDoc: LoadLibraryExW("renderdoc.dll", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) (never the
// working directory), GetProcAddress("RENDERDOC_GetAPI").

#include "Core/VideoOutput/VideoOutput.h"

#include "VideoOutputPlatform.h"

#include "Core/Log.h"
#include "Core/NativeFile_Windows.h"

#include <dxgi.h>

#include <cstdio>

namespace Morvex
{
namespace
{
template <typename T>
void ReleaseCom(T*& object)
{
    if (object != nullptr)
        object->Release();
    object = nullptr;
}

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

void ReadOutputs(IDXGIAdapter1* adapter, int32 adapterIndex, GetDpiForMonitorFn getDpi,
                 std::vector<VideoOutputDesc>& outputs)
{
    for (UINT o = 0;; ++o)
    {
        IDXGIOutput* output = nullptr;
        const HRESULT hr = adapter->EnumOutputs(o, &output);
        if (FAILED(hr) || output == nullptr)
        {
            ReleaseCom(output);
            break;
        }
        DXGI_OUTPUT_DESC desc{};
        if (SUCCEEDED(output->GetDesc(&desc)))
        {
            VideoOutputDesc out;
            out.deviceName.Assign(WideToUtf8(desc.DeviceName).c_str());
            out.attached = desc.AttachedToDesktop != FALSE;
            const RECT& r = desc.DesktopCoordinates;
            out.desktop = VideoRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
            MONITORINFO monitor{};
            monitor.cbSize = sizeof(monitor);
            if (desc.Monitor != nullptr && ::GetMonitorInfoW(desc.Monitor, &monitor))
            {
                const RECT& w = monitor.rcWork;
                out.hasWorkArea = true;
                out.workArea = VideoRect{w.left, w.top, w.right - w.left, w.bottom - w.top};
            }
            UINT dpiX = 0;
            UINT dpiY = 0;
            constexpr int kEffectiveDpi = 0;
            if (getDpi != nullptr && desc.Monitor != nullptr &&
                SUCCEEDED(getDpi(desc.Monitor, kEffectiveDpi, &dpiX, &dpiY)))
                out.dpi = static_cast<float>(dpiX);
            out.adapterIndex = adapterIndex;
            outputs.push_back(out);
        }
        ReleaseCom(output);
    }
}

class WindowsVideoEnumerator final : public VideoEnumerator
{
public:
    WindowsVideoEnumerator()
        : m_dxgi(::LoadLibraryExW(L"dxgi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)),
          m_shcore(::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
    {
    }

    bool Enumerate(std::vector<VideoAdapterDesc>& adapters, std::vector<VideoOutputDesc>& outputs) override
    {
        const auto createFactory = Find<CreateFactoryFn>(m_dxgi.Get(), "CreateDXGIFactory1");
        if (createFactory == nullptr)
        {
            MX_LOG_INFO("No video adapters are listed: this system has no DXGI 1.1");
            return true;
        }
        IDXGIFactory1* factory = nullptr;
        const HRESULT created = createFactory(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
        if (FAILED(created) || factory == nullptr)
        {
            MX_LOG_INFO("No video adapters are listed: CreateDXGIFactory1 failed (0x%08lx)",
                        static_cast<unsigned long>(created));
            return true;
        }
        const auto getDpi = Find<GetDpiForMonitorFn>(m_shcore.Get(), "GetDpiForMonitor");
        for (UINT i = 0;; ++i)
        {
            IDXGIAdapter1* adapter = nullptr;
            if (FAILED(factory->EnumAdapters1(i, &adapter)) || adapter == nullptr)
            {
                ReleaseCom(adapter);
                break;
            }
            DXGI_ADAPTER_DESC1 desc{};
            if (SUCCEEDED(adapter->GetDesc1(&desc)))
            {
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
                LARGE_INTEGER version{};
                if (SUCCEEDED(adapter->CheckInterfaceSupport(kD3D10DeviceId, &version)))
                    out.driverVersion = static_cast<uint64>(version.QuadPart);
                const int32 index = static_cast<int32>(adapters.size());
                adapters.push_back(out);
                ReadOutputs(adapter, index, getDpi, outputs);
            }
            ReleaseCom(adapter);
        }
        ReleaseCom(factory);
        return true;
    }

    uint32 CreateDeviceRank(const VideoAdapterDesc&, bool) override { return 0; }

private:
    ScopedModule m_dxgi;
    ScopedModule m_shcore;
};
} // namespace

std::unique_ptr<VideoEnumerator> CreatePlatformVideoEnumerator()
{
    return std::make_unique<WindowsVideoEnumerator>();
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
