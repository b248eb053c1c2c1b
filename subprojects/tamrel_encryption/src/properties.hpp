#pragma once

// An entry's properties: names and values, in bytewise order of names, with the interface of the
// map that holds them. Copies share one map (a copy costs one count, not a node per property);
// a shared map is never changed: the first change through a copy makes the map that copy's own
// (copy on write), so that copies never see each other's changes. Reading never copies: the
// iterators given by begin(), find() and the rest are const even on a non-const object, and
// changes go through the members below that say so.
//
// The holder that lets go of the map last (destroyed, cleared, assigned or moved over) wipes
// every name and value (tamrelsafe::wipe) before the map is freed.
//
// Copies may be read and let go of on several threads at once; the count is atomic. Changing one
// object is, as for any value, for one thread at a time.

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace tamrel_data {

class Properties {
public:
    using Map = std::map<std::string, std::string, std::less<>>;
    using key_type = Map::key_type;
    using mapped_type = Map::mapped_type;
    using value_type = Map::value_type;
    using size_type = Map::size_type;
    using const_iterator = Map::const_iterator;
    using iterator = Map::const_iterator;  // reading never changes the map
    using const_reverse_iterator = Map::const_reverse_iterator;

    Properties() noexcept = default;
    Properties(Map map);  // takes the map's nodes; implicit, as a map's own value
    Properties(std::initializer_list<value_type> properties);
    Properties(const Properties& other) noexcept;
    Properties(Properties&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    Properties& operator=(const Properties& other) noexcept;
    Properties& operator=(Properties&& other) noexcept;
    ~Properties() { release(shared_); }

    // Reading.
    [[nodiscard]] const Map& map() const noexcept { return shared_ == nullptr ? no_map() : shared_->map; }
    [[nodiscard]] const_iterator begin() const noexcept { return map().begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return map().end(); }
    [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
    [[nodiscard]] const_iterator cend() const noexcept { return end(); }
    [[nodiscard]] const_reverse_iterator rbegin() const noexcept { return map().rbegin(); }
    [[nodiscard]] const_reverse_iterator rend() const noexcept { return map().rend(); }
    [[nodiscard]] size_type size() const noexcept { return map().size(); }
    [[nodiscard]] bool empty() const noexcept { return map().empty(); }
    template <class Name>
    [[nodiscard]] const_iterator find(const Name& name) const {
        return map().find(name);
    }
    template <class Name>
    [[nodiscard]] const_iterator lower_bound(const Name& name) const {
        return map().lower_bound(name);
    }
    template <class Name>
    [[nodiscard]] bool contains(const Name& name) const {
        return map().contains(name);
    }
    template <class Name>
    [[nodiscard]] size_type count(const Name& name) const {
        return map().count(name);
    }
    // Throws std::out_of_range when the name is absent.
    [[nodiscard]] const std::string& at(std::string_view name) const;
    // The same names and values; copies of one map are equal without reading it.
    [[nodiscard]] friend bool operator==(const Properties& first, const Properties& second) {
        return first.shared_ == second.shared_ || first.map() == second.map();
    }
    // Copies of one map.
    [[nodiscard]] bool shares(const Properties& other) const noexcept {
        return shared_ != nullptr && shared_ == other.shared_;
    }

    // Changing: each makes the map this object's own first. The iterators and references they
    // give are for changes made before this object is next copied.
    Map& edit();
    std::string& operator[](std::string_view name);
    template <class... Arguments>
    std::pair<Map::iterator, bool> emplace(Arguments&&... arguments) {
        return edit().emplace(std::forward<Arguments>(arguments)...);
    }
    // The hint is an iterator of this object's from before the change.
    template <class... Arguments>
    Map::iterator emplace_hint(const_iterator hint, Arguments&&... arguments) {
        return edit(hint).emplace_hint(hint, std::forward<Arguments>(arguments)...);
    }
    std::pair<Map::iterator, bool> insert(value_type property) { return edit().insert(std::move(property)); }
    template <class Iterator>
    void insert(Iterator first, Iterator last) {
        edit().insert(first, last);
    }
    // A value replaced is wiped first.
    std::pair<Map::iterator, bool> insert_or_assign(std::string_view name, std::string value);
    // The position is an iterator of this object's (not end()); the erased name and value are
    // wiped when the map was this object's own, and stay with the copies otherwise.
    Map::iterator erase(const_iterator position);
    size_type erase(std::string_view name);
    void clear() noexcept;  // lets go of the map

private:
    struct Shared {
        std::atomic<std::size_t> holders{1};
        Map map;
    };
    [[nodiscard]] static const Map& no_map() noexcept;
    // The map as this object's own; `position`, an iterator of the map before, is moved to the
    // same place in it.
    Map& edit(const_iterator& position);
    static void release(Shared* shared) noexcept;  // wipes and frees the map after its last holder

    Shared* shared_ = nullptr;
};

}  // namespace tamrel_data
