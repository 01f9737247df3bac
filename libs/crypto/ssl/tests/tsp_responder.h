/*
 * Answers time-stamp requests over plain HTTP with replies signed on the spot, spoiled in one
 * chosen way when a test asks for it. Incoming bytes collect per connection until a whole request
 * is there; the answering step then picks the HTTP status and body, and for most faults a reply is
 * built from the request, or from an altered copy of it. The public fields are the shared state:
 * the fault and status settings are read while a request is answered, so set them before sending
 * it, and the counter and last query can be read afterwards. Nothing is answered unless the
 * thread's event loop runs.
 */
#pragma once

#include "fixtures.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvalen::plugin::testing::ssl {

/// An RFC 3161 service on 127.0.0.1 made with OpenSSL's TS API, answering on the thread's
/// event loop, with the faults the reply checks must catch.
class TspResponder final
{
public:
    // HttpError, Garbage and Silent are settled in answer() without building a reply; WrongNonce,
    // NoNonce and OtherImprint change the request that gets signed; the rest change the signer or
    // the reply's status.
    enum class Fault {
        None,
        WrongNonce,
        NoNonce,
        OtherImprint,
        Rejection,
        /// Status 2 with the token of a granted reply still beside it.
        RejectionWithToken,
        GrantedWithMods,
        Waiting,
        UntrustedTsa,
        Garbage,
        HttpError,
        Silent,
    };

    TspResponder()
    {
        // Port 0 lets the system pick a free port, which url() reads back.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                // One buffer per connection, kept alive by the readyRead handler, because a
                // request may arrive in several pieces.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const int end = buffer->indexOf("\r\n\r\n");
                    if (end < 0) {
                        return;
                    }
                    // Lower case only for finding the header; the body is later cut from the
                    // untouched buffer.
                    const QByteArray head = buffer->left(end).toLower();
                    // The header name with its colon is 15 characters. With it at 20 and the next
                    // '\r' at 38, the 3 characters from 35, " 57", give 57. Without the header the
                    // body counts as empty.
                    const int at = head.indexOf("content-length:");
                    const int length =
                        at < 0
                            ? 0
                            : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
                    // The 4 is the blank line's "\r\n\r\n": with the head ending at 150 and a
                    // length of 57, handling waits for 211 bytes.
                    if (buffer->size() < end + 4 + length) {
                        return;
                    }
                    ++requests;
                    answer(socket, buffer->mid(end + 4, length).toStdString());
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/tsp";
    }

    Fault fault = Fault::None;
    /// With Fault::None: the reply's status (a granted reply's status replaced), with or
    /// without its token.
    std::optional<long> status;
    // Read only when status has a value; otherwise the fault decides whether the token stays.
    bool withToken = true;
    // Counts complete requests, including those that Silent leaves unanswered.
    int requests = 0;
    std::string lastQuery;

private:
    void answer(QTcpSocket *socket, const std::string &query)
    {
        lastQuery = query;
        // The socket stays open, so the client sees neither data nor a close.
        if (fault == Fault::Silent) {
            return;
        }
        std::string status = "200 OK";
        std::string body;
        if (fault == Fault::HttpError) {
            status = "500 Internal Server Error";
        } else if (fault == Fault::Garbage) {
            body = "garbage";
        } else {
            body = reply(query);
        }
        const std::string response = "HTTP/1.1 " + status
                                     + "\r\nContent-Type: application/timestamp-reply\r\n"
                                       "Connection: close\r\nContent-Length: "
                                     + std::to_string(body.size()) + "\r\n\r\n" + body;
        socket->write(response.data(), static_cast<qint64>(response.size()));
        // Closes only after the pending bytes are written.
        socket->disconnectFromHost();
    }

    static ::TS_REQ *parseRequest(const std::string &der)
    {
        // d2i moves the pointer it is given, so it gets a local one.
        auto *bytes = reinterpret_cast<const unsigned char *>(der.data());
        return d2i_TS_REQ(nullptr, &bytes, static_cast<long>(der.size()));
    }

