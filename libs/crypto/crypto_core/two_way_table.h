#pragma once

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace orvalen::plugin::crypto {

/// A constant table of names and numbers that answers the number of a name and the name of
/// a number. Its rows are kept in the order of their names.
class TwoWayTable final
{
public:
    using Rows = std::map<std::string, std::uint32_t, std::less<>>;

    TwoWayTable(std::initializer_list<std::pair<const std::string, std::uint32_t>> rows);

    boost::optional<std::uint32_t> number(boost::string_view name) const;

    /// The first name, in name order, of a number.
    boost::optional<std::string> name(std::uint32_t number) const;

    /// Every row, in the order of the names.
    const Rows &rows() const { return rows_; }

    std::size_t size() const { return rows_.size(); }

private:
    Rows rows_;
};

} // namespace orvalen::plugin::crypto
