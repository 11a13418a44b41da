// The HTTP client's system facts on POSIX systems.
//   DefaultCaBundleName -> none: libcurl's compiled-in bundle (on Debian the system's
//                          /etc/ssl/certs/ca-certificates.crt) is the system's store.

#include "HTTPClientPlatform.h"

namespace Morvex
{
const char* Net::HTTPPlatform::DefaultCaBundleName()
{
    return nullptr;
}
} // namespace Morvex
