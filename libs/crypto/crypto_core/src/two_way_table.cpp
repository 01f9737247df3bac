/*
 * Looks up a number by name and a name by number over one list of rows.
 */
#include "crypto/crypto_core/two_way_table.h"

namespace orvalen::plugin::crypto {

TwoWayTable::TwoWayTable(std::initializer_list<std::pair<const std::string, std::uint32_t>> rows)
    : rows_(rows)
{}

boost::optional<std::uint32_t> TwoWayTable::number(boost::string_view name) const
{
    const auto found = rows_.find(std::string(name.data(), name.size()));
    if (found == rows_.end()) {
        return boost::none;
    }
    return found->second;
}

// Walks the rows, as they are keyed by name; if two rows share a number, the first one met wins.
boost::optional<std::string> TwoWayTable::name(std::uint32_t number) const
{
    for (const auto &row : rows_) {
        if (row.second == number) {
            return row.first;
        }
    }
    return boost::none;
}

} // namespace orvalen::plugin::crypto
