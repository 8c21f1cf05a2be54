#include "codec/msgpack.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "codec/utf8.hpp"

namespace marlune::codec {

static_assert(Sink<MsgpackWriter>);
static_assert(Cursor<MsgpackCursor>);

namespace {

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// Appends `tag` and then the low `width` bytes of `value`, most significant first.
void append_big_endian(std::string& out, std::uint8_t tag, std::uint64_t value, unsigned width) {
  std::array<char, 9> buffer{};
  buffer[0] = static_cast<char>(tag);
  for (unsigned i = 0; i < width; ++i) {
    buffer[width - i] = static_cast<char>(value & 0xffu);
    value >>= 8;
  }
  out.append(buffer.data(), width + 1);
}

// One integer encoding: the tag, the width of the value and the range it holds.
struct IntegerForm {
  std::uint8_t tag;
  unsigned width;
  std::uint64_t unsigned_max;
  std::int64_t signed_min;
};

constexpr std::array<IntegerForm, 4> kUnsignedForms{{
    {0xcc, 1, 0xff, 0},
    {0xcd, 2, 0xffff, 0},
    {0xce, 4, 0xffff'ffff, 0},
    {0xcf, 8, std::numeric_limits<std::uint64_t>::max(), 0},
}};

constexpr std::array<IntegerForm, 4> kSignedForms{{
    {0xd0, 1, 0, std::numeric_limits<std::int8_t>::min()},
    {0xd1, 2, 0, std::numeric_limits<std::int16_t>::min()},
    {0xd2, 4, 0, std::numeric_limits<std::int32_t>::min()},
    {0xd3, 8, 0, std::numeric_limits<std::int64_t>::min()},
}};

// The length headers of one family of values, shortest first. A tag of 0
// marks a form the family does not have (0x00 is a fixint, never a header).
struct HeaderForms {
  const char* name;
  std::uint8_t fix_tag;  // the length lives in the tag's low bits
  std::uint8_t fix_max;
  std::uint8_t tag8;
  std::uint8_t tag16;
  std::uint8_t tag32;
};

// Indexed by MsgpackWriter::Family.
constexpr std::array<HeaderForms, 5> kHeaderForms{{
    {"str", 0xa0, 31, 0xd9, 0xda, 0xdb},
    {"bin", 0x00, 0, 0xc4, 0xc5, 0xc6},
    {"array", 0x90, 15, 0x00, 0xdc, 0xdd},
    {"map", 0x80, 15, 0x00, 0xde, 0xdf},
    {"ext", 0x00, 0, 0xc7, 0xc8, 0xc9},
}};

std::string length_error(const char* name, std::size_t length) {
  return std::string(name) + " length " + std::to_string(length) + " exceeds the MessagePack limit of " +
         std::to_string(kMaxLength);
}

}  // namespace

enum class MsgpackWriter::Family : std::uint8_t { Str, Bin, Array, Map, Ext };

MsgpackWriter::MsgpackWriter(MsgpackLayout layout) : layout_(layout) {}

MsgpackWriter::MsgpackWriter(std::string& out, MsgpackLayout layout) : external_(&out), layout_(layout) {}

void MsgpackWriter::record_error(std::string message) {
  if (!error_) error_ = Error{std::move(message)};
}

bool MsgpackWriter::write_header(Family family, std::size_t length) {
  if (error_) return false;
  const HeaderForms& forms = kHeaderForms[static_cast<std::size_t>(family)];
  if (length > kMaxLength) {
    record_error(length_error(forms.name, length));
    return false;
  }
  if (forms.fix_tag != 0 && length <= forms.fix_max) {
    out().push_back(static_cast<char>(forms.fix_tag | length));
  } else if (forms.tag8 != 0 && length <= 0xff) {
    append_big_endian(out(), forms.tag8, length, 1);
  } else if (length <= 0xffff) {
    append_big_endian(out(), forms.tag16, length, 2);
  } else {
    append_big_endian(out(), forms.tag32, length, 4);
  }
  return true;
}

bool MsgpackWriter::enter_container() {
  if (error_) return false;
  if (depth_ >= kMaxDepth) {
    record_error("depth limit exceeded");
    return false;
  }
  ++depth_;
  return true;
}

void MsgpackWriter::leave_container() {
  if (depth_ > 0) --depth_;
}

void MsgpackWriter::null() {
  if (!error_) out().push_back('\xc0');
}

void MsgpackWriter::boolean(bool b) {
  if (!error_) out().push_back(b ? '\xc3' : '\xc2');
}

void MsgpackWriter::u64(std::uint64_t v) {
  if (error_) return;
  if (v <= 0x7f) {
    out().push_back(static_cast<char>(v));
    return;
  }
  for (const IntegerForm& form : kUnsignedForms) {
    if (v <= form.unsigned_max) {
      append_big_endian(out(), form.tag, v, form.width);
      return;
    }
  }
}

void MsgpackWriter::i64(std::int64_t v) {
  if (v >= 0) return u64(static_cast<std::uint64_t>(v));
  if (error_) return;
  if (v >= -32) {
    out().push_back(static_cast<char>(v));  // negative fixint: the byte is the two's complement
    return;
  }
  for (const IntegerForm& form : kSignedForms) {
    if (v >= form.signed_min) {
      append_big_endian(out(), form.tag, static_cast<std::uint64_t>(v), form.width);
      return;
    }
  }
}

void MsgpackWriter::f64(double v) {
  if (!error_) append_big_endian(out(), 0xcb, std::bit_cast<std::uint64_t>(v), 8);
}

void MsgpackWriter::string(std::string_view s) {
  if (write_header(Family::Str, s.size())) out().append(s);
}

void MsgpackWriter::bytes(std::span<const std::uint8_t> b) {
  if (write_header(Family::Bin, b.size())) out().append(reinterpret_cast<const char*>(b.data()), b.size());
}

void MsgpackWriter::ext(std::int8_t type, std::span<const std::uint8_t> data) {
  if (error_) return;
  const std::size_t size = data.size();
  // fixext 1, 2, 4, 8 and 16 are the tags 0xd4 to 0xd8, one per power of two.
  if (std::has_single_bit(size) && size <= 16) {
    out().push_back(static_cast<char>(0xd4 + std::countr_zero(size)));
  } else if (!write_header(Family::Ext, size)) {
    return;
  }
  out().push_back(static_cast<char>(type));
  out().append(reinterpret_cast<const char*>(data.data()), size);
}

void MsgpackWriter::begin_array(std::size_t n) {
  if (enter_container()) write_header(Family::Array, n);
}

void MsgpackWriter::end_array() { leave_container(); }

void MsgpackWriter::begin_map(std::size_t n) {
  if (enter_container()) write_header(Family::Map, n);
}

void MsgpackWriter::key(std::string_view k) { string(k); }

void MsgpackWriter::end_map() { leave_container(); }

void MsgpackWriter::begin_struct(std::size_t n) {
  if (layout_ == MsgpackLayout::Named) {
    begin_map(n);
  } else {
    begin_array(n);
  }
}

void MsgpackWriter::field(std::string_view k) {
  if (layout_ == MsgpackLayout::Named) string(k);
}

void MsgpackWriter::end_struct() { leave_container(); }

// ---------------------------------------------------------------------------

namespace {

enum class Form : std::uint8_t { Nil, False, True, UInt, Int, Float32, Float64, Str, Bin, Ext, FixExt, Array, Map, Reserved };

struct TagForm {
  Form form;
  // Bytes of the value (integers, floats), of the length field (str, bin,
  // ext, array, map) or of the payload (fixext).
  unsigned width;
};

// The tags 0xc0 to 0xdf; the fix forms around them are told apart by range.
constexpr std::array<TagForm, 32> kTagForms{{
    {Form::Nil, 0},     {Form::Reserved, 0}, {Form::False, 0},   {Form::True, 0},      //
    {Form::Bin, 1},     {Form::Bin, 2},      {Form::Bin, 4},     {Form::Ext, 1},       //
    {Form::Ext, 2},     {Form::Ext, 4},      {Form::Float32, 4}, {Form::Float64, 8},   //
    {Form::UInt, 1},    {Form::UInt, 2},     {Form::UInt, 4},    {Form::UInt, 8},      //
    {Form::Int, 1},     {Form::Int, 2},      {Form::Int, 4},     {Form::Int, 8},       //
    {Form::FixExt, 1},  {Form::FixExt, 2},   {Form::FixExt, 4},  {Form::FixExt, 8},    //
    {Form::FixExt, 16}, {Form::Str, 1},      {Form::Str, 2},     {Form::Str, 4},       //
    {Form::Array, 2},   {Form::Array, 4},    {Form::Map, 2},     {Form::Map, 4},       //
}};

bool has_payload(Form form) {
  return form == Form::Str || form == Form::Bin || form == Form::Ext || form == Form::FixExt;
}

bool is_ext(Form form) { return form == Form::Ext || form == Form::FixExt; }

// Reads the low `width` bytes of `value` as a two's complement integer.
std::int64_t sign_extend(std::uint64_t value, unsigned width) {
  const unsigned unused_bits = 64 - 8 * width;
  return static_cast<std::int64_t>(value << unused_bits) >> unused_bits;
}

std::unexpected<Error> end_of_input() { return fail("unexpected end of input"); }

}  // namespace

// One value's header: its form, its integer or float bits, or the length of
// its payload, or its element count (entries for a map).
struct MsgpackCursor::Head {
  Form form = Form::Nil;
  std::uint64_t value = 0;
  std::int8_t ext_type = 0;
};

MsgpackCursor::MsgpackCursor(std::string_view bytes) : bytes_(bytes) {}

Result<std::uint64_t> MsgpackCursor::read_big_endian(unsigned width) {
  if (width > bytes_.size() - pos_) return end_of_input();
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes_[pos_ + i]);
  pos_ += width;
  return value;
}

// A header may declare up to 4 GiB of payload or 4 billion elements: it is
// checked against the bytes actually left before anything is taken, so that
// hostile lengths fail at once instead of reading or reserving past the end.
// Every element takes at least one byte, so a count is bounded the same way.
Result<void> MsgpackCursor::check_declared(const Head& head) const {
  std::uint64_t needed = 0;
  const char* unit = "bytes";
  if (has_payload(head.form)) {
    needed = head.value;
  } else if (head.form == Form::Array) {
    needed = head.value;
    unit = "elements";
  } else if (head.form == Form::Map) {
    needed = 2 * head.value;
    unit = "keys and values";
  } else {
    return {};
  }
  const std::size_t left = bytes_.size() - pos_;
  if (needed <= left) return {};
  return fail("unexpected end of input: " + std::to_string(needed) + " " + unit + " declared, " +
              std::to_string(left) + " bytes left");
}

Result<MsgpackCursor::Head> MsgpackCursor::read_head() {
  const auto lead_byte = read_big_endian(1);
  if (!lead_byte) return fail(lead_byte.error());
  const auto lead = static_cast<std::uint8_t>(*lead_byte);

  Head head;
  if (lead <= 0x7f) return Head{Form::UInt, lead};
  if (lead >= 0xe0) return Head{Form::Int, static_cast<std::uint64_t>(sign_extend(lead, 1))};
  if (lead >= 0xa0 && lead <= 0xbf) {
    head = Head{Form::Str, lead & 0x1fu};
  } else if (lead >= 0x90 && lead <= 0x9f) {
    head = Head{Form::Array, lead & 0x0fu};
  } else if (lead <= 0x8f) {
    head = Head{Form::Map, lead & 0x0fu};
  } else {
    const TagForm tag = kTagForms[lead - 0xc0];
    head.form = tag.form;
    if (tag.form == Form::Reserved) return fail("invalid MessagePack: reserved byte 0xc1");
    if (tag.form == Form::FixExt) {
      head.value = tag.width;
    } else if (tag.width > 0) {
      const auto value = read_big_endian(tag.width);
      if (!value) return fail(value.error());
      head.value = tag.form == Form::Int ? static_cast<std::uint64_t>(sign_extend(*value, tag.width)) : *value;
    }
    if (is_ext(tag.form)) {
      const auto type = read_big_endian(1);
      if (!type) return fail(type.error());
      head.ext_type = static_cast<std::int8_t>(*type);
    }
  }
  if (auto declared = check_declared(head); !declared) return fail(declared.error());
  return head;
}

std::string_view MsgpackCursor::take(std::uint64_t length) {
  // check_declared has bounded `length` by the bytes left.
  const std::string_view taken = bytes_.substr(pos_, length);
  pos_ += taken.size();
  return taken;
}

Result<void> MsgpackCursor::count_item() {
  if (remaining_.empty()) {
    if (top_value_read_) return fail("no value left: the document holds a single value");
    top_value_read_ = true;
    return {};
  }
  if (remaining_.back() == 0) return fail("no elements left in the container");
  --remaining_.back();
  return {};
}

Result<void> MsgpackCursor::open_container(std::uint64_t items) {
  if (remaining_.size() >= kMaxDepth) return fail("depth limit exceeded");
  remaining_.push_back(items);
  return {};
}

// Moves past a value without decoding it: payloads are stepped over and
// containers opened, so that the caller's loop walks their elements.
Result<void> MsgpackCursor::consume(const Head& head) {
  if (has_payload(head.form)) take(head.value);
  if (head.form == Form::Array) return open_container(head.value);
  if (head.form == Form::Map) return open_container(2 * head.value);
  return {};
}

Result<Token> MsgpackCursor::to_token(const Head& head) {
  Token token;
  switch (head.form) {
    case Form::Nil:
    case Form::Reserved:  // refused by read_head
      break;
    case Form::False:
    case Form::True:
      token.kind = Kind::Bool;
      token.boolean = head.form == Form::True;
      break;
    case Form::UInt:
      token.kind = Kind::UInt;
      token.u = head.value;
      break;
    case Form::Int:
      // The signed encodings may hold non-negative values; those read like
      // unsigned ones, as every reader expects UInt for them.
      token.i = static_cast<std::int64_t>(head.value);
      if (token.i >= 0) {
        token.kind = Kind::UInt;
        token.u = head.value;
        token.i = 0;
      } else {
        token.kind = Kind::Int;
      }
      break;
    case Form::Float32:
      token.kind = Kind::Float;
      token.f = std::bit_cast<float>(static_cast<std::uint32_t>(head.value));
      token.float32 = true;
      break;
    case Form::Float64:
      token.kind = Kind::Float;
      token.f = std::bit_cast<double>(head.value);
      break;
    case Form::Str:
      token.text = take(head.value);
      token.kind = valid_utf8(token.text) ? Kind::String : Kind::Bytes;
      break;
    case Form::Bin:
      token.kind = Kind::Bytes;
      token.text = take(head.value);
      break;
    case Form::Ext:
    case Form::FixExt:
      token.kind = Kind::Ext;
      token.ext_type = head.ext_type;
      token.text = take(head.value);
      break;
    case Form::Array:
    case Form::Map:
      if (auto opened = consume(head); !opened) return fail(opened.error());
      token.kind = head.form == Form::Array ? Kind::Array : Kind::Map;
      token.count = static_cast<std::uint32_t>(head.value);  // a 32-bit field on the wire
      break;
  }
  return token;
}

Result<Token> MsgpackCursor::next() {
  if (auto counted = count_item(); !counted) return fail(counted.error());
  const auto head = read_head();
  if (!head) return fail(head.error());
  return to_token(*head);
}

Result<bool> MsgpackCursor::more() {
  if (remaining_.empty()) return fail("no open container");
  if (remaining_.back() > 0) return true;
  remaining_.pop_back();
  return false;
}

// Iterative: the open-container stack is the only state, so hostile nesting
// costs no native stack and stops at the same depth limit as next().
Result<void> MsgpackCursor::skip(const Token& token) {
  if (token.kind != Kind::Array && token.kind != Kind::Map) return {};
  if (remaining_.empty()) return fail("no open container to skip");
  const std::size_t outer_depth = remaining_.size() - 1;
  while (remaining_.size() > outer_depth) {
    if (remaining_.back() == 0) {
      remaining_.pop_back();
      continue;
    }
    --remaining_.back();
    const auto head = read_head();
    if (!head) return fail(head.error());
    if (auto consumed = consume(*head); !consumed) return fail(consumed.error());
  }
  return {};
}

Result<void> MsgpackCursor::finish() {
  if (pos_ != bytes_.size()) return fail("trailing characters");
  return {};
}

Error MsgpackCursor::error(std::string message) const { return Error{std::move(message)}; }

Error MsgpackCursor::too_many_elements(std::size_t expected) const {
  return Error{"array had incorrect length, expected " + std::to_string(expected)};
}

// ---------------------------------------------------------------------------

bool valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080;
  while (p != end) {
    // Text is mostly ASCII: test eight bytes at once until a high bit shows.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & kHighBits) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace marlune::codec
