#pragma once

#include "shared/export.h"
#include "shared/file_info.h"

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include <string>
#include <system_error>
#include <type_traits>

namespace orvalen::plugin::exception {

/// The base of every error the system reports: a code with its category, recorded in the
/// last-error store when constructed. Each object keeps its own texts, so `what()` and
/// `message()` describe this error even after others were raised.
class PLUGIN_EXPORT Exception
    : public std::system_error
    , public boost::exception
{
public:
    explicit Exception(const std::error_code &code);
    Exception(const Exception &) = default;
    ~Exception() override;

    /// The error text ("<code> <category> '<message>'" and any attached file information
    /// and extra text) followed by the raise location when one was recorded.
    const char *what() const noexcept override;

    /// The message text of this error.
    virtual const char *message() const noexcept;

    /// The error text without the raise location.
    std::string errorText() const;

    /// Remembers a text tag's value for this error; called when a tag is attached.
    void noteExtraText(const std::string &text) const;

    /// Remembers an attached document for this error.
    void noteFileInfo(const FileInfo &info) const;

protected:
    /// The message recorded at construction.
    const std::string &ownMessage() const { return message_; }

private:
    std::string code_;
    std::string category_;
    std::string message_;
    mutable std::string fileInfoText_;
    mutable std::string extraText_;
    mutable bool hasFileInfo_ = false;
    mutable bool hasExtraText_ = false;
    mutable std::string what_;
};

/// An error of the Application category (codes 200xx).
class PLUGIN_EXPORT ApplicationException : public Exception
{
public:
    explicit ApplicationException(int code);
    ~ApplicationException() override;
};

/// An error of the XML category (codes 310xx).
class PLUGIN_EXPORT XmlException : public Exception
{
public:
    explicit XmlException(const std::error_code &code);
    ~XmlException() override;
};

namespace detail {

/// Base of the tags whose text value is recorded as "__ex_string" when attached.
struct RecordedTextTag
{};

struct PathTag final : RecordedTextTag
{};

struct MessageTag final : RecordedTextTag
{};

struct ResponceTag final : RecordedTextTag
{};

struct ModuleTag final : RecordedTextTag
{};

struct MethodTag final : RecordedTextTag
{};

struct InfoTag final
{};

} // namespace detail

using Path_ = boost::error_info<detail::PathTag, std::string>;
using Message_ = boost::error_info<detail::MessageTag, std::string>;
using Responce_ = boost::error_info<detail::ResponceTag, std::string>;
using Module_ = boost::error_info<detail::ModuleTag, std::string>;
using Method_ = boost::error_info<detail::MethodTag, std::string>;
using Info_ = boost::error_info<detail::InfoTag, FileInfo>;

void recordExtraText(const Exception &error, const std::string &text);

void recordFileInfo(const Exception &error, const FileInfo &info);

/// Attaching a text tag to one of the system's exceptions records the text in the store
/// first, then attaches it the usual Boost way. Both reference forms are given so that these
/// win over Boost's own overloads for temporaries too.
template <class E, class Tag>
using RecordedTextResult =
    std::enable_if_t<std::is_base_of<Exception, E>::value
                         && std::is_base_of<detail::RecordedTextTag, Tag>::value,
                     const E &>;

template <class E, class Tag>
RecordedTextResult<E, Tag> operator<<(const E &error,
                                      const boost::error_info<Tag, std::string> &info)
{
    recordExtraText(error, info.value());
    static_cast<const boost::exception &>(error) << info;
    return error;
}

template <class E, class Tag>
RecordedTextResult<E, Tag> operator<<(const E &error, boost::error_info<Tag, std::string> &&info)
{
    return error << static_cast<const boost::error_info<Tag, std::string> &>(info);
}

template <class E>
std::enable_if_t<std::is_base_of<Exception, E>::value, const E &> operator<<(const E &error,
                                                                             const Info_ &info)
{
    recordFileInfo(error, info.value());
    static_cast<const boost::exception &>(error) << info;
    return error;
}

template <class E>
std::enable_if_t<std::is_base_of<Exception, E>::value, const E &> operator<<(const E &error,
                                                                             Info_ &&info)
{
    return error << static_cast<const Info_ &>(info);
}

} // namespace orvalen::plugin::exception
