#include "ReporterTestPlatform.h"
#include "TestSupport.h"

namespace Morvex::Test
{
const char* const kTempFolderVariable = "TMPDIR";

std::string ListZipEntries(const std::string& path, std::string& error)
{
    const ProcessResult r =
        RunProcess({"/usr/bin/python3", "-c",
                    "import sys,zipfile,zlib\n"
                    "z=zipfile.ZipFile(sys.argv[1])\n"
                    "for i in z.infolist():\n"
                    "  d=z.read(i)\n"
                    "  assert zlib.crc32(d)==i.CRC\n"
                    "  print('%s\\t%d\\t%d\\t%d'%(i.filename,i.file_size,i.compress_type,zlib.crc32(d)))\n",
                    path});
    if (r.exitCode != 0)
    {
        error = r.err;
        return std::string();
    }
    return r.out;
}
} // namespace Morvex::Test
