#pragma once

#include "crypto/crypto_core/forward.h"
#include "crypto/crypto_core/i_certificate.h"
#include "crypto/crypto_core/i_certificate_store.h"
#include "crypto/crypto_core/i_csr_creator.h"
#include "crypto/crypto_core/i_private_key.h"
#include "crypto/crypto_core/i_provider.h"
#include "crypto/crypto_core/i_public_key.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace orvalen::plugin::crypto {

/// Makes the crypto objects from plain descriptions and picks the back end that serves
/// each: CryptoAPI for providers, certificates, stores, private keys and software requests,
/// the token back end for token devices, the token module for requests made on a token.
/// Every `create` answers null for an empty description.
class CryptoFactory final
{
public:
    template <class T>
    class Params;

    class Impl
    {
    public:
        virtual ~Impl() = default;

        virtual boost::shared_ptr<IProvider> create(const Params<IProvider> &params) = 0;
        virtual boost::shared_ptr<ICertificate> create(const Params<ICertificate> &params) = 0;
        virtual boost::shared_ptr<ICertificateStore>
        create(const Params<ICertificateStore> &params) = 0;
        virtual boost::shared_ptr<IPublicKey> create(const Params<IPublicKey> &params) = 0;
        virtual boost::shared_ptr<IPrivateKey>
        create(const boost::shared_ptr<ICertificate> &certificate) = 0;
        virtual boost::shared_ptr<ICsrCreator> create(const CsrCreatorParams &params) = 0;
    };

    static boost::shared_ptr<Impl> instance();

    static boost::shared_ptr<IProvider> create(const Params<IProvider> &params);

    /// The provider of a name the registry knows: a CSP of the entry's type, or the token
    /// device of that name after every token cache was dropped. Null when unknown or absent.
    static boost::shared_ptr<IProvider> providerByName(const boost::weak_ptr<Session> &session,
                                                       const std::string &name);
};

/// A provider by name, type and key container (A) or by token device (B).
template <>
class CryptoFactory::Params<IProvider>
{
public:
    class ImplA;
    class ImplB;

    class Impl
    {
    public:
        virtual ~Impl() = default;

        virtual const ImplA *asImplA() const { return nullptr; }

        virtual const ImplB *asImplB() const { return nullptr; }
    };

    class ImplA final : public Impl
    {
    public:
        const ImplA *asImplA() const override { return this; }

        std::wstring name;
        boost::optional<int> type;
        boost::optional<std::wstring> container;
    };

    class ImplB final : public Impl
    {
    public:
        const ImplB *asImplB() const override { return this; }

        boost::shared_ptr<cryptoki::Device> device;
    };

    Params() = default;
    Params(boost::wstring_view name,
           const boost::optional<int> &type,
           const boost::optional<std::wstring> &container);

    /// The type read from a stored row: always present.
    Params(boost::wstring_view name, int type, const boost::optional<std::wstring> &container);
    explicit Params(const boost::shared_ptr<cryptoki::Device> &device);

    const boost::shared_ptr<Impl> &impl() const { return impl_; }

private:
    boost::shared_ptr<Impl> impl_;
};

/// A certificate from its bytes, with an optional format (A).
template <>
class CryptoFactory::Params<ICertificate>
{
public:
    class ImplA;

    class Impl
    {
    public:
        virtual ~Impl() = default;

        virtual const ImplA *asImplA() const { return nullptr; }
    };

    class ImplA final : public Impl
    {
    public:
        const ImplA *asImplA() const override { return this; }

        std::string data;
        boost::optional<ICertificate::Format> format;
    };

    Params() = default;
    Params(const boost::optional<ICertificate::Format> &format, boost::string_view data);

    const boost::shared_ptr<Impl> &impl() const { return impl_; }

private:
    boost::shared_ptr<Impl> impl_;
};

/// A store by name and store type (A), by token device (B) or by provider (C).
template <>
class CryptoFactory::Params<ICertificateStore>
{
public:
    class ImplA;
    class ImplB;
    class ImplC;

    class Impl
    {
    public:
        virtual ~Impl() = default;

        virtual const ImplA *asImplA() const { return nullptr; }

        virtual const ImplB *asImplB() const { return nullptr; }

        virtual const ImplC *asImplC() const { return nullptr; }
    };

    class ImplA final : public Impl
    {
    public:
        const ImplA *asImplA() const override { return this; }

        std::string name;
        int type = ICertificateStore::System;
    };

    class ImplB final : public Impl
    {
    public:
        const ImplB *asImplB() const override { return this; }

        boost::shared_ptr<cryptoki::Device> device;
    };

    class ImplC final : public Impl
    {
    public:
        const ImplC *asImplC() const override { return this; }

        boost::shared_ptr<IProvider> provider;
    };

    Params() = default;
    Params(boost::string_view name, int type);
    explicit Params(const boost::shared_ptr<cryptoki::Device> &device);
    explicit Params(const boost::shared_ptr<IProvider> &provider);

    const boost::shared_ptr<Impl> &impl() const { return impl_; }

private:
    boost::shared_ptr<Impl> impl_;
};

/// A public key of a certificate (A) or from its three texts (B).
template <>
class CryptoFactory::Params<IPublicKey>
{
public:
    class ImplA;
    class ImplB;

    class Impl
    {
    public:
        virtual ~Impl() = default;

        virtual const ImplA *asImplA() const { return nullptr; }

        virtual const ImplB *asImplB() const { return nullptr; }
    };

    class ImplA final : public Impl
    {
    public:
        const ImplA *asImplA() const override { return this; }

        boost::shared_ptr<ICertificate> certificate;
    };

    class ImplB final : public Impl
    {
    public:
        const ImplB *asImplB() const override { return this; }

        std::string value;
        std::string algorithm;
        std::string parameters;
    };

    Params() = default;
    explicit Params(const boost::shared_ptr<ICertificate> &certificate);
    Params(std::string value, std::string algorithm, std::string parameters);

    const boost::shared_ptr<Impl> &impl() const { return impl_; }

private:
    boost::shared_ptr<Impl> impl_;
};

} // namespace orvalen::plugin::crypto
