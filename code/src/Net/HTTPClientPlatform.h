#pragma once
// What the HTTP client needs of the system, implemented once per platform (HTTPClient_<Platform>.cpp).

namespace Morvex
{
namespace Net
{
namespace HTTPPlatform
{
// The file name of the CA bundle shipped in the executable's folder, against which TLS servers are
// verified when neither the game's bundle nor curl_caBundle says otherwise; null when libcurl's own
// default is the system's store. Linux: null (libcurl's store is the system's certificates). Windows:
// "ca-certificates.crt" (libcurl over OpenSSL has no store there; a copy of Debian's bundle is
// shipped beside the reporter). Any thread; a static text.
const char* DefaultCaBundleName();
} // namespace HTTPPlatform
} // namespace Net
} // namespace Morvex
