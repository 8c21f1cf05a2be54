/*
 * Header fields kept as one text buffer holding each name and value back to back, with entries
 * recording 32-bit offsets and sizes into it. Lookups match names ASCII case-insensitively and
 * hand out views into that buffer. Those views stay valid only until the next add, which may
 * reallocate the string, or clear.
 */
#include "net/headers.hpp"

#include <algorithm>

namespace marlune::net {

namespace {
// Folds only ASCII A-Z, so the comparison ignores locale and leaves every other byte exact.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Headers::add(std::string_view name, std::string_view value) {
  // Keeps every offset and size within uint32; past that it returns false and adds nothing.
  if (text_.size() + name.size() + value.size() > UINT32_MAX) return false;
  Entry entry{};
  entry.name_offset = static_cast<std::uint32_t>(text_.size());
  entry.name_size = static_cast<std::uint32_t>(name.size());
  text_.append(name);
  entry.value_offset = static_cast<std::uint32_t>(text_.size());
  entry.value_size = static_cast<std::uint32_t>(value.size());
  text_.append(value);
  entries_.push_back(entry);
  return true;
}

std::size_t Headers::remove(std::string_view name) {
  const auto before = entries_.size();
  // The text of removed fields stays in the buffer; removal is rare (a decoded
  // gzip answer) and not worth compacting for.
  std::erase_if(entries_, [&](const Entry& e) {
    // Drops every field with a matching name; the count removed is returned.
    return iequals(std::string_view(text_).substr(e.name_offset, e.name_size), name);
  });
  return before - entries_.size();
}

void Headers::clear() noexcept {
  text_.clear();
  entries_.clear();
}

std::optional<std::string_view> Headers::find(std::string_view name) const noexcept {
  for (const Entry& e : entries_) {
    // The first match in the order the fields were added wins.
    if (iequals(std::string_view(text_).substr(e.name_offset, e.name_size), name)) {
      return std::string_view(text_).substr(e.value_offset, e.value_size);
    }
  }
  return std::nullopt;
}

Header Headers::operator[](std::size_t index) const noexcept {
  // The index is not checked; it must be below the number of entries.
  const Entry& e = entries_[index];
  const std::string_view text(text_);
  return {text.substr(e.name_offset, e.name_size), text.substr(e.value_offset, e.value_size)};
}

}  // namespace marlune::net
