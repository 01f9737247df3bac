// The cryptographic message functions: CMS signed data to encode and to decode.

#include "api_error.h"
#include "certificate_store.h"
#include "runtime.h"

#include <cstring>

using namespace orvalen::plugin::wincrypt::standin;

namespace {

constexpr DWORD messageEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::shared_ptr<MessageObject> findMessage(HCRYPTMSG message)
{
    return Runtime::messages().find(reinterpret_cast<ULONG_PTR>(message), E_INVALIDARG);
}

HCRYPTMSG addMessage(std::shared_ptr<MessageObject> message)
{
    return reinterpret_cast<HCRYPTMSG>(Runtime::messages().add(std::move(message)));
}

void checkEncoding(DWORD encoding)
{
    if ((encoding & PKCS_7_ASN_ENCODING) == 0 || (encoding & ~messageEncoding) != 0) {
        fail(E_INVALIDARG);
    }
}

/// The certificates of a message, for the message store.
std::vector<std::string> messageCertificates(HCRYPTMSG handle)
{
    const auto message = findMessage(handle);
    std::lock_guard<std::mutex> lock(message->mutex);
    if (message->decoder) {
        return message->decoder->certificates();
    }
    return message->encoder->certificates();
}

/// Registers the message store's source when the library is loaded.
const bool messageSourceSet = [] {
    CertificateStore::setMessageSource(&messageCertificates);
    return true;
}();

/// A CERT_INFO with only its issuer and serial number, followed by their bytes.
void answerSignerInfo(void *buffer, DWORD *length, const std::pair<std::string, std::string> &id)
{
    const std::size_t size = sizeof(CERT_INFO) + id.first.size() + id.second.size();
    answerSized(static_cast<BYTE *>(buffer), length, size, [&](BYTE *out) {
        auto *info = reinterpret_cast<CERT_INFO *>(out);
        std::memset(info, 0, sizeof(CERT_INFO));
        BYTE *data = out + sizeof(CERT_INFO);
        std::memcpy(data, id.first.data(), id.first.size());
        info->Issuer.cbData = static_cast<DWORD>(id.first.size());
        info->Issuer.pbData = data;
        data += id.first.size();
        std::memcpy(data, id.second.data(), id.second.size());
        info->SerialNumber.cbData = static_cast<DWORD>(id.second.size());
        info->SerialNumber.pbData = data;
    });
}

/// The key that a CMSG_CTRL_VERIFY_SIGNATURE_EX parameter gives for its signer.
const CERT_PUBLIC_KEY_INFO &signerKey(const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA &para)
{
    if (para.cbSize < sizeof(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA) || para.pvSigner == nullptr) {
        fail(E_INVALIDARG);
    }
    switch (para.dwSignerType) {
    case CMSG_VERIFY_SIGNER_PUBKEY:
        return *static_cast<const CERT_PUBLIC_KEY_INFO *>(para.pvSigner);
    case CMSG_VERIFY_SIGNER_CERT: {
        const auto *certificate = static_cast<const CERT_CONTEXT *>(para.pvSigner);
        if (certificate->pCertInfo == nullptr) {
            fail(E_INVALIDARG);
        }
        return certificate->pCertInfo->SubjectPublicKeyInfo;
    }
    case CMSG_VERIFY_SIGNER_CHAIN:
    case CMSG_VERIFY_SIGNER_NULL:
        fail(ERROR_NOT_SUPPORTED);
    default:
        fail(E_INVALIDARG);
    }
}

} // namespace

HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType,
                               DWORD dwFlags,
                               DWORD dwMsgType,
                               const void *pvMsgEncodeInfo,
                               LPSTR pszInnerContentObjID,
                               PCMSG_STREAM_INFO pStreamInfo)
{
    (void)messageSourceSet;
    return guarded<HCRYPTMSG>(nullptr, [&]() -> HCRYPTMSG {
        checkEncoding(dwMsgEncodingType);
        if (dwMsgType != CMSG_SIGNED) {
            fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        if (pvMsgEncodeInfo == nullptr || (dwFlags & ~CMSG_DETACHED_FLAG) != 0) {
            fail(E_INVALIDARG);
        }
        if (pszInnerContentObjID != nullptr
            && std::strcmp(pszInnerContentObjID, szOID_RSA_data) != 0) {
            fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        auto message = std::make_shared<MessageObject>();
        message->encoder = std::make_unique<SignedMessageEncoder>(
            *static_cast<const CMSG_SIGNED_ENCODE_INFO *>(pvMsgEncodeInfo), dwFlags, pStreamInfo);
        return addMessage(std::move(message));
    });
}

HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType,
                               DWORD dwFlags,
                               DWORD dwMsgType,
                               HCRYPTPROV hCryptProv,
                               PCERT_INFO pRecipientInfo,
                               PCMSG_STREAM_INFO pStreamInfo)
{
    (void)messageSourceSet;
    (void)hCryptProv;
    return guarded<HCRYPTMSG>(nullptr, [&]() -> HCRYPTMSG {
        checkEncoding(dwMsgEncodingType);
        if (dwMsgType != 0 && dwMsgType != CMSG_SIGNED) {
            fail(CRYPT_E_INVALID_MSG_TYPE);
        }
        if (pRecipientInfo != nullptr || (dwFlags & ~CMSG_DETACHED_FLAG) != 0) {
            fail(E_INVALIDARG);
        }
        auto message = std::make_shared<MessageObject>();
        message->decoder = std::make_unique<SignedMessageDecoder>(dwFlags, pStreamInfo);
        return addMessage(std::move(message));
    });
}

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE *pbData, DWORD cbData, BOOL fFinal)
{
    return guardedBool([&] {
        const auto message = findMessage(hCryptMsg);
        std::lock_guard<std::mutex> lock(message->mutex);
        if (message->encoder) {
            message->encoder->update(pbData, cbData, fFinal != FALSE);
        } else {
            message->decoder->update(pbData, cbData, fFinal != FALSE);
        }
    });
}

BOOL CryptMsgGetParam(
    HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void *pvData, DWORD *pcbData)
{
    return guardedBool([&] {
        const auto message = findMessage(hCryptMsg);
        std::lock_guard<std::mutex> lock(message->mutex);
        auto *buffer = static_cast<BYTE *>(pvData);
        if (dwParamType == CMSG_TYPE_PARAM) {
            answerDword(buffer, pcbData, CMSG_SIGNED);
            return;
        }
        if (message->encoder) {
            if (dwParamType != CMSG_CONTENT_PARAM) {
                fail(CRYPT_E_INVALID_MSG_TYPE);
            }
            answerBytes(buffer, pcbData, message->encoder->message());
            return;
        }
        const SignedMessageDecoder &decoder = *message->decoder;
        switch (dwParamType) {
        case CMSG_CONTENT_PARAM:
            answerBytes(buffer, pcbData, decoder.content());
            return;
        case CMSG_SIGNER_COUNT_PARAM:
            answerDword(buffer, pcbData, decoder.signerCount());
            return;
        case CMSG_SIGNER_CERT_INFO_PARAM:
            answerSignerInfo(pvData, pcbData, decoder.signerId(dwIndex));
            return;
        case CMSG_CERT_COUNT_PARAM:
            answerDword(buffer, pcbData, static_cast<DWORD>(decoder.certificates().size()));
            return;
        case CMSG_CERT_PARAM:
            if (dwIndex >= decoder.certificates().size()) {
                fail(CRYPT_E_INVALID_INDEX);
            }
            answerBytes(buffer, pcbData, decoder.certificates()[dwIndex]);
            return;
        default:
            fail(CRYPT_E_INVALID_MSG_TYPE);
        }
    });
}

BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void *pvCtrlPara)
{
    return guardedBool([&] {
        const auto message = findMessage(hCryptMsg);
        std::lock_guard<std::mutex> lock(message->mutex);
        if (dwFlags != 0 || !message->decoder) {
            fail(E_INVALIDARG);
        }
        if (dwCtrlType != CMSG_CTRL_VERIFY_SIGNATURE
            && dwCtrlType != CMSG_CTRL_VERIFY_SIGNATURE_EX) {
            fail(ERROR_NOT_SUPPORTED);
        }
        if (pvCtrlPara == nullptr) {
            fail(E_INVALIDARG);
        }
        if (dwCtrlType == CMSG_CTRL_VERIFY_SIGNATURE) {
            message->decoder->verify(*static_cast<const CERT_INFO *>(pvCtrlPara));
            return;
        }
        const auto &para = *static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA *>(pvCtrlPara);
        message->decoder->verify(para.dwSignerIndex, signerKey(para));
    });
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg)
{
    if (hCryptMsg == nullptr) {
        return TRUE;
    }
    return guardedBool(
        [&] { Runtime::messages().release(reinterpret_cast<ULONG_PTR>(hCryptMsg), E_INVALIDARG); });
}
