// The stage readers over kept-aside content. Their errors are bare messages;
// whoever reads the text around them adds the position.
#pragma once

#include "codec/error.hpp"
#include "codec/token.hpp"
#include "functions/content.hpp"
#include "functions/stage.hpp"

namespace marlune::functions {

// One whole stage held aside (an element of a nested stage list): the tag is
// found anywhere in an object, or first in an array, and may be a kind's name
// or its index.
codec::Result<Function> read_stage(Content&& stage);

// The reader of one kind: the stage's entries less its tag (map form) or its
// elements after the tag (array form).
codec::Result<Function> read_stage_rest(StageKind kind, Content&& rest);

// The tag of a stage read straight from JSON text: a kind's name only.
codec::Result<StageKind> read_text_tag(const codec::Token& tag);

codec::Result<FunctionCondition> read_condition(Content&& content);

}  // namespace marlune::functions
