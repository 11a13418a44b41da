// The HTTP client's system facts on Windows.
//   DefaultCaBundleName -> "ca-certificates.crt" beside the executable: libcurl over OpenSSL reads
//                          no Windows certificate store, so the authorities are shipped as a file.

#include "HTTPClientPlatform.h"

namespace Morvex
{
const char* Net::HTTPPlatform::DefaultCaBundleName()
{
    return "ca-certificates.crt";
}
} // namespace Morvex
