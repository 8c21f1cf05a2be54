/*
 * Implements the in-memory JSON value and the paths between it and text or tokens. An Object keeps
 * its members in one vector in key order, and binary search finds them. parse and JsonValueBuilder
 * do not insert keys one at a time: through ObjectAccess they append members in document order and
 * sort each object once, when it closes. to_string walks a value with an explicit stack and writes
 * through the JSON text writer. JsonValueCursor yields the tokens that the text of a value would
 * give, so the same type readers run on a value in memory.
 */
#include "codec/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"

namespace marlune::json {

using codec::Kind;
using codec::Token;

namespace {

// Byte order of keys; most keys differ in their first byte, which spares the
// call into memcmp.
bool key_less(std::string_view a, std::string_view b) {
  // When both keys are non-empty and their first bytes differ, the bytes are compared as unsigned
  // char. This matches std::string_view comparison, so a key starting with a byte of 0x80 or above
  // sorts after every ASCII key.
  if (!a.empty() && !b.empty() && a.front() != b.front())
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  // An empty key, or a shared first byte, needs the full comparison; an empty key sorts before any
  // other.
  return a < b;
}

}  // namespace

struct ObjectAccess {
  static std::vector<Object::Member>& members(Object& object) { return object.members_; }

  // Puts members appended in document order into key order; of a repeated
  // key the last one stays. Documents usually arrive sorted or nearly so.
  static void sort_and_dedupe(Object& object) {
    auto& members = object.members_;
    const auto by_key = [](const Object::Member& a, const Object::Member& b) { return key_less(a.first, b.first); };
    // No neighbouring pair has a key that is not less than the next, so the members are sorted
    // with no repeats. An empty or one-member object passes here.
    const bool strictly_sorted = std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
                                   return !key_less(a.first, b.first);
                                 }) == members.end();
    if (strictly_sorted) return;
    if (members.size() <= 16) {
      // Stable insertion sort: small objects are the common case and it needs no buffer.
      for (std::size_t i = 1; i < members.size(); ++i) {
        // The sort is stable: equal keys keep their document order, which the pass below relies on
        // to keep the last one.
        if (!by_key(members[i], members[i - 1])) continue;
        Object::Member moving = std::move(members[i]);
        std::size_t j = i;
        for (; j > 0 && by_key(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
        members[j] = std::move(moving);
      }
    } else {
      // stable_sort likewise keeps equal keys in document order.
      std::stable_sort(members.begin(), members.end(), by_key);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // After the stable sort, equal keys are adjacent, and each member followed by the same key
      // is dropped. For example, [a=1, b=2, a=3] sorts to [a=1, a=3, b=2], and a=3 and b=2 remain.
      if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;  // a later one wins
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  }
};

namespace {

// Takes the vector by auto& so it serves both the const and the non-const lookups. Returns the
// first member whose key is not less than `key`.
auto member_lower_bound(auto& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Object::Member& m, std::string_view k) { return key_less(m.first, k); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Object, Value

Object::Object(std::initializer_list<Member> members) {
  // Goes through insert, so the list may be in any order and a repeated key keeps its last value.
  for (const auto& [key, value] : members) insert(key, value);
}

// The binary search keeps the vector sorted. A new key shifts every member after it, which is why
// parse and the builder append and sort instead. The returned reference lasts only until the next
// insert or erase.
Value& Object::insert(std::string key, Value value) {
  auto it = member_lower_bound(members_, key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

const Value* Object::find(std::string_view key) const {
  auto it = member_lower_bound(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = member_lower_bound(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

bool Object::erase(std::string_view key) {
  auto it = member_lower_bound(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Both vectors are sorted with unique keys, so comparing them in order compares the member sets.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// A non-negative value is stored as uint64, so Value(5) and Value(5u) compare equal and match what
// the readers produce; Value(-5) stays int64.
Value::Value(std::int64_t i) {
  if (i >= 0) v_ = static_cast<std::uint64_t>(i);
  else v_ = i;
}

// ---------------------------------------------------------------------------
// Text

bool deeper_than(const json::Value& value, std::size_t limit) {
  // Scalars add no depth. For example, [[1]] with limit 1: the outer array recurses with limit 0,
  // and the inner array at limit 0 returns true. With limit 2 the result is false.
  if (!value.is_array() && !value.is_object()) return false;
  if (limit == 0) return true;
  if (value.is_array()) {
    for (const auto& item : value.as_array())
      if (deeper_than(item, limit - 1)) return true;
    return false;
  }
  for (const auto& [key, item] : value.as_object())
    if (deeper_than(item, limit - 1)) return true;
  return false;
}

std::string to_string(const Value& value) {
  std::string out;
  codec::JsonTextWriter writer(out);
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and leaves its elements to the loop
  // (no recursion, whatever the depth of a value built in memory).
  const auto emit = [&](const Value& v) {
    // The cases follow the order of Value::Storage: monostate, bool, uint64, int64, double,
    // string, Array; the default case is Object.
    switch (v.storage().index()) {
      case 0: writer.null(); break;
      case 1: writer.boolean(v.as_bool()); break;
      case 2: writer.u64(v.as_u64()); break;
      case 3: writer.i64(v.as_i64()); break;
      case 4: writer.f64(v.as_f64()); break;
      case 5: writer.string(v.as_string()); break;
      case 6:
        writer.begin_array(v.as_array().size());
        stack.push_back({&v, 0});
        break;
      default:
        writer.begin_map(v.as_object().size());
        stack.push_back({&v, 0});
        break;
    }
  };
  emit(value);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.container->is_array()) {
      const Array& array = frame.container->as_array();
      if (frame.index == array.size()) {
        writer.end_array();
        stack.pop_back();
        continue;
      }
      emit(array[frame.index++]);  // may grow the stack: `frame` is not used after
    } else {
      const Object& object = frame.container->as_object();
      if (frame.index == object.size()) {
        writer.end_map();
        stack.pop_back();
        continue;
      }
      // Object iterators are vector iterators, so a member can be reached by its index in O(1).
      const auto& member = *(object.begin() + static_cast<std::ptrdiff_t>(frame.index++));
      writer.key(member.first);
      emit(member.second);
    }
  }
  return out;
}

namespace {

// Null and any kind not listed give a null Value. Container tokens never reach here, because
// opens_container is checked first.
Value scalar_value(const Token& token) {
  switch (token.kind) {
    case Kind::Bool: return Value(token.boolean);
    case Kind::UInt: return Value(token.u);
    case Kind::Int: return Value(token.i);
    case Kind::Float: return Value(token.f);
    case Kind::String: return Value(token.text);
    default: return Value();
  }
}

bool opens_container(const Token& token) { return token.kind == Kind::Array || token.kind == Kind::Map; }

}  // namespace

codec::Result<Value> parse(std::string_view text) {
  codec::JsonTextCursor cursor(text);
  // One frame per open container. Frames are kept when a container closes, so
  // that the next sibling reuses its buffers; a closed container gets one
  // exactly sized allocation instead of a series of regrowths.
  struct Frame {
    bool is_map = false;
    Array items;
    std::vector<Object::Member> members;  // in document order until the object closes
    std::string key;                      // the key of the value being read
  };
  std::vector<Frame> frames;
  std::size_t depth = 0;
  Value result;
  const auto open = [&](const Token& token) {
    // A frame is created only when the depth reaches a new maximum; later containers at that depth
    // reuse it.
    if (frames.size() == depth) frames.emplace_back();
    frames[depth++].is_map = token.kind == Kind::Map;
  };
  const auto add = [&](Value v) {
    if (depth == 0) {
      result = std::move(v);
      return;
    }
    Frame& frame = frames[depth - 1];
    // The key is moved out of the frame; the next member's key is assigned into the same string.
    if (frame.is_map) frame.members.emplace_back(std::move(frame.key), std::move(v));
    else frame.items.push_back(std::move(v));
  };
  const auto close = [&] {
    // The closed container gets a new vector reserved to its exact size. The frame's buffer is
    // cleared but keeps its capacity for the next sibling.
    Frame& frame = frames[--depth];
    Value done;
    if (frame.is_map) {
      Object object;
      auto& members = ObjectAccess::members(object);
      members.reserve(frame.members.size());
      std::move(frame.members.begin(), frame.members.end(), std::back_inserter(members));
      frame.members.clear();
      // The members are still in document order, with any repeats; this is the object's single
      // sort.
      ObjectAccess::sort_and_dedupe(object);
      done = Value(std::move(object));
    } else {
      Array items;
      items.reserve(frame.items.size());
      std::move(frame.items.begin(), frame.items.end(), std::back_inserter(items));
      frame.items.clear();
      done = Value(std::move(items));
    }
    add(std::move(done));
  };

  // A scalar document sets the result directly and skips the loop, leaving only the trailing
  // check.
  auto first = cursor.next();
  if (!first) return codec::fail(std::move(first.error()));
  if (opens_container(*first)) open(*first);
  else result = scalar_value(*first);

  // more() returning false means the innermost container has ended, and close() hands its value to
  // the parent frame or to the result.
  while (depth > 0) {
    auto more = cursor.more();
    if (!more) return codec::fail(std::move(more.error()));
    if (!*more) {
      close();
      continue;
    }
    if (frames[depth - 1].is_map) {
      // Inside a map, each value is preceded by its key token, whose text is copied into the
      // frame's own string.
      auto key = cursor.next();
      if (!key) return codec::fail(std::move(key.error()));
      frames[depth - 1].key.assign(key->text);
    }
    auto token = cursor.next();
    if (!token) return codec::fail(std::move(token.error()));
    if (opens_container(*token)) open(*token);
    else add(scalar_value(*token));
  }
  // Runs only after the top value is complete, to check what follows it in the text.
  if (auto end = cursor.finish(); !end) return codec::fail(std::move(end.error()));
  return result;
}

// ---------------------------------------------------------------------------
// JsonValueCursor

JsonValueCursor::JsonValueCursor(const Value& root) : root_(&root) {}

// The first call yields the root; once the root is done, a further call fails with "trailing
// characters". Within a map, key and value alternate, driven by the key_pending flag that more()
// sets.
codec::Result<Token> JsonValueCursor::next() {
  const Value* value = nullptr;
  if (stack_.empty()) {
    if (started_) return codec::fail(error("trailing characters"));
    started_ = true;
    value = root_;
  } else {
    Frame& frame = stack_.back();
    if (frame.container->is_array()) {
      const Array& array = frame.container->as_array();
      // Calling next() past the last element, without more(), fails as text that ends early would.
      if (frame.index >= array.size()) return codec::fail(error("EOF while parsing a list"));
      value = &array[frame.index++];
    } else {
      const Object& object = frame.container->as_object();
      if (frame.index >= object.size()) return codec::fail(error("EOF while parsing an object"));
      const auto& member = *(object.begin() + static_cast<std::ptrdiff_t>(frame.index));
      // The key and its value share one index, which advances only after the value has been
      // yielded.
      if (frame.key_pending) {
        frame.key_pending = false;
        Token key;
        key.kind = Kind::String;
        key.text = member.first;
        return key;
      }
      ++frame.index;
      value = &member.second;
    }
  }

  Token token;
  switch (value->storage().index()) {
    case 0: break;
    case 1: token.kind = Kind::Bool; token.boolean = value->as_bool(); break;
    case 2: token.kind = Kind::UInt; token.u = value->as_u64(); break;
    case 3: token.kind = Kind::Int; token.i = value->as_i64(); break;
    case 4: token.kind = Kind::Float; token.f = value->as_f64(); break;
    case 5: token.kind = Kind::String; token.text = value->as_string(); break;
    default: {
      // stack_ holds one frame per open container, so the limit is checked before this one is
      // pushed.
      if (stack_.size() >= codec::kMaxDepth) return codec::fail(error("recursion limit exceeded"));
      const bool array = value->is_array();
      const std::size_t size = array ? value->as_array().size() : value->as_object().size();
      token.kind = array ? Kind::Array : Kind::Map;
      // The clamp keeps any real size below kUnknownCount, sizes beyond 32 bits included.
      token.count = static_cast<std::uint32_t>(std::min<std::size_t>(size, codec::kUnknownCount - 1));
      stack_.push_back({value, 0, false});
      break;
    }
  }
  return token;
}

// Calling more() again while a key is pending returns true without advancing. At the end of the
// container the frame is popped, so a false result also closes it, as parse's loop expects.
codec::Result<bool> JsonValueCursor::more() {
  if (stack_.empty()) return false;
  Frame& frame = stack_.back();
  if (frame.key_pending) return true;
  const std::size_t size =
      frame.container->is_array() ? frame.container->as_array().size() : frame.container->as_object().size();
  if (frame.index < size) {
    frame.key_pending = frame.container->is_object();
    return true;
  }
  stack_.pop_back();
  return false;
}

// Skipping a container drops its frame with whatever elements remain; a scalar token needs
// nothing.
codec::Result<void> JsonValueCursor::skip(const Token& token) {
  // The container that `token` opened is the innermost one; nothing in it needs checking.
  if ((token.kind == Kind::Array || token.kind == Kind::Map) && !stack_.empty()) stack_.pop_back();
  return {};
}

codec::Result<void> JsonValueCursor::finish() { return {}; }

codec::Error JsonValueCursor::error(std::string message) const { return codec::Error{std::move(message)}; }

// `expected` is ignored; the message reports the innermost array's real length, or 0 when that
// container is a map or none is open.
codec::Error JsonValueCursor::too_many_elements(std::size_t) const {
  std::size_t length = 0;
  if (!stack_.empty() && stack_.back().container->is_array()) length = stack_.back().container->as_array().size();
  return error(codec::invalid_length(length, "fewer elements in array"));
}

// ---------------------------------------------------------------------------
// JsonValueBuilder

void JsonValueBuilder::put(Value v) {
  // With no open container, the value is the top value.
  if (stack_.empty()) {
    result_ = std::move(v);
    return;
  }
  Frame& frame = stack_.back();
  if (frame.container.is_array()) frame.container.as_array().push_back(std::move(v));
  else ObjectAccess::members(frame.container.as_object()).emplace_back(std::move(frame.pending_key), std::move(v));
}

void JsonValueBuilder::close() {
  if (stack_.empty()) return;
  // An object is sorted once here, so it lands in key order in its parent.
  Value done = std::move(stack_.back().container);
  stack_.pop_back();
  if (done.is_object()) ObjectAccess::sort_and_dedupe(done.as_object());
  put(std::move(done));
}

void JsonValueBuilder::null() { put(Value()); }
void JsonValueBuilder::boolean(bool b) { put(Value(b)); }
void JsonValueBuilder::u64(std::uint64_t v) { put(Value(v)); }
void JsonValueBuilder::i64(std::int64_t v) { put(Value(v)); }
// JSON has no NaN or infinity, so these become null.
void JsonValueBuilder::f64(double v) { put(std::isfinite(v) ? Value(v) : Value()); }
void JsonValueBuilder::string(std::string_view s) { put(Value(s)); }

void JsonValueBuilder::bytes(std::span<const std::uint8_t> b) {
  Array items;
  items.reserve(b.size());
  // Each byte becomes an unsigned number from 0 to 255.
  for (const std::uint8_t byte : b) items.emplace_back(static_cast<std::uint64_t>(byte));
  put(Value(std::move(items)));
}

void JsonValueBuilder::begin_array(std::size_t n) {
  Array items;
  // A large declared count reserves at most 1024 slots in advance; the vector grows as items
  // arrive.
  items.reserve(std::min<std::size_t>(n, 1024));
  stack_.push_back({Value(std::move(items)), {}});
}

void JsonValueBuilder::end_array() { close(); }

void JsonValueBuilder::begin_map(std::size_t n) {
  Object object;
  object.reserve(std::min<std::size_t>(n, 1024));
  stack_.push_back({Value(std::move(object)), {}});
}

void JsonValueBuilder::key(std::string_view k) {
  // A key outside any container is ignored.
  if (!stack_.empty()) stack_.back().pending_key.assign(k);
}

void JsonValueBuilder::end_map() { close(); }

Value JsonValueBuilder::take() {
  // A value left open by a caller is closed rather than lost.
  while (!stack_.empty()) close();
  return std::move(result_);
}

}  // namespace marlune::json
