#include "shared/file_info.h"

namespace orvalen::plugin {

FileInfo::FileInfo(boost::string_view content,
                   boost::string_view path,
                   boost::string_view contentEncoding,
                   boost::string_view id,
                   boost::string_view name)
    : id(id)
    , name(name)
    , path(path)
    , content(content)
    , contentEncoding(contentEncoding)
{}

} // namespace orvalen::plugin
