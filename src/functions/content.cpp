/*
 * Turns kept-aside Content into the forms other code needs: a double for range checks, a codec
 * token for error messages, and a json::Value once a field is known to hold arbitrary JSON. The
 * switches go by variant index, so their cases must follow the order of the alternatives declared
 * for v_.
 */
#include "functions/content.hpp"

namespace marlune::functions {

double Content::number() const {
  if (const auto* u = as_u64()) return static_cast<double>(*u);
  if (const auto* i = as_i64()) return static_cast<double>(*i);
  // Reached only for a double, given the precondition that is_number() holds; on any other
  // alternative as_f64() is null.
  return *as_f64();
}

codec::Token Content::token() const {
  using codec::Kind;
  codec::Token t;
  switch (v_.index()) {
    case 0: t.kind = Kind::Null; break;
    case 1: t.kind = Kind::Bool; t.boolean = std::get<1>(v_); break;
    case 2: t.kind = Kind::UInt; t.u = std::get<2>(v_); break;
    case 3: t.kind = Kind::Int; t.i = std::get<3>(v_); break;
    case 4: t.kind = Kind::Float; t.f = std::get<4>(v_); break;
    // The token's text views the string held in v_, so the token must not outlive this Content or
    // a change to it.
    case 5: t.kind = Kind::String; t.text = std::get<5>(v_); break;
    case 6: t.kind = Kind::Array; break;
    // Index 7, the object, and arrays carry no payload in the token: a message about them names
    // only the kind.
    default: t.kind = Kind::Map; break;
  }
  return t;
}

json::Value Content::into_json() && {
  switch (v_.index()) {
    case 0: return json::Value();
    case 1: return json::Value(std::get<1>(v_));
    case 2: return json::Value(std::get<2>(v_));
    case 3: return json::Value(std::get<3>(v_));
    case 4: return json::Value(std::get<4>(v_));
    case 5: return json::Value(std::move(std::get<5>(v_)));
    case 6: {
      json::Array items;
      items.reserve(std::get<6>(v_).size());
      // Each element is moved out recursively, leaving this Content's items hollow, which the &&
      // qualifier allows.
      for (auto& item : std::get<6>(v_)) items.push_back(std::move(item).into_json());
      return json::Value(std::move(items));
    }
    default: {
      json::Object object;
      for (auto& [key, value] : std::get<7>(v_)) object.insert(std::move(key), std::move(value).into_json());
      return json::Value(std::move(object));
    }
  }
}

}  // namespace marlune::functions
