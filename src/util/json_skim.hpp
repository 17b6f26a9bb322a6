#pragma once
// What a document the strict reader refuses still says, and a tree's text written to a bound.
//
// parse_refusable() is parse_bounded() telling why a document was refused: beside its size (the
// tree's bound, or the holder's "no room"), the reader refuses JSON it does not take: nesting
// deeper than 128 ("recursion limit exceeded") and a number whose text is longer than
// kMaxNumberBytes ("number too long: …"), both where the grammar meets them, before the library
// reads any of the text, and a number no double holds ("number out of range"). A text that is no
// JSON up to there fails for that (not refused) and costs nothing of the holder. Beside the tree and the buffers of the longest token, the
// JSON library keeps a raw copy of what it reads between two strings or numbers (white space,
// brackets, literals), as long as the longest such stretch; the holder is asked for it too.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::json {

// The longest text of one number the reader converts (a few times the longest a double's exact
// reading may need).
inline constexpr std::size_t kMaxNumberBytes = 4096;

// A parse's failure and what refused it.
struct ParseFailure {
  ParseError error;
  bool beyond_limits = false;   // nesting, a number too long or out of range
  std::size_t room_needed = 0;  // when the holder said no: what it was asked to hold
  // When the holder said no: what reading the whole text would hold, as far as the count before
  // the read foresees it (never less than room_needed), whatever else held the budget then.
  std::size_t read_need = 0;
  // Refused, not failed for its syntax: the text may still be a document, of members one can skim.
  bool refused() const { return error.too_large || beyond_limits; }
};
Result<Value, ParseFailure> parse_refusable(std::string_view text, const ParseLimits& limits);

// What skim_members keeps of one top-level member.
struct SkimmedMember {
  std::string key;
  bool is_string = false;
  std::string head;       // of a string: its first bytes, at most the skim's bound, cut on a character boundary
  std::size_t bytes = 0;  // of a string: its whole size, decoded
};
struct Skimmed {
  std::vector<SkimmedMember> members;  // in the order of the keys asked for
  const SkimmedMember* find(std::string_view key) const;
  // The members as an object: a string as its head, any other value as null.
  Value as_object() const;
};
// Reads a whole text as JSON without building its tree and gives, of a document that is an
// object, its top-level members whose key is one of `keys`: of a repeated key the last, as
// last_member() takes it from the tree; of a string its head and size, of any other value that it
// is not a string. Fails ("invalid JSON") on a text that is no JSON and on a document that is not
// an object; nesting at any depth and numbers of any length or size are read (never converted).
// One pass over the text; it keeps the heads (each at most max_string_bytes) and a bit for each
// level of nesting: nothing that grows with the text's strings or members.
Result<Skimmed> skim_members(std::string_view text, const std::vector<std::string_view>& keys,
                             std::size_t max_string_bytes);

// The compact text of a tree, members as they stand (a repeated key repeated), cut on a character
// boundary to at most max_bytes: written as far as that bound and no further, so that what it
// costs follows what it writes. Invalid UTF-8 inside strings is replaced by U+FFFD.
std::string compact_text(const Value& v, std::size_t max_bytes);

}  // namespace orvanta::json
