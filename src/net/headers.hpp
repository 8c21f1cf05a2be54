// The header fields of a response, in the order received. All names and values
// share one text buffer, so a response costs two allocations for its fields
// however many there are. Lookup ignores the case of names, as HTTP requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::net {

struct Header {
  std::string_view name;
  std::string_view value;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  // Refuses (returns false) only past 4 GiB of header text.
  bool add(std::string_view name, std::string_view value);
  // Removes every field with this name; returns how many there were.
  std::size_t remove(std::string_view name);
  void clear() noexcept;
  void reserve(std::size_t text_bytes, std::size_t fields) {
    text_.reserve(text_bytes);
    entries_.reserve(fields);
  }

  // The first field with this name.
  std::optional<std::string_view> find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name).has_value(); }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  Header operator[](std::size_t index) const noexcept;

  class const_iterator {
   public:
    using value_type = Header;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const Headers* owner, std::size_t index) : owner_(owner), index_(index) {}
    Header operator*() const noexcept { return (*owner_)[index_]; }
    const_iterator& operator++() noexcept { ++index_; return *this; }
    const_iterator operator++(int) noexcept { auto copy = *this; ++index_; return copy; }
    bool operator==(const const_iterator& other) const noexcept = default;

   private:
    const Headers* owner_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, entries_.size()}; }

 private:
  struct Entry {
    std::uint32_t name_offset;
    std::uint32_t name_size;
    std::uint32_t value_offset;
    std::uint32_t value_size;
  };
  std::string text_;
  std::vector<Entry> entries_;
};

}  // namespace marlune::net
