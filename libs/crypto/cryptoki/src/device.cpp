/*
 * Describes the token in one slot as a Device record: asks the token library for its info block,
 * turns the fixed-size fields into text and logs the outcome. A null token and a token without a
 * library end in the same error.
 */
#include "crypto/cryptoki/device.h"

#include "crypto/crypto_core/crypto_exception.h"
#include "crypto/cryptoki/cryptoki_error.h"
#include "crypto/cryptoki/cryptoki_exception.h"
#include "crypto/cryptoki/i_cryptoki.h"
#include "crypto/cryptoki/token_texts.h"
#include "session/itoken.h"

#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <cstring>
#include <string>

namespace orvalen::plugin::cryptoki {

namespace {

std::string versionText(const CK_VERSION &version)
{
    // The version parts are single bytes; std::to_string prints them as numbers, so 2 and 10 give
    // 2.10.
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

} // namespace

boost::shared_ptr<Device> makeDevice(const module::IToken *token, CK_SLOT_ID slot)
{
    boost::shared_ptr<ICryptoki> library;
    if (token) {
        library = token->cryptoki();
    }
    if (!library) {
        BOOST_THROW_EXCEPTION(crypto::exception::CryptoException(30043)
                              << crypto::exception::Message_("no token library"));
    }
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    const CK_RV rv = library->getTokenInfo(slot, &info);
    // A token pulled out, or a slot gone, while the list was read is skipped (its record
    // matches no model); every other failure is the token's and raises.
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SLOT_ID_INVALID) {
        // Cleared again, since the failed call may have written part of the block. The function
        // goes on and returns a record, not null, so callers still get an object for an absent
        // token.
        std::memset(&info, 0, sizeof info);
    } else if (rv != CKR_OK) {
        BOOST_THROW_EXCEPTION(exception::CryptokiException(errorCode(rv)));
    }

    auto device = boost::make_shared<Device>();
    device->token = token;
    device->slot = slot;
    device->label = tokenText(info.label, sizeof info.label);
    device->serial = tokenText(info.serialNumber, sizeof info.serialNumber);
    device->model = tokenText(info.model, sizeof info.model);
    device->alias = library->displayName(&info);
    // Must follow the two fields it joins; Device::matches compares names with this text too.
    device->id = device->model + " " + device->serial;
    device->hardwareVersion = versionText(info.hardwareVersion);
    device->firmwareVersion = versionText(info.firmwareVersion);

    BOOST_LOG_TRIVIAL(info) << "cryptoki: create device:\n"
                            << "label: " << device->label << "\n"
                            << "model: " << device->model << "\n"
                            << "serial: " << device->serial << "\n"
                            << "alias: " << device->alias << "\n"
                            << "id: " << device->id << "\n";
    return device;
}

} // namespace orvalen::plugin::cryptoki
