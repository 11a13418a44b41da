#include "NetTestServer.h"

#include "Core/CmdSystem.h"
#include "TestSockets.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace Morvex::Test
{
namespace
{
// Console variables take their defaults when the command system registers them, as in the
// reporter's start-up.
class NetEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!CmdSystem::IsInitialized())
            CmdSystem::Init();
    }
    // The orderly shutdown of the reporter: registered commands and variables are released before
    // static destruction begins.
    void TearDown() override { CmdSystem::Shutdown(); }
};
[[maybe_unused]] ::testing::Environment* const g_netEnvironment =
    ::testing::AddGlobalTestEnvironment(new NetEnvironment);
} // namespace

// Made with OpenSSL's library, the same on every platform: a P-256 key, valid for two days, with
// the subject alternative name IP:127.0.0.1.
bool MakeSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                        const std::string& commonName)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    if (san == nullptr)
        return false;
    const bool added = X509_add_ext(cert.get(), san, -1) == 1;
    X509_EXTENSION_free(san);
    if (!added || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> keyFile(BIO_new_file(keyPath.c_str(), "wb"), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> certFile(BIO_new_file(certPath.c_str(), "wb"), BIO_free);
    return keyFile && certFile &&
           PEM_write_bio_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
           PEM_write_bio_X509(certFile.get(), cert.get()) == 1;
}

int ClosedPort()
{
    uint16_t port = 0;
    TestSocket s = ListenLoopback(1, port);
    CloseSocket(s);
    return port;
}
} // namespace Morvex::Test
