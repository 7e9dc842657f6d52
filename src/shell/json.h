#pragma once
// The program's one JSON type. Objects keep their members in insertion order (stored records and
// peers rely on the written order) and find a key through a hash index once they grow past a
// few members, so reading an object of n keys costs O(n), not O(n^2).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace jsonx {

// Insertion-ordered map for nlohmann::basic_json's ObjectType: members in a vector (iteration,
// order and iterator rules as with nlohmann::ordered_map), plus an open-addressing index from
// key to position built once the map holds more than LINEAR_LIMIT members.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class OrderedMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using allocator_type = Allocator;
  using key_compare = std::equal_to<>;

  // Small objects (most of them) search linearly and carry no index.
  static constexpr size_type LINEAR_LIMIT = 8;

  OrderedMap() = default;
  explicit OrderedMap(const Allocator& alloc) : items_(alloc) {}
  template <class It>
  OrderedMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  OrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : items_(alloc) {
    insert(init.begin(), init.end());
  }
  OrderedMap(const OrderedMap&) = default;
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap&) = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  size_type max_size() const noexcept { return items_.max_size(); }
  size_type capacity() const noexcept { return items_.capacity(); }
  void reserve(size_type n) { items_.reserve(n); }
  void clear() noexcept {
    items_.clear();
    slots_.clear();
  }

  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const std::string_view k(key);
    const std::size_t h = hash_of(k);
    if (auto at = locate(k, h); at != npos)
      return {begin() + static_cast<difference_type>(at), false};
    make_room_for_one();
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    note_added(h);
    return {std::prev(end()), true};
  }

  std::pair<iterator, bool> insert(const value_type& value) {
    return emplace(value.first, value.second);
  }
  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  template <
      class InputIt,
      class = std::enable_if_t<std::is_convertible_v<
          typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  template <class K>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  iterator find(const K& key) {
    const std::string_view k(key);
    const size_type at = locate(k, hash_of(k));
    return at == npos ? end() : begin() + static_cast<difference_type>(at);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const std::string_view k(key);
    const size_type at = locate(k, hash_of(k));
    return at == npos ? end() : begin() + static_cast<difference_type>(at);
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) == end() ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != end();
  }

  template <class K, class = std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>>>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    const auto offset = std::distance(begin(), first);
    const auto gone = std::distance(first, last);
    if (gone == 0) return first;
    // The keys are const: later members are rebuilt in place, as nlohmann::ordered_map does.
    for (auto it = first; std::next(it, gone) != end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, gone))};
    }
    items_.resize(items_.size() - static_cast<size_type>(gone));
    if (gone == 1 && !slots_.empty() && items_.size() > LINEAR_LIMIT)
      forget(static_cast<size_type>(offset));
    else
      reindex();
    return begin() + offset;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }
  friend auto operator<=>(const OrderedMap& a, const OrderedMap& b) {
    return a.items_ <=> b.items_;
  }
  friend bool operator<(const OrderedMap& a, const OrderedMap& b) { return a.items_ < b.items_; }

 private:
  // The vector would copy its members when it grows (a member's move may throw, as its key is
  // const and copied), and a member can be a whole document: grow by hand, moving the values.
  void make_room_for_one() {
    if (items_.size() < items_.capacity()) return;
    Container bigger(items_.get_allocator());
    bigger.reserve(items_.empty() ? 4 : items_.size() * 2);
    for (value_type& item : items_) bigger.emplace_back(std::move(item));
    items_.swap(bigger);
  }

  static constexpr size_type npos = static_cast<size_type>(-1);
  // A slot holds the member's position + 1 (0: empty) in its low half and the upper half of the
  // key's hash in its high half, so most misses skip the key comparison.
  using Slot = std::uint64_t;

  static std::size_t hash_of(std::string_view k) { return std::hash<std::string_view>{}(k); }
  static std::uint32_t tag_of(std::size_t h) { return static_cast<std::uint32_t>(h >> 32); }
  static Slot slot_of(size_type pos, std::size_t h) {
    return (static_cast<Slot>(tag_of(h)) << 32) | static_cast<Slot>(pos + 1);
  }
  static size_type pos_of(Slot s) { return static_cast<size_type>(s & 0xFFFFFFFFu) - 1; }

  size_type locate(std::string_view k, std::size_t h) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < items_.size(); ++i)
        if (items_[i].first == k) return i;
      return npos;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s == 0) return npos;
      if (static_cast<std::uint32_t>(s >> 32) == tag_of(h) && items_[pos_of(s)].first == k)
        return pos_of(s);
    }
  }

  void place(Slot s, std::size_t h) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }

  // The last member was just appended.
  void note_added(std::size_t h) {
    const size_type n = items_.size();
    if (n <= LINEAR_LIMIT) return;
    if (slots_.empty() || n * 2 > slots_.size()) return reindex();
    place(slot_of(n - 1, h), h);
  }

  // Builds the index afresh (load at most one half), or drops it for a small map.
  void reindex() {
    slots_.clear();
    const size_type n = items_.size();
    if (n <= LINEAR_LIMIT) return;
    std::size_t cap = 32;
    while (cap < n * 2) cap *= 2;
    slots_.assign(cap, 0);
    for (size_type i = 0; i < n; ++i) {
      const std::size_t h = hash_of(items_[i].first);
      place(slot_of(i, h), h);
    }
  }

  // The member at `pos` left the vector: its slot goes (backward shift, so no tombstones) and the
  // positions after it move down by one.
  void forget(size_type pos) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] != 0 && pos_of(slots_[i]) == pos) {
        hole = i;
        break;
      }
    }
    for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const size_type p = pos_of(slots_[j]);
      const std::size_t home = hash_of(items_[p > pos ? p - 1 : p].first) & mask;
      // Move the entry into the hole when its home does not lie cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = 0;
    for (Slot& s : slots_)
      if (s != 0 && pos_of(s) > pos) --s;
  }

  Container items_;
  std::vector<Slot> slots_;
};

using json = nlohmann::basic_json<OrderedMap>;

}  // namespace jsonx
