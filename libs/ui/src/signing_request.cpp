/*
 * Reads the JSON signing request into a SigningRequest, and writes a request back with its
 * certificate and provider replaced. Both entry points go through parseObject, so broken JSON and
 * a root that is not an object end in the same kind of exception. The read helpers treat an absent
 * member and a null one alike and leave the target as it was, while a member of the wrong type is
 * rejected. Once parsed, signatureType and signatureXml answer for a single document, with the
 * request-wide values as fallback.
 */
#include "ui/signing_request.h"

#include "shared/exception.h"
#include "shared/json_binding.h"

#include <boost/throw_exception.hpp>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace orvalen::plugin::ui {

namespace {

// Marked noreturn, so callers need no return after it and may use the checked value straight away.
[[noreturn]] void fail(const std::string &reason)
{
    BOOST_THROW_EXCEPTION(exception::ApplicationException(20001)
                          << exception::Message_("signature request: " + reason));
}

rapidjson::Document parseObject(const std::string &json)
{
    rapidjson::Document document;
    if (json::holdsUnpairedSurrogates(json)) {
        // Read as the host's own reader reads them: as U+FFFD, so no text of the request
        // that the dialog shows or answers with is other than UTF-8.
        std::string text = json;
        json::replaceUnpairedSurrogates(text.data(), text.size());
        // Parse copies the strings into the document's own allocator, unlike ParseInsitu, so the
        // document outlives this local buffer.
        document.Parse(text.data(), text.size());
    } else {
        document.Parse(json.data(), json.size());
    }
    // Checked before the type of the root, so that broken JSON is reported with its offset and not
    // as a missing object.
    if (document.HasParseError()) {
        fail(std::string(rapidjson::GetParseError_En(document.GetParseError())) + " at offset "
             + std::to_string(document.GetErrorOffset()));
    }
    if (!document.IsObject()) {
        fail("not a JSON object");
    }
    return document;
}

// Returns null for an absent key, where operator[] would assert. Of duplicate keys the first is
// found. The pointer leads into the object and holds only while the document lives unchanged.
const rapidjson::Value *member(const rapidjson::Value &object, const char *key)
{
    const auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

void readText(const rapidjson::Value &object, const char *key, std::string &value)
{
    const rapidjson::Value *json = member(object, key);
    if (!json || json->IsNull()) {
        return;
    }
    if (!json->IsString()) {
        fail(std::string("\"") + key + "\" is not a string");
    }
    value.assign(json->GetString(), json->GetStringLength());
}

const rapidjson::Value *readObject(const rapidjson::Value &object, const char *key)
{
    const rapidjson::Value *json = member(object, key);
    if (!json || json->IsNull()) {
        return nullptr;
    }
    if (!json->IsObject()) {
        fail(std::string("\"") + key + "\" is not an object");
    }
    return json;
}

// Serves the certificate and the entries of "files" alike. No field is required: an absent one
// keeps the default of FileInfo.
FileInfo readFile(const rapidjson::Value &json)
{
    FileInfo info;
    readText(json, "id", info.id);
    readText(json, "name", info.name);
    readText(json, "path", info.path);
    readText(json, "content", info.content);
    readText(json, "contentEncoding", info.contentEncoding);
    readText(json, "contentFormat", info.contentFormat);
    return info;
}

void readXml(const rapidjson::Value &block, SigningRequest::Xml &xml)
{
    readText(block, "referenceURI", xml.referenceURI);
    readText(block, "elementToSignXPath", xml.elementToSignXPath);
}

} // namespace

// A record with the document's id wins; the request's own type answers only when there is none.
std::string SigningRequest::signatureType(const FileInfo &document) const
{
    const auto found = filesSignParams.find(document.id);
    return found == filesSignParams.end() ? type : found->second.type;
}

SigningRequest::Xml SigningRequest::signatureXml(const FileInfo &document) const
{
    const auto found = filesSignParams.find(document.id);
    return found == filesSignParams.end() ? xml : found->second.xml;
}

SigningRequest parseSigningRequest(const std::string &json)
{
    const rapidjson::Document document = parseObject(json);
    SigningRequest request;
    if (const rapidjson::Value *certificate = readObject(document, "certificate")) {
        request.certificate = readFile(*certificate);
    }
    readText(document, "provider", request.provider);
    readText(document, "type", request.type);
    if (const rapidjson::Value *files = member(document, "files"); files && !files->IsNull()) {
        if (!files->IsArray()) {
            fail("\"files\" is not an array");
        }
        request.files.reserve(files->Size());
        for (const auto &file : files->GetArray()) {
            // Stricter than for members: a null entry in the array is an error, while "files"
            // itself may be null.
            if (!file.IsObject()) {
                fail("an entry of \"files\" is not an object");
            }
            request.files.push_back(readFile(file));
        }
    }
    if (const rapidjson::Value *params = member(document, "filesSignParams");
        params && !params->IsNull()) {
        // The records {id, type, xml}; one record may stand alone.
        const auto add = [&request](const rapidjson::Value &entry) {
            if (!entry.IsObject()) {
                fail("an entry of \"filesSignParams\" is not an object");
            }
            std::string id;
            SigningRequest::FileParams params;
            readText(entry, "id", id);
            readText(entry, "type", params.type);
            if (const rapidjson::Value *xml = readObject(entry, "xml")) {
                readXml(*xml, params.xml);
            }
            // The request's set orders entries of one id by type: the first one counts, and
            // of two entries with one id and type the first read stays.
            const auto found = request.filesSignParams.find(id);
            // For one id with the types "b", "a", "b" in this order, "b" is stored, "a" replaces
            // it as the smaller, and the last "b" changes nothing. The xml settings are replaced
            // together with the type, so the two come from one record.
            if (found == request.filesSignParams.end()) {
                request.filesSignParams.emplace(std::move(id), std::move(params));
            } else if (params.type < found->second.type) {
                found->second = std::move(params);
            }
        };
        if (params->IsArray()) {
            for (const auto &entry : params->GetArray()) {
                add(entry);
            }
        } else {
            add(*params);
        }
    }
    if (const rapidjson::Value *xml = readObject(document, "xml")) {
        readXml(*xml, request.xml);
    }
    return request;
}

// Works on the parsed JSON rather than on a SigningRequest, so members that parseSigningRequest
// does not read are carried over too.
std::string rewriteSigningRequest(const std::string &json,
                                  const FileInfo &certificate,
                                  const std::string &provider)
{
    rapidjson::Document document = parseObject(json);
    auto &allocator = document.GetAllocator();
    // Copies the characters into the document's allocator, so the values do not depend on the
    // arguments' buffers.
    const auto text = [&allocator](const std::string &value) {
        return rapidjson::Value(
            value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    };
    rapidjson::Value record(rapidjson::kObjectType);
    record.AddMember("id", text(certificate.id), allocator);
    record.AddMember("name", text(certificate.name), allocator);
    record.AddMember("path", text(certificate.path), allocator);
    record.AddMember("content", text(certificate.content), allocator);
    record.AddMember("contentEncoding", text(certificate.contentEncoding), allocator);
    record.AddMember("contentFormat", text(certificate.contentFormat), allocator);
    // AddMember appends without looking for an equal key, so the old member is removed first;
    // otherwise a lookup would still find the old one. If the request has none, the removal does
    // nothing.
    document.RemoveMember("certificate");
    document.AddMember("certificate", record, allocator);
    document.RemoveMember("provider");
    document.AddMember("provider", text(provider), allocator);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace orvalen::plugin::ui
