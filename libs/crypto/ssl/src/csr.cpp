#include "crypto/ssl/csr.h"

#include <stdexcept>

namespace orvalen::plugin::ssl {

namespace {
[[noreturn]] void notYet()
{
    throw std::logic_error("ssl: certificate requests are not built yet");
}
} // namespace

std::string createCsr(::EVP_PKEY *, const boost::shared_ptr<crypto::CsrCreatorParams> &) { notYet(); }
void appendSubject(::X509_REQ *, const boost::shared_ptr<crypto::CsrCreatorParams> &) { notYet(); }
void appendOsVersion(::X509_REQ *, const boost::shared_ptr<crypto::CsrCreatorParams> &) { notYet(); }
void appendClientInfo(::X509_REQ *, const boost::shared_ptr<crypto::CsrCreatorParams> &) { notYet(); }
void appendCspInfo(::X509_REQ *, const boost::shared_ptr<crypto::CsrCreatorParams> &) { notYet(); }
void appendKeysValidity(::X509_REQ *, const boost::shared_ptr<crypto::CsrCreatorParams> &) { notYet(); }
void appendExtensions(::X509_REQ *, const boost::shared_ptr<crypto::CsrCreatorParams> &) { notYet(); }
void appendAll(::X509_REQ *, const boost::shared_ptr<crypto::CsrCreatorParams> &) { notYet(); }
std::string identificationKindExtension(const std::string &) { notYet(); }
std::string keyUsageText(int) { notYet(); }
std::string toBmpString(const std::string &) { notYet(); }

} // namespace orvalen::plugin::ssl