    /// The request the reply is made for: the one received, or one changed by the fault.
    ::TS_REQ *answeredRequest(const std::string &query)
    {
        ::TS_REQ *request = parseRequest(query);
        // reply() then passes on an empty BIO, for which OpenSSL makes a rejection.
        if (request == nullptr) {
            return nullptr;
        }
        if (fault == Fault::WrongNonce) {
            ::ASN1_INTEGER *nonce = ASN1_INTEGER_dup(TS_REQ_get_nonce(request));
            std::uint64_t value = 0;
            ASN1_INTEGER_get_uint64(&value, nonce);
            // A nonce of 41 comes back as 42, inside a token that is properly signed over it.
            ASN1_INTEGER_set_uint64(nonce, value + 1);
            TS_REQ_set_nonce(request, nonce);
            ASN1_INTEGER_free(nonce);
        } else if (fault == Fault::NoNonce || fault == Fault::OtherImprint) {
            ::TS_REQ *copy = TS_REQ_new();
            // OpenSSL rejects request versions other than 1; certReq makes the token carry the
            // signer's certificate.
            TS_REQ_set_version(copy, 1);
            TS_REQ_set_cert_req(copy, 1);
            if (fault == Fault::OtherImprint) {
                // The nonce is kept so that the imprint alone differs.
                TS_REQ_set_nonce(copy, TS_REQ_get_nonce(request));
                ::TS_MSG_IMPRINT *imprint = TS_MSG_IMPRINT_new();
                ::X509_ALGOR *algorithm = X509_ALGOR_new();
                X509_ALGOR_set_md(algorithm, EVP_sha256());
                TS_MSG_IMPRINT_set_algo(imprint, algorithm);
                const ::ASN1_OCTET_STRING *digest =
                    TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(request));
                // The imprint is labelled SHA-256, so it must have 32 bytes: a 64-byte digest is
                // cut to its first half, a 20-byte one gets 12 zeros.
                unsigned char hash[32] = {};
                std::memcpy(
                    hash, ASN1_STRING_get0_data(digest), std::min(32, ASN1_STRING_length(digest)));
                TS_MSG_IMPRINT_set_msg(imprint, hash, 32);
                TS_REQ_set_msg_imprint(copy, imprint);
                // The setters stored copies, so these are still ours to free.
                X509_ALGOR_free(algorithm);
                TS_MSG_IMPRINT_free(imprint);
            } else {
                TS_REQ_set_msg_imprint(copy, TS_REQ_get_msg_imprint(request));
            }
            // Freed only now, since the nonce and imprint getters return pointers into it.
            TS_REQ_free(request);
            request = copy;
        }
        return request;
    }

    std::string reply(const std::string &query)
    {
        const bool other = fault == Fault::UntrustedTsa;
        ::X509 *certificate = loadCertificate(fixture(other ? "tsa2.pem" : "tsa.pem"));
        ::EVP_PKEY *key = loadKey(fixture(other ? "tsa2.key" : "tsa.key"));
        ::TS_RESP_CTX *context = TS_RESP_CTX_new();
        ::ASN1_OBJECT *policy = OBJ_txt2obj("1.2.3.4.1", 1);
        TS_RESP_CTX_set_signer_cert(context, certificate);
        TS_RESP_CTX_set_signer_key(context, key);
        TS_RESP_CTX_set_signer_digest(context, EVP_get_digestbyname("md_gost12_256"));
        TS_RESP_CTX_set_def_policy(context, policy);
        // A request whose imprint uses a digest not added here is rejected; names OpenSSL does not
        // know are skipped.
        for (const char *name : {"SHA1", "SHA256", "md_gost12_256", "md_gost12_512"}) {
            if (const ::EVP_MD *md = EVP_get_digestbyname(name)) {
                TS_RESP_CTX_add_md(context, md);
            }
        }
        std::string der;
        ::TS_REQ *request = answeredRequest(query);
        ::BIO *in = BIO_new(BIO_s_mem());
        if (request != nullptr) {
            // TS_RESP_create_response reads DER from a BIO, so the possibly altered request is
            // encoded again.
            i2d_TS_REQ_bio(in, request);
            TS_REQ_free(request);
        }
        ::TS_RESP *response = TS_RESP_create_response(context, in);
        BIO_free(in);
        if (response != nullptr) {
            const bool rejection = fault == Fault::Rejection || fault == Fault::RejectionWithToken;
            // A fault with a status of its own wins over the status field; -1 keeps what OpenSSL
            // decided.
            const long given = rejection                         ? TS_STATUS_REJECTION
                               : fault == Fault::GrantedWithMods ? TS_STATUS_GRANTED_WITH_MODS
                               : fault == Fault::Waiting         ? TS_STATUS_WAITING
                               : status                          ? *status
                                                                 : -1;
            if (given >= 0) {
                ::TS_STATUS_INFO *info = TS_STATUS_INFO_new();
                // The status lies outside the signed token, so replacing it leaves the token's
                // signature intact.
                TS_STATUS_INFO_set_status(info, static_cast<int>(given));
                TS_RESP_set_status_info(response, info);
                TS_STATUS_INFO_free(info);
                const bool keep =
                    status ? withToken
                           : fault == Fault::GrantedWithMods || fault == Fault::RejectionWithToken;
                if (!keep) {
                    // Frees the token and its parsed content and leaves both absent.
                    TS_RESP_set_tst_info(response, nullptr, nullptr);
                }
            }
            unsigned char *bytes = nullptr;
            // With a null pointer i2d allocates the buffer itself. On failure the text stays empty
            // and goes out as an empty 200 reply.
            const int length = i2d_TS_RESP(response, &bytes);
            if (length > 0) {
                der.assign(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(length));
            }
            OPENSSL_free(bytes);
            TS_RESP_free(response);
        }
        ASN1_OBJECT_free(policy);
        TS_RESP_CTX_free(context);
        EVP_PKEY_free(key);
        X509_free(certificate);
        // The error queue belongs to the thread, so leftovers would otherwise show up in client
        // code running on the same thread.
        ERR_clear_error();
        return der;
    }

    static ::X509 *loadCertificate(const std::string &path)
    {
        // The BIO reads this string in place, so it must outlive the BIO.
        const std::string pem = readFile(path);
        ::BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        ::X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return certificate;
    }

    static ::EVP_PKEY *loadKey(const std::string &path)
    {
        const std::string pem = readFile(path);
        ::BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        ::EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return key;
    }

    // Parent of the accepted sockets, which are destroyed with it.
    QTcpServer server_;
};

} // namespace orvalen::plugin::testing::ssl
