// A module's file on Windows gives no image: reading a PE file's sections and symbols as the loader
// lays them out is not done, so every Open answers kUnsupported and the crash signature is made from
// what the dump itself holds (its memory regions and module list).
//
// No engine call reaches the system here.

#include "Core/Diagnostics/ModuleImage.h"

namespace Morvex
{
struct ModuleImage::Impl
{
    StaticString64_t buildId;
};

ModuleImage::ModuleImage() : m_impl(std::make_unique<Impl>())
{
}

ModuleImage::~ModuleImage() = default;

EModuleSignatureResult ModuleImage::Open(const char* path)
{
    return path == nullptr ? EModuleSignatureResult::kCannotOpen : EModuleSignatureResult::kUnsupported;
}

const StaticString64_t& ModuleImage::BuildId() const
{
    return m_impl->buildId;
}

bool ModuleImage::TextHash(uint8 (&)[16]) const
{
    return false;
}

uint64 ModuleImage::LoadedSize() const
{
    return 0;
}

bool ModuleImage::ReadLoaded(uint64, void*, uint32, bool&) const
{
    return false;
}

bool ModuleImage::FindFunction(uint64, StaticString256_t&, uint64&) const
{
    return false;
}
} // namespace Morvex
