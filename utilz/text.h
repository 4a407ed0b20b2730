#pragma once
// Fitting text to the terminal: its width, and greedy word wrapping by code points.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace utilz {

// The width in columns of the terminal behind `file`; 0 when `file` is null, is not a terminal
// (output redirected to a file or a pipe) or the driver reports no width.
int TerminalWidth(std::FILE* file);

// Splits `text` at every line feed into paragraphs (a final line feed adds an empty one) and
// wraps each greedily at `width` code points. Words are separated by runs of breakable blanks:
// the Unicode white space except the no-break spaces U+00A0, U+2007 and U+202F, which stay inside
// words. A paragraph without words gives one empty line; `width` <= 0 joins the words of a
// paragraph by single spaces without wrapping; a word longer than `width` stands alone on a line.
std::vector<std::string> WordWrap(std::string_view text, int width);

}  // namespace utilz
