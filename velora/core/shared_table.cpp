/*
 * Defines the owning constructor: the moved-in table goes into one shared allocation.
 */
#include "velora/core/shared_table.hpp"

#include "velora/core/frame.hpp"

namespace velora {

SharedTable::SharedTable(Frame&& table) : table_(std::make_shared<const Frame>(std::move(table))) {}

}  // namespace velora
