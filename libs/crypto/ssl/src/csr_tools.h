#pragma once

#include <memory>
#include <string>
#include <vector>

// What the certificate-request builder's parts share.
namespace orvalen::plugin::ssl::impl {

/// Raises SslException 50014 naming what was refused, with the OpenSSL error-queue text.
[[noreturn]] void refused(const std::string &what);

/// Raises SslException 50014 with the text alone (the error queue is emptied).
[[noreturn]] void refusedWithout(const std::string &what);

template <class T, void (*Free)(T *)>
struct Freer
{
    void operator()(T *p) const { Free(p); }
};

/// An OpenSSL object released with its free function.
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

/// The pieces that are not empty (a list text ending in ";" has an empty last piece).
std::vector<std::string> nonEmpty(const std::vector<std::string> &pieces);

bool contains(const std::vector<std::string> &list, const std::string &value);

} // namespace orvalen::plugin::ssl::impl
