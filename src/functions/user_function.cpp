// The wire forms of stored functions and run results, and the one place
// where the codec entry points of the function model are instantiated.
#include "functions/user_function.hpp"

#include <limits>

#include "functions/codec.hpp"
#include "model/field_type_codec.hpp"

namespace marlune::codec {

using functions::Count;
using functions::FunctionResult;
using functions::FunctionStats;
using functions::Millis;
using functions::ParameterDefinition;
using functions::StageStats;
using functions::UserFunction;

// The field list drives both reading and writing. "name" is read when present but never written,
// because the parameter's key in UserFunction::parameters already names it. "required" is written
// even at its default of false. "default" and "description" are left out when unset.
template <>
struct Describe<ParameterDefinition> {
  using P = ParameterDefinition;
  static constexpr std::string_view name = "ParameterDefinition";
  static constexpr auto fields = std::make_tuple(
      field("name", &P::name, Presence::Defaulted, WriteRule::Never),
      field("required", &P::required, Presence::Defaulted, WriteRule::Always),
      field("default", &P::default_value, Presence::Optional, WriteRule::WhenSet),
      field("description", &P::description, Presence::Optional, WriteRule::WhenSet));
};

// "parameters" and "tags" are Defaulted: an absent key reads as an empty map or list, yet both are
// always written, even when empty. The two timestamps are Never, so a function read back from the
// server and written again carries no created_at or updated_at.
template <>
struct Describe<UserFunction> {
  using U = UserFunction;
  static constexpr std::string_view name = "UserFunction";
  static constexpr auto fields = std::make_tuple(
      field("id", &U::id, Presence::Optional, WriteRule::WhenSet),
      field("label", &U::label, Presence::Required, WriteRule::Always),
      field("name", &U::name, Presence::Required, WriteRule::Always),
      field("description", &U::description, Presence::Optional, WriteRule::WhenSet),
      field("version", &U::version, Presence::Optional, WriteRule::WhenSet),
      field("parameters", &U::parameters, Presence::Defaulted, WriteRule::Always),
      field("functions", &U::functions, Presence::Required, WriteRule::Always),
      field("tags", &U::tags, Presence::Defaulted, WriteRule::Always),
      field("created_at", &U::created_at, Presence::Optional, WriteRule::Never),
      field("updated_at", &U::updated_at, Presence::Optional, WriteRule::Never),
      field("http_method", &U::http_method, Presence::Optional, WriteRule::WhenSet),
      field("http_path", &U::http_path, Presence::Optional, WriteRule::WhenSet));
};

// Every field is required and always written. The Count fields go through Codec<Count>, and the
// time goes through Codec<Millis>, so a bad count is reported as "usize".
template <>
struct Describe<StageStats> {
  using S = StageStats;
  static constexpr std::string_view name = "StageStats";
  static constexpr auto fields = std::make_tuple(
      field("stage", &S::stage, Presence::Required, WriteRule::Always),
      field("input_count", &S::input_count, Presence::Required, WriteRule::Always),
      field("output_count", &S::output_count, Presence::Required, WriteRule::Always),
      field("execution_time_ms", &S::execution_time_ms, Presence::Required, WriteRule::Always));
};

// stage_stats is read element by element through Codec<StageStats>, which makes a fraction in a
// stage's time name the stage's bracket, not this record's.
template <>
struct Describe<FunctionStats> {
  using F = FunctionStats;
  static constexpr std::string_view name = "FunctionStats";
  static constexpr auto fields = std::make_tuple(
      field("input_count", &F::input_count, Presence::Required, WriteRule::Always),
      field("output_count", &F::output_count, Presence::Required, WriteRule::Always),
      field("execution_time_ms", &F::execution_time_ms, Presence::Required, WriteRule::Always),
      field("stages_executed", &F::stages_executed, Presence::Required, WriteRule::Always),
      field("stage_stats", &F::stage_stats, Presence::Required, WriteRule::Always));
};

// Unlike the two stats records, this one takes the plain described codec; only its "stats" member
// goes through StatsCodec.
template <>
struct Describe<FunctionResult> {
  static constexpr std::string_view name = "FunctionResult";
  static constexpr auto fields =
      std::make_tuple(field("records", &FunctionResult::records, Presence::Required, WriteRule::Always),
                      field("stats", &FunctionResult::stats, Presence::Required, WriteRule::Always));
};

template <>
struct Codec<Count> {
  template <Cursor C>
  static Result<Count> read(C& c, const Token& t) {
    // Only an unsigned-integer token is a count. For example, 3 reads as Count(3), an Int token
    // such as -3 is an invalid value, and "3" or 3.0 is an invalid type.
    if (t.kind == Kind::UInt) return Count(t.u);
    if (t.kind == Kind::Int) return fail(c.error(invalid_value(t, "usize")));
    return fail(c.error(invalid_type(t, "usize")));
  }
  // Written as a plain unsigned integer, with no trace of the Count wrapper.
  template <Sink S>
  static void write(S& s, Count v) { s.u64(v.value); }
};

// Stands for "the digits ended where a separator was due"; the record around
// the number turns it into the message of its own closing bracket.
inline constexpr std::string_view kDigitsEnded = "\x1f digits ended";

// Read from the number's digits as written, the way a 128-bit integer must
// be: a sign is out of range, anything but digits is not a number, and a
// fraction or an exponent is not part of it at all.
template <>
struct Codec<Millis> {
  template <Cursor C>
  static Result<Millis> read(C& c, const Token& t) {
    // A UInt token already fits in 64 bits, so it widens into the 128-bit value unchanged.
    if (t.kind == Kind::UInt) return Millis{t.u};
    if (t.kind == Kind::Int) return fail(c.error("number out of range"));
    // Any other number arrives as a Float token and is parsed from its text below, which is how
    // values past 64 bits are read. A Float token with no text cannot be parsed.
    if (t.kind != Kind::Float || t.text.empty()) return fail(c.error("invalid number"));
    const std::string_view digits = t.text;
    // A sign in front of the digits puts the number below zero, which is outside the unsigned
    // range, not a malformed number.
    if (digits.front() == '-') return fail(c.error("number out of range"));
    // The first '.', 'e' or 'E' ends the integer part. For "12.5", stop is 2, so the column moves
    // back by 4 - 2 - 1 = 1 character from where the cursor stands.
    if (const std::size_t stop = digits.find_first_of(".eE"); stop != std::string_view::npos) {
      // The cursor stands after the number; the fault is at the fraction or
      // exponent, on the same line.
      Error error = c.error(std::string(kDigitsEnded));
      // An error without a position has no column to move, so the adjustment is skipped.
      if (error.has_position) error.column -= static_cast<std::uint32_t>(digits.size() - stop - 1);
      return fail(std::move(error));
    }
    // kMax is 2^128 - 1, the largest value a Millis holds.
    constexpr auto kMax = ~static_cast<unsigned __int128>(0);
    unsigned __int128 value = 0;
    for (const char d : digits) {
      const auto digit = static_cast<unsigned>(d - '0');
      // This checks that value * 10 + digit stays within kMax before computing it. For example,
      // when value already equals kMax / 10 and digit is 6, (kMax - 6) / 10 falls below value, so
      // the read fails rather than wrapping.
      if (value > (kMax - digit) / 10) return fail(c.error("number out of range"));
      value = value * 10 + digit;
    }
    return Millis{value};
  }
  // Only stats_to_value writes these, after checking that each fits.
  template <Sink S>
  static void write(S& s, const Millis& v) {
    // Anything above 2^64 - 1 is written as null. stats_to_value refuses such stats before any
    // write reaches this line.
    if (v.value <= std::numeric_limits<std::uint64_t>::max()) s.u64(static_cast<std::uint64_t>(v.value));
    else s.null();
  }
};

// The records that hold a Millis: described, plus the closing bracket of
// their own form in the message about a fraction after its digits.
template <class T>
struct StatsCodec {
  template <Cursor C>
  static Result<T> read(C& c, const Token& t) {
    // A map and an array are the two struct forms. Any other token is refused with the record's
    // struct expectation.
    Result<T> r = t.kind == Kind::Map     ? detail::read_struct_map<T>(c)
                  : t.kind == Kind::Array ? detail::read_struct_array<T>(c)
                                          : fail(c.error(invalid_type(t, detail::struct_expectation(Describe<T>::name))));
    // The sentinel from Codec<Millis> becomes the message of this form's closing bracket. For
    // example, {"execution_time_ms": 1.5} gives "expected `,` or `}`". Because the match is exact,
    // a message already rewritten by an inner StageStats is left alone.
    if (!r && r.error().message == kDigitsEnded)
      r.error().message = t.kind == Kind::Map ? "expected `,` or `}`" : "expected `,` or `]`";
    return r;
  }
  template <Sink S>
  static void write(S& s, const T& v) { detail::write_struct<T>(s, v); }
};

// These inherit the read and write of StatsCodec, so any Millis member is read with the bracket
// rewrite.
template <>
struct Codec<StageStats> : StatsCodec<StageStats> {};
template <>
struct Codec<FunctionStats> : StatsCodec<FunctionStats> {};

}  // namespace marlune::codec

