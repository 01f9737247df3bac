#include "create_signature.h"

#include "crypto/crypto_core/certificate_description.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/signature_factory.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/crypto_core/vocabulary.h"
#include "crypto/ssl/ssl_exception.h"
#include "crypto/wincrypt/certificate_verifier.h"
#include "shared/base64.h"
#include "shared/bounded_input.h"
#include "shared/encoding.h"
#include "shared/exception.h"
#include "shared/file_output.h"
#include "shared/network_error.h"
#include "shared/opened_document.h"
#include "shared/output_targets.h"
#include "shared/pending_files.h"
#include "shared/stop_request.h"
#include "shared/text_tools.h"
#include "try_certificate.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace orvalen::plugin::module {

namespace {

using crypto::exception::CryptoException;
using crypto::format::Signature;

constexpr int kCertificateNotFound = 30014;
constexpr int kSigningFailed = 30036;
constexpr int kNotValidNow = 30056;
constexpr int kTsaUnreachable = 20014;
constexpr int kTsaRequestRefused = 20015;
constexpr int kTimestampMissing = 20018;
constexpr int kDocumentTooLong = 20021;
constexpr std::uint64_t kDocumentLimit = 104857600;

/// A reply carries text: an inline signature that is not well-formed UTF-8 (a binary CMS, an
/// XML signature in Windows-1251) travels base64-encoded instead.
void inlineAsText(FileInfo &signature)
{
    if (signature.content.empty() || signature.contentEncoding == "base64") {
        return;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(signature.content.data());
    const int encoding = detectEncoding(bytes, signature.content.size());
    if (encoding != TextEncoding::Ascii && encoding != TextEncoding::Utf8) {
        signature.content = base64::encode(signature.content);
        signature.contentEncoding = "base64";
    }
}

/// A host asked to end stops between documents and before the commit: what was made so far
/// is not committed. The thread is the transport's worker or the signing dialog's job.
void stopIfHostEnding()
{
    if (stopRequested()) {
        BOOST_LOG_TRIVIAL(info) << "signature: the request is stopped, the host is ending";
        stopIfRequested();
    }
}

/// A document whose bytes passed its limit while they were read is refused, whatever the
/// creator made of the broken-off read.
void refuseLonger(const BoundedInput &input)
{
    if (input.exceeded()) {
        BOOST_THROW_EXCEPTION(exception::ApplicationException(kDocumentTooLong));
    }
}

/// Signs one document of at most `limit` bytes with a creator and an optional transformer; the
/// signature document goes to the front of `signatures`, its file (if any) to `pending`. The
/// document's file is opened once: what is signed and who may read the signature file come
/// from that one file.
void signDocument(const FileInfo &record,
                  std::uint64_t limit,
                  const boost::shared_ptr<crypto::ICertificate> &certificate,
                  const crypto::SignatureFactory &factory,
                  const crypto::SignatureFactory::Creator &creator,
                  const crypto::SignatureFactory::Transformer *transformer,
                  std::forward_list<FileInfo> &signatures,
                  PendingFiles &pending)
{
    stopIfHostEnding();
    const OpenedDocument document(record);
    const auto input = document.toRaw(limit);
    const std::string ending = factory.fileName(record);
    // Without a time stamp to add, the signature of a document given by path is written into
    // its file as it is made, never held whole.
    if (const auto output = transformer == nullptr ? FileOutput::open(document, ending) : nullptr) {
        bool made = false;
        try {
            made = creator.write(certificate, *input, output->stream());
        } catch (...) {
            refuseLonger(*input);
            output->checkWritten();
            throw;
        }
        refuseLonger(*input);
        if (!made) {
            BOOST_THROW_EXCEPTION(CryptoException(kSigningFailed));
        }
        signatures.push_front(std::move(*output->finish(&pending)));
        return;
    }
    std::unique_ptr<std::stringstream> signature;
    try {
        signature = creator(certificate, *input);
    } catch (...) {
        refuseLonger(*input);
        throw;
    }
    refuseLonger(*input);
    if (!signature) {
        BOOST_THROW_EXCEPTION(CryptoException(kSigningFailed));
    }
    if (transformer != nullptr) {
        auto stamped = (*transformer)(creator, *signature);
        if (!stamped) {
            // A time stamp was asked for: a signature without it is no answer.
            BOOST_THROW_EXCEPTION(exception::ApplicationException(kTimestampMissing));
        }
        signature = std::move(stamped);
    }
    auto made = FileInfo::fromRaw(document, *signature, ending, &pending);
    inlineAsText(*made);
    signatures.push_front(std::move(*made));
}

boost::shared_ptr<crypto::ICertificate> signerCertificate(const boost::weak_ptr<Session> &session,
                                                          const Signature &request)
{
    auto certificate = internal::tryCertificate(request.certificate);
    // The provider's own copy is tied to its key.
    const auto info =
        crypto::CryptoRegistry::certificateInfo(session, certificate, request.provider);
    if (info && info->certificate) {
        certificate = info->certificate;
    }
    return certificate;
}

void checkCertificate(const boost::shared_ptr<crypto::ICertificate> &certificate,
                      const format::Message &message)
{
    const auto &profile = message.meta.profile;
    if (optionAsBool(profile, "cert_validity")
        && !crypto::tools::isValidAt(certificate,
                                     boost::posix_time::second_clock::universal_time())) {
        BOOST_THROW_EXCEPTION(CryptoException(kNotValidNow));
    }
    if (optionAsBool(profile, "certificate_chain")) {
        wincrypt::tools::checkCertificateChain(certificate);
    }
}

/// Refuses the request, before anything is signed or written, when a signature file would
/// replace one of its documents or another signature file. `endingOf` gives the file-name
/// ending of a document's signature.
void checkOutputs(const Signature &request,
                  const std::function<std::string(const FileInfo &)> &endingOf)
{
    OutputTargets targets;
    for (const auto &document : request.files) {
        if (!document.path.empty()) {
            targets.addDocument(toPath(document.path));
        }
    }
    for (const auto &document : request.files) {
        const auto target = FileInfo::outputPath(document, endingOf(document));
        if (!target.empty()) {
            targets.addOutput(target);
        }
    }
}

/// The type and XML parameters that `document` is signed with: those of its first entry in
/// filesSignParams, else the request's.
void takeParams(const Signature &request, const FileInfo &document, Signature &working)
{
    working.type = request.type;
    working.xml = request.xml;
    for (const auto &params : request.filesSignParams) {
        if (params.id == document.id) {
            working.type = params.type;
            working.xml = params.xml;
            return;
        }
    }
}

const crypto::SignatureFactory &
factoryOf(const std::map<std::string, std::unique_ptr<crypto::SignatureFactory>> &factories,
          const std::string &type)
{
    const auto found = factories.find(type);
    if (found == factories.end()) {
        BOOST_THROW_EXCEPTION(crypto::attachMessage(CryptoException(30022), type));
    }
    return *found->second;
}

void signAll(const boost::weak_ptr<Session> &session,
             const Signature &request,
             const boost::shared_ptr<crypto::ICertificate> &certificate,
             std::forward_list<FileInfo> &signatures,
             PendingFiles &pending)
{
    if (request.filesSignParams.empty()) {
        const auto factory = crypto::SignatureFactory::create(session, request);
        checkOutputs(request, factory->fileName);
        const auto creator = factory->creator(request);
        const auto transformer = factory->transformer(request);
        for (const auto &document : request.files) {
            signDocument(document,
                         documentLimit(request.type),
                         certificate,
                         *factory,
                         *creator,
                         transformer.get(),
                         signatures,
                         pending);
        }
        return;
    }
    Signature working;
    working.certificate = request.certificate;
    working.provider = request.provider;
    working.timestamp = request.timestamp;
    working.attributes = request.attributes;
    std::map<std::string, std::unique_ptr<crypto::SignatureFactory>> factories;
    for (const auto &type : crypto::signatureTypes) {
        working.type = type;
        factories[type] = crypto::SignatureFactory::create(session, working);
    }
    checkOutputs(request, [&](const FileInfo &document) {
        takeParams(request, document, working);
        return factoryOf(factories, working.type).fileName(document);
    });
    for (const auto &document : request.files) {
        takeParams(request, document, working);
        const auto &factory = factoryOf(factories, working.type);
        const auto creator = factory.creator(working);
        const auto transformer = factory.transformer(request);
        signDocument(document,
                     documentLimit(working.type),
                     certificate,
                     factory,
                     *creator,
                     transformer.get(),
                     signatures,
                     pending);
    }
}

[[noreturn]] void raiseTsaError(int code, const std::string &text)
{
    BOOST_THROW_EXCEPTION(exception::ApplicationException(code) << exception::Message_(text));
}

} // namespace

std::uint64_t documentLimit(const std::string &type)
{
    return type == "detached" ? std::numeric_limits<std::uint64_t>::max() : kDocumentLimit;
}

UncommittedSignatures createUncommittedSignature(const boost::weak_ptr<Session> &session,
                                                 const boost::shared_ptr<format::Message> &message,
                                                 const boost::shared_ptr<Signature> &signature)
{
    UncommittedSignatures made{boost::make_shared<crypto::format::SignatureResponse>(),
                               std::make_unique<PendingFiles>()};
    if (FileInfo::size(signature->certificate.path, signature->certificate.content) == 0) {
        BOOST_THROW_EXCEPTION(CryptoException(kCertificateNotFound));
    }
    signature->files.reverse();
    try {
        const auto certificate = signerCertificate(session, *signature);
        checkCertificate(certificate, *message);
        signAll(session, *signature, certificate, made.response->signatures, *made.files);
        made.response->certificate = crypto::describeCertificate(*certificate);
    } catch (const ssl::exception::SslException &error) {
        BOOST_LOG_TRIVIAL(error) << "signature: " << error.what();
        BOOST_THROW_EXCEPTION(
            crypto::attachMessage(CryptoException(kSigningFailed), error.message()));
    } catch (const exception::XmlException &error) {
        BOOST_LOG_TRIVIAL(error) << "signature: " << error.what();
        BOOST_THROW_EXCEPTION(
            crypto::attachMessage(CryptoException(kSigningFailed), error.message()));
    } catch (const network::exception::TimeoutError &error) {
        raiseTsaError(kTsaUnreachable, error.what());
    } catch (const network::exception::HttpError &error) {
        raiseTsaError(error.status() >= 400 && error.status() <= 499 ? kTsaRequestRefused
                                                                     : kTsaUnreachable,
                      error.what());
    } catch (const network::exception::NetworkError &error) {
        raiseTsaError(kTsaUnreachable, error.what());
    }
    return made;
}

boost::shared_ptr<crypto::format::SignatureResponse>
createSignature(const boost::weak_ptr<Session> &session,
                const boost::shared_ptr<format::Message> &message,
                const boost::shared_ptr<Signature> &signature)
{
    UncommittedSignatures made = createUncommittedSignature(session, message, signature);
    stopIfHostEnding();
    commitOutputs(*made.files);
    return made.response;
}

} // namespace orvalen::plugin::module
