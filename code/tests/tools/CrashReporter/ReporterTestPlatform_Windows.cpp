// Engine call -> Windows call: none; minizip's unzip reads the archive through its own stdio
// functions (the test's paths are ASCII).

#include "ReporterTestPlatform.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <vector>

namespace Morvex::Test
{
const char* const kTempFolderVariable = "TMP";

std::string ListZipEntries(const std::string& path, std::string& error)
{
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr)
    {
        error = "unzOpen64 failed";
        return std::string();
    }
    std::string out;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip))
    {
        unz_file_info64 info = {};
        char name[1024] = {};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(zip) != UNZ_OK)
        {
            error = "an entry does not open";
            out.clear();
            break;
        }
        uLong crc = crc32(0, nullptr, 0);
        std::vector<char> buffer(1 << 16);
        int n = 0;
        uint64_t size = 0;
        while ((n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
        {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
            size += static_cast<uint64_t>(n);
        }
        // unzCloseCurrentFile compares the CRC of what was read with the entry's.
        if (n < 0 || unzCloseCurrentFile(zip) != UNZ_OK || size != info.uncompressed_size || crc != info.crc)
        {
            error = std::string("entry ") + name + " does not read whole";
            out.clear();
            break;
        }
        out += std::string(name) + "\t" + std::to_string(size) + "\t" +
               std::to_string(info.compression_method) + "\t" + std::to_string(crc) + "\n";
    }
    unzClose(zip);
    return out;
}
} // namespace Morvex::Test
