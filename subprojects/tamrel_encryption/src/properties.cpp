/*
 * Implements Properties as copy on write: each object points at one Shared block holding the map
 * and an atomic count of holders, or at nothing, in which case reads see a static empty map.
 * Copying adds a holder; release drops one, and the holder that drops the last wipes every name
 * and value before deleting the block. Every change first goes through edit, which hands back the
 * map itself when this object is its only holder. Otherwise edit copies the map into a block of
 * its own, carries any caller's iterator over, and lets go of the old block.
 */
#include "properties.hpp"

#include "wiped_string.hpp"

#include <stdexcept>

namespace tamrel_data {

namespace {

void wipe_property(Properties::Map::node_type& node) noexcept {
    tamrelsafe::wipe(node.key());
    tamrelsafe::wipe(node.mapped());
}

}  // namespace

Properties::Properties(Map map) {
    // An empty map allocates no block; a new block starts with this object as its one holder.
    if (!map.empty()) shared_ = new Shared{{1}, std::move(map)};
}

Properties::Properties(std::initializer_list<value_type> properties) : Properties(Map(properties)) {}

Properties::Properties(const Properties& other) noexcept : shared_(other.shared_) {
    if (shared_ != nullptr) shared_->holders.fetch_add(1, std::memory_order_relaxed);
}

Properties& Properties::operator=(const Properties& other) noexcept {
    // Counting the new holder before releasing the old one keeps self-assignment from freeing the
    // map it is about to keep.
    if (other.shared_ != nullptr) other.shared_->holders.fetch_add(1, std::memory_order_relaxed);
    release(std::exchange(shared_, other.shared_));
    return *this;
}

Properties& Properties::operator=(Properties&& other) noexcept {
    if (this != &other) release(std::exchange(shared_, std::exchange(other.shared_, nullptr)));
    return *this;
}

const Properties::Map& Properties::no_map() noexcept {
    static const Map empty;
    return empty;
}

const std::string& Properties::at(std::string_view name) const {
    const auto found = find(name);
    if (found == end()) throw std::out_of_range("no such property");
    return found->second;
}

Properties::Map& Properties::edit() {
    const_iterator position = end();
    return edit(position);
}

Properties::Map& Properties::edit(const_iterator& position) {
    // Acquire: the changes below come after every reading by a holder that has let go.
    if (shared_ != nullptr && shared_->holders.load(std::memory_order_acquire) == 1) return shared_->map;
    // Decided before the swap, since end() of the old map is no position in the new one.
    const bool at_end = position == end();
    Shared* own = shared_ == nullptr ? new Shared{} : new Shared{{1}, shared_->map};
    // Found again by name, because the old iterator still points into the map the other copies
    // keep.
    if (!at_end) position = own->map.find(position->first);
    release(std::exchange(shared_, own));
    if (at_end) position = own->map.end();
    return own->map;
}

std::string& Properties::operator[](std::string_view name) {
    Map& own = edit();
    auto found = own.lower_bound(name);
    if (found == own.end() || found->first != name) found = own.emplace_hint(found, std::string(name), std::string());
    return found->second;
}

std::pair<Properties::Map::iterator, bool> Properties::insert_or_assign(std::string_view name, std::string value) {
    Map& own = edit();
    auto found = own.lower_bound(name);
    if (found == own.end() || found->first != name) {
        return {own.emplace_hint(found, std::string(name), std::move(value)), true};
    }
    tamrelsafe::WipedString::move_assign(found->second, value);
    return {found, false};
}

Properties::Map::iterator Properties::erase(const_iterator position) {
    Map& own = edit(position);
    // An empty range erases nothing; it only turns the const position into a mutable iterator.
    auto next = own.erase(position, position);  // the mutable iterator of the position
    // Extracted rather than erased, so the name and value are wiped before the node is freed.
    auto node = own.extract(next++);
    wipe_property(node);
    return next;
}

Properties::size_type Properties::erase(std::string_view name) {
    const auto found = find(name);
    if (found == end()) return 0;
    erase(found);
    return 1;
}

void Properties::clear() noexcept { release(std::exchange(shared_, nullptr)); }

void Properties::release(Shared* shared) noexcept {
    // Only the holder whose decrement takes the count from one to zero goes on; acq_rel orders
    // every other holder's reads before the wipe.
    if (shared == nullptr || shared->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Extracting one node at a time reaches the keys, which stay const while inside the map.
    while (!shared->map.empty()) {
        auto node = shared->map.extract(shared->map.begin());
        wipe_property(node);
    }
    delete shared;
}

}  // namespace tamrel_data
