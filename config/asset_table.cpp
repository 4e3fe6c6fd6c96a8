/*
 * Looks up a page file by binary search, which works only while entries stay sorted by key.
 */
#include "config/asset_table.hpp"

#include <algorithm>

namespace velmarind::config {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  const auto found = std::ranges::lower_bound(table.entries, key, {}, &AssetEntry::key);
  // An absent key lands on its successor or on the end, hence both tests.
  if (found == table.entries.end() || found->key != key) {
    return nullptr;
  }
  return &*found;
}

}  // namespace velmarind::config
