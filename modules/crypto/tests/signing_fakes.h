#pragma once

// Fakes at the crypto core's seam for the signing tests: a machine of fake stores and
// providers whose CryptoAPI back end makes plain certificates and scripted signature
// factories. The back ends in place before go back when the fakes end.

#include "fakes.h"
#include "shared/base64.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>

#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvalen::plugin::crypto::testing {

using Stream = std::unique_ptr<std::stringstream>;

inline std::string readStream(std::istream &stream)
{
    return {std::istreambuf_iterator<char>(stream), {}};
}

/// What the fakes do, and what they saw.
struct Script
{
    /// The creator's answer for a document's bytes; by default "SIG:" and the bytes.
    std::function<Stream(const std::string &)> sign = [](const std::string &bytes) {
        return std::make_unique<std::stringstream>("SIG:" + bytes);
    };
    /// The transformer; none when empty (no time stamp wanted).
    std::function<Stream(std::istream &)> transform;
    std::vector<std::string> signedBytes; ///< in signing order
    std::vector<std::string> factoryTypes;
    std::vector<std::string> signerSubjects;
};

class ScriptedCreator final : public SignatureFactory::Creator
{
public:
    explicit ScriptedCreator(Script &script)
        : script_(script)
    {}

    Stream operator()(const boost::shared_ptr<ICertificate> &certificate,
                      std::istream &data) const override
    {
        script_.signerSubjects.push_back(certificate->subject());
        script_.signedBytes.push_back(readStream(data));
        return script_.sign(script_.signedBytes.back());
    }

private:
    Script &script_;
};

class ScriptedTransformer final : public SignatureFactory::Transformer
{
public:
    explicit ScriptedTransformer(Script &script)
        : script_(script)
    {}

    Stream operator()(const SignatureFactory::Creator &, std::istream &signature) const override
    {
        return script_.transform(signature);
    }

private:
    Script &script_;
};

/// The fake machine with scripted signing. Certificates made from data are "CN=given", valid
/// from `validFrom` to `validTo`, with the key container "box"; file endings are the
/// document's extension and ".p7s" (".sig" for "detached").
class SigningFakes final
{
public:
    SigningFakes()
        : previousCryptoApi(*BackEnds::cryptoApi())
        , previousToken(*BackEnds::token())
        , previousModules(*BackEnds::modules())
    {
        machine.install();
        auto backEnd = *BackEnds::cryptoApi();
        backEnd.certificate = [this](const std::string &data,
                                     const boost::optional<ICertificate::Format> &) {
            // Like the real maker: base64 text or DER, by the data.
            std::string bytes = data;
            try {
                bytes = base64::decode(data);
            } catch (const base64::DecodeError &) {}
            auto made = makeCertificate(bytes);
            made->subjectText = "CN=given";
            made->validFrom = validFrom;
            made->validTo = validTo;
            made->keyContainer = std::wstring(L"box");
            return boost::shared_ptr<ICertificate>(made);
        };
        backEnd.signatureFactory = [this](const std::string &type) {
            script.factoryTypes.push_back(type);
            auto factory = std::make_unique<SignatureFactory>();
            factory->creator = [this](const format::Signature &) {
                return std::make_unique<ScriptedCreator>(script);
            };
            factory->transformer =
                [this](
                    const format::Signature &) -> std::unique_ptr<SignatureFactory::Transformer> {
                if (!script.transform) {
                    return nullptr;
                }
                return std::make_unique<ScriptedTransformer>(script);
            };
            // The endings of the real back ends.
            factory->fileName = [type](const FileInfo &document) {
                const std::string extension =
                    boost::filesystem::path(document.path).extension().string();
                if (type == "xmldsig") {
                    return ".sgn" + extension;
                }
                return extension + (type == "detached" ? ".sig" : ".p7s");
            };
            return factory;
        };
        BackEnds::setCryptoApi(std::move(backEnd));
        CryptoRegistry::resetCaches();
    }

    // The makers refer to this object: the earlier back ends return with its end.
    ~SigningFakes()
    {
        BackEnds::setCryptoApi(previousCryptoApi);
        BackEnds::setToken(previousToken);
        BackEnds::setModules(previousModules);
        CryptoRegistry::resetCaches();
    }

    SigningFakes(const SigningFakes &) = delete;
    SigningFakes &operator=(const SigningFakes &) = delete;

    /// The certificate text of requests: base64 of the bytes the fakes make "CN=given" of.
    static FileInfo certificateDocument()
    {
        FileInfo document;
        document.content = base64::encode("certificate DER");
        document.contentEncoding = "base64";
        return document;
    }

    Script script;
    FakeMachine machine;
    boost::posix_time::ptime validFrom =
        boost::posix_time::second_clock::universal_time() - boost::posix_time::hours(24);
    boost::posix_time::ptime validTo =
        boost::posix_time::second_clock::universal_time() + boost::posix_time::hours(24);

private:
    CryptoApiBackEnd previousCryptoApi;
    TokenBackEnd previousToken;
    ModuleAccess previousModules;
};

} // namespace orvalen::plugin::crypto::testing
