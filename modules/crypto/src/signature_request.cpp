/*
 * Takes a signing request from JSON to reply text. The request is parsed, its XML aliases are
 * resolved and the checks run; only then does it go either to direct signing or to the signing
 * dialog. The checks depend on their order: per-document parameters are validated first, and the
 * later steps rely on their ids and types being filled in.
 */
#include "signature_request.h"

#include "create_signature.h"
#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/crypto_core/crypto_registry.h"
#include "crypto/crypto_core/result_records.h"
#include "crypto/crypto_core/tools.h"
#include "crypto/crypto_core/vocabulary.h"
#include "shared/exception.h"
#include "shared/json_binding.h"
#include "shared/text_tools.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <cstdint>
#include <set>

namespace orvalen::plugin::module::internal {

namespace {

using crypto::exception::CryptoException;
using exception::ApplicationException;

// Counted for each signature carried in the reply, on top of any document content. With detached
// signatures alone, 1024 documents give 1024 * 10240 = 10485760, exactly the limit, and still
// pass; one more is refused.
constexpr std::uint64_t kReplyAllowance = 10240;
constexpr std::uint64_t kReplyLimit = 10485760;

void resolveXml(crypto::format::Signature::Xml &xml)
{
    crypto::tools::resolveAliases(xml.type);
    crypto::tools::resolveAliases(xml.transforms);
}

[[noreturn]] void unsupportedType(const std::string &type)
{
    BOOST_THROW_EXCEPTION(crypto::attachMessage(CryptoException(30022), type));
}

// After this, each parameter entry has a non-empty id and a known type. documentType and checkType
// rely on both.
void checkParams(const crypto::format::Signature &request)
{
    for (const auto &params : request.filesSignParams) {
        if (params.id.empty()) {
            BOOST_THROW_EXCEPTION(ApplicationException(20007));
        }
        if (params.type.empty()) {
            BOOST_THROW_EXCEPTION(CryptoException(30012));
        }
        if (crypto::signatureTypes.count(params.type) == 0) {
            unsupportedType(params.type);
        }
    }
}

// The document's own parameters win over the request's type. A document without an id goes
// straight to the request's type, which may itself be empty here because checkType has not run
// yet.
std::string documentType(const crypto::format::Signature &request, const FileInfo &document)
{
    if (!document.id.empty()) {
        for (const auto &params : request.filesSignParams) {
            if (params.id == document.id) {
                return params.type;
            }
        }
    }
    return request.type;
}

[[noreturn]] void fileNotFound(const FileInfo &document)
{
    BOOST_THROW_EXCEPTION(ApplicationException(20009) << exception::Info_(document));
}

// Adds up the expected reply size while checking each document, so the limit is hit at the first
// document that crosses it. For "temp" documents of 3000000 bytes with an attached signature, each
// adds 10240 + 3000000 + 1000000 = 4010240: two give 8020480 and pass this limit, a third gives
// 12030720 and raises 20023.
void checkDocuments(const crypto::format::Signature &request)
{
    std::uint64_t estimate = 0;
    for (const auto &document : request.files) {
        // A path takes precedence: content is looked at only when there is none. Passing an error
        // code keeps a failed lookup from throwing a filesystem exception in place of 20009.
        if (!document.path.empty()) {
            boost::system::error_code error;
            if (!boost::filesystem::exists(toPath(document.path), error)) {
                fileNotFound(document);
            }
        } else if (document.content.empty()) {
            fileNotFound(document);
        }
        const std::uint64_t size = FileInfo::size(document);
        if (size == 0) {
            BOOST_THROW_EXCEPTION(ApplicationException(20006));
        }
        const bool temp = document.contentEncoding == "temp";
        const std::string type = documentType(request, document);
        const bool detached = type == "detached";
        // Only a signature that travels in the reply counts: one of a document given by path
        // (not "temp") goes to a file beside it and the reply carries just that path.
        if (document.path.empty() || temp) {
            estimate += kReplyAllowance;
            // A detached signature does not contain the document, so only the fixed allowance
            // counts for it.
            if (!detached) {
                estimate += size;
                if (temp) {
                    estimate += size / 3;
                }
            }
        }
        if (size > documentLimit(type)) {
            BOOST_THROW_EXCEPTION(ApplicationException(20021));
        }
        if (estimate > kReplyLimit) {
            BOOST_THROW_EXCEPTION(ApplicationException(20023));
        }
    }
}

// With a request type given, parameters may cover just some of the documents, since the rest fall
// back to it. Without one, the ids of documents and parameters must be the same set. A document
// with no id then fails, because checkParams has ruled out empty parameter ids.
void checkType(const crypto::format::Signature &request)
{
    if (!request.type.empty()) {
        if (crypto::signatureTypes.count(request.type) == 0) {
            unsupportedType(request.type);
        }
        return;
    }
    std::set<std::string> documentIds;
    for (const auto &document : request.files) {
        documentIds.insert(document.id);
    }
    std::set<std::string> paramIds;
    for (const auto &params : request.filesSignParams) {
        paramIds.insert(params.id);
    }
    if (documentIds != paramIds) {
        BOOST_THROW_EXCEPTION(CryptoException(30012));
    }
}

} // namespace

void resolveXmlAliases(crypto::format::Signature &request)
{
    resolveXml(request.xml);
    // Elements of a set are const, so each entry is copied, changed and inserted into a new set,
    // which also orders the entries by their resolved values. Entries that become equivalent
    // collapse into one.
    std::set<crypto::format::Signature::FileSignParams> resolved;
    for (auto params : request.filesSignParams) {
        resolveXml(params.xml);
        resolved.insert(std::move(params));
    }
    request.filesSignParams = std::move(resolved);
}

void checkSignatureRequest(const boost::weak_ptr<Session> &session,
                           const crypto::format::Signature &request)
{
    // An empty provider name is not looked up, so the choice is left to the signing step.
    if (!request.provider.empty() && !crypto::CryptoRegistry::provider(session, request.provider)) {
        BOOST_THROW_EXCEPTION(CryptoException(30004));
    }
    checkParams(request);
    checkDocuments(request);
    checkType(request);
}

std::string signatureReply(const crypto::format::SignatureResponse &result, bool asV2)
{
    return asV2 ? json::to_json(result) : crypto::format::signaturesToJson(result.signatures);
}

std::string signature(const boost::weak_ptr<Session> &session,
                      const boost::shared_ptr<format::Message> &message,
                      bool asV2,
                      const ui::VisualizationServices &services)
{
    auto request = boost::make_shared<crypto::format::Signature>(
        json::from_json<crypto::format::Signature>(std::string_view(message->method.data)));
    resolveXmlAliases(*request);
    checkSignatureRequest(session, *request);

    const std::string &persistent = request->visualization.persistent;
    // An absent "persistent" value signs directly. A given value demands a path or a name for
    // every document, then raises 30025 if it reads as true and opens the dialog if it reads as
    // false.
    if (!persistent.empty()) {
        for (const auto &document : request->files) {
            if (document.path.empty() && document.name.empty()) {
                BOOST_THROW_EXCEPTION(ApplicationException(20008));
            }
        }
        if (toBool(persistent)) {
            BOOST_THROW_EXCEPTION(CryptoException(30025));
        }
        // The dialog receives the original message, not the parsed request, so the aliases
        // resolved above do not reach it. Its reply is read back from the message once the call
        // returns.
        ui::showVisualizationDialog(session, message, asV2, services);
        return message->method.result;
    }
    return signatureReply(*createSignature(session, message, request), asV2);
}

} // namespace orvalen::plugin::module::internal
