#include "crypto/ssl/cades_t.h"

#include "crypto/ssl/engine.h"
#include "crypto/ssl/handles.h"
#include "crypto/ssl/tools.h"
#include "fixtures.h"
#include "shared/exception.h"
#include "shared/network_error.h"
#include "tsp_responder.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvalen::plugin::ssl {
namespace {

using testing::ssl::fixture;
using testing::ssl::readFile;
using testing::ssl::TspResponder;
using testing::ssl::writeFile;
using Fault = TspResponder::Fault;

class NoCreator final : public crypto::SignatureFactory::Creator
{
public:
    std::unique_ptr<std::stringstream> operator()(const boost::shared_ptr<crypto::ICertificate> &,
                                                  std::istream &) const override
    {
        return nullptr;
    }
};

class SslCadesT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A CMS with a GOST and an RSA signer over a small content.
        writeFile(path("content.bin"), content);
        const auto result = testing::ssl::openssl({"cms",
                                                   "-sign",
                                                   "-binary",
                                                   "-nodetach",
                                                   "-in",
                                                   path("content.bin"),
                                                   "-signer",
                                                   fixture("gost256.pem"),
                                                   "-inkey",
                                                   fixture("gost256.key"),
                                                   "-signer",
                                                   fixture("rsa.pem"),
                                                   "-inkey",
                                                   fixture("rsa.key"),
                                                   "-outform",
                                                   "DER",
                                                   "-out",
                                                   path("signed.der")});
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        signature = readFile(path("signed.der"));
    }

    std::string path(const std::string &name) const
    {
        return dir.filePath(name.c_str()).toStdString();
    }

    std::string stamp(const std::string &url, const std::string &input)
    {
        const cadest::binary::Transformer transformer(url, fixture("trusted.pem"));
        std::istringstream stream(input);
        return transformer(NoCreator(), stream)->str();
    }

    int codeOf(const std::string &url, const std::string &input)
    {
        try {
            stamp(url, input);
        } catch (const plugin::exception::Exception &error) {
            return error.code().value();
        }
        return 0;
    }

    QTemporaryDir dir;
    const std::string content = "document to be time-stamped";
    std::string signature;
    ENGINE engine;
    TspResponder responder;
};

/// The time-stamp tokens of each signer, by the signer's certificate subject.
std::vector<std::string> tokens(const std::string &der)
{
    CMS_ContentInfo cms(der);
    std::vector<std::string> result;
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms.handle);
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        ::CMS_SignerInfo *si = sk_CMS_SignerInfo_value(signers, i);
        const int index = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
        std::string token;
        if (index >= 0) {
            ::ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, index), 0);
            token.assign(reinterpret_cast<const char *>(value->value.sequence->data),
                         static_cast<std::size_t>(value->value.sequence->length));
        }
        result.push_back(token);
    }
    return result;
}

std::string signatureValue(const std::string &der, int index)
{
    CMS_ContentInfo cms(der);
    ::CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.handle), index);
    const ::ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(si);
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

TEST_F(SslCadesT, AmendsTheFirstSignerAndStillVerifies)
{
    const std::string amended = stamp(responder.url(), signature);
    EXPECT_EQ(responder.requests, 1);

    // One signer carries a token: the one that came first in the input.
    const auto after = tokens(amended);
    ASSERT_EQ(after.size(), 2u);
    const int stamped = after[0].empty() ? 1 : 0;
    EXPECT_FALSE(after[stamped].empty());
    EXPECT_TRUE(after[1 - stamped].empty());
    EXPECT_EQ(signatureValue(amended, stamped), signatureValue(signature, 0));

    writeFile(path("amended.der"), amended);
    // Two roots: give both in one file.
    writeFile(path("roots.pem"), readFile(fixture("ca.pem")) + readFile(fixture("ca2.pem")));
    const auto verified = testing::ssl::openssl({"cms",
                                                 "-verify",
                                                 "-binary",
                                                 "-inform",
                                                 "DER",
                                                 "-in",
                                                 path("amended.der"),
                                                 "-CAfile",
                                                 path("roots.pem"),
                                                 "-purpose",
                                                 "any"});
    EXPECT_EQ(verified.exitCode, 0) << verified.errors;
    EXPECT_EQ(verified.output, content);

    // The token covers that signer's signature value.
    writeFile(path("signature-value.bin"), signatureValue(amended, stamped));
    writeFile(path("token.der"), after[stamped]);
    const auto ts = testing::ssl::openssl({"ts",
                                           "-verify",
                                           "-data",
                                           path("signature-value.bin"),
                                           "-in",
                                           path("token.der"),
                                           "-token_in",
                                           "-CAfile",
                                           fixture("ca.pem")});
    EXPECT_EQ(ts.exitCode, 0) << ts.output << ts.errors;
}

