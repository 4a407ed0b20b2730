#pragma once
// The parser that splits a JSON log line back into its key/value pairs, for the renderers that
// show lines in another form.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace loglib {

// One key/value pair of a parsed line. String values are unescaped; any other value (number,
// true, false, null, array, object) is its raw JSON text.
struct LinePair {
  std::string key;
  std::string value;
  bool isString = false;
};

// One key/value pair as views into the parsed line: the key and a string value are the bodies
// between their quotes, still escaped (the flags tell whether there is anything to unescape:
// appendUnescaped); any other value is its raw JSON text.
struct LinePairView {
  std::string_view key;
  std::string_view value;
  bool isString = false;
  bool keyEscaped = false;
  bool valueEscaped = false;
};

// Splits a line as parseLinePairs does, accepting exactly the same lines, into pairs[0..count)
// without copying anything (elements are reused, from count on left as they are).
bool parseLinePairViews(std::string_view line, std::vector<LinePairView>& pairs, size_t& count);

// The text of a string body from a LinePairView with its escapes undone, appended.
void appendUnescaped(std::string& out, std::string_view body);

// Splits a one-object JSON line (an optional trailing line feed allowed) into its pairs in
// order, duplicates kept. False when the text is not a single JSON object.
bool parseLinePairs(std::string_view line, std::vector<LinePair>& pairs);

// The same into pairs[0..count), reusing the elements already there and their strings' room
// (a renderer keeps one vector from line to line); elements from `count` on are left as they
// are. `count` is 0 when the text is not a single JSON object.
bool parseLinePairsInto(std::string_view line, std::vector<LinePair>& pairs, size_t& count);

}  // namespace loglib