namespace marlune::functions {

// This checks the top-level time and every stage's time before writing. A single time of 2^64 ms
// fails the whole conversion, so stats never come out with a null time.
codec::Result<json::Value> stats_to_value(const FunctionStats& stats) {
  const auto fits = [](const Millis& m) { return m.value <= std::numeric_limits<std::uint64_t>::max(); };
  bool all_fit = fits(stats.execution_time_ms);
  // all_fit stays false once any time overflows; the && keeps the result of earlier failures.
  for (const auto& s : stats.stage_stats) all_fit = all_fit && fits(s.execution_time_ms);
  if (!all_fit) return codec::fail("number out of range");
  return codec::to_value(stats);
}

}  // namespace marlune::functions

namespace marlune::codec {

using functions::Function;
using functions::FunctionCondition;

// Explicit instantiations: other files can call these entry points only for the types and
// directions listed here.
template Result<Function> from_json<Function>(std::string_view);
template std::string to_json<Function>(const Function&);
template json::Value to_value<Function>(const Function&);
template Result<FunctionCondition> from_json<FunctionCondition>(std::string_view);
template std::string to_json<FunctionCondition>(const FunctionCondition&);
template json::Value to_value<FunctionCondition>(const FunctionCondition&);
template Result<UserFunction> from_json<UserFunction>(std::string_view);
template Result<std::vector<UserFunction>> from_json<std::vector<UserFunction>>(std::string_view);
template void write_json<UserFunction>(std::string&, const UserFunction&);
template std::string to_json<UserFunction>(const UserFunction&);
template json::Value to_value<UserFunction>(const UserFunction&);
template json::Value to_value<std::vector<UserFunction>>(const std::vector<UserFunction>&);
template Result<FunctionResult> from_json<FunctionResult>(std::string_view);

}  // namespace marlune::codec
