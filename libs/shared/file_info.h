#pragma once

#include <boost/utility/string_view.hpp>

#include <string>
#include <tuple>

namespace orvalen::plugin {

/// A document passed in a request or a reply: a file on disk named by `path`, or the bytes
/// carried in `content` in the form `contentEncoding` names.
struct FileInfo
{
    std::string id;
    std::string name;
    std::string path;
    std::string content;
    std::string contentEncoding;
    std::string contentFormat;

    FileInfo() = default;

    FileInfo(boost::string_view content,
             boost::string_view path,
             boost::string_view contentEncoding,
             boost::string_view id,
             boost::string_view name);
};

/// Documents are ordered by id, then path, then content.
inline bool operator<(const FileInfo &a, const FileInfo &b)
{
    return std::tie(a.id, a.path, a.content) < std::tie(b.id, b.path, b.content);
}

} // namespace orvalen::plugin