TEST_F(SslCadesT, ReplyChecks)
{
    const std::vector<std::pair<Fault, int>> cases{
        {Fault::GrantedWithMods, 0},
        {Fault::Rejection, 20016},
        {Fault::RejectionWithToken, 20016},
        {Fault::Waiting, 20018},
        {Fault::WrongNonce, 20017},
        {Fault::NoNonce, 20018},
        {Fault::OtherImprint, 20017},
        {Fault::UntrustedTsa, 20017},
        {Fault::Garbage, 20018},
    };
    for (const auto &[fault, code] : cases) {
        responder.fault = fault;
        EXPECT_EQ(codeOf(responder.url(), signature), code) << static_cast<int>(fault);
    }
}

TEST_F(SslCadesT, EveryStatusWithAndWithoutItsToken)
{
    // Granted and grantedWithMods need their token; a rejection is one whatever the reply
    // holds besides; every other status is no answer.
    struct Case
    {
        long status;
        bool withToken;
        int code;
    };

    const std::vector<Case> cases{
        {0, true, 0},
        {0, false, 20018},
        {1, true, 0},
        {1, false, 20018},
        {2, true, 20016},
        {2, false, 20016},
        {3, true, 20018},
        {3, false, 20018},
        {4, true, 20018},
        {4, false, 20018},
        {5, true, 20018},
        {5, false, 20018},
        {6, true, 20018},
        {6, false, 20018},
    };
    for (const Case &item : cases) {
        responder.status = item.status;
        responder.withToken = item.withToken;
        EXPECT_EQ(codeOf(responder.url(), signature), item.code)
            << "status " << item.status << (item.withToken ? " with" : " without") << " token";
    }
}

TEST_F(SslCadesT, RequestAndUrlFailures)
{
    EXPECT_EQ(codeOf(responder.url(), "no cms"), 20015);
    for (const char *url : {"ftp://127.0.0.1/tsp", "127.0.0.1:8777/tsp", "/tsp", "http://"}) {
        EXPECT_EQ(codeOf(url, signature), 20014) << url;
    }
    EXPECT_EQ(responder.requests, 0);
}

TEST_F(SslCadesT, HttpFailuresReachTheCaller)
{
    responder.fault = Fault::HttpError;
    EXPECT_THROW(stamp(responder.url(), signature), network::exception::HttpError);
    responder.fault = Fault::Silent;
    EXPECT_THROW(stamp(responder.url(), signature), network::exception::TimeoutError);
}

TEST(SslCadesTSettings, DefaultAndGivenUrl)
{
    EXPECT_EQ(cadest::binary::Transformer().url, crypto::CadesT::defaultUrl);
    EXPECT_EQ(cadest::binary::Transformer(std::string()).url, crypto::CadesT::defaultUrl);
    EXPECT_EQ(cadest::binary::Transformer(std::string("http://tsa.example/x")).url,
              "http://tsa.example/x");
    const cadest::binary::Transformer transformer;
    EXPECT_EQ(transformer.contentType, "application/timestamp-query");
    EXPECT_EQ(transformer.timeout, 3);
}

} // namespace
} // namespace orvalen::plugin::ssl
