#pragma once
// Small text helpers: fitting text to the terminal (its width, greedy word wrapping by code
// points, text from elsewhere made safe to show), and the ASCII case folding, trimming and
// number parsing that protocol and JSON readers share.

#include <cstdint>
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

// `text` with the ASCII letters A-Z made lower case; every other byte kept.
std::string Lower(std::string_view text);

// `text` without the ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at either end; a view into `text`, empty when nothing else is there.
std::string_view TrimSpace(std::string_view text);

// Whether `text` ends with `suffix`, ASCII letters compared regardless of case (".GZ" ends ".gz").
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

// Parses `text` as an optional sign ("+" or "-") followed by decimal digits and nothing else
// (no blanks), fitting 64 bits. On success stores the number in `out` and returns true; else
// returns false and leaves `out` as it was.
bool ParseInt(std::string_view text, int64_t& out);

// `text` as a terminal may show it when another program or a file supplied it: each byte of a
// control character (C0 except tab, DEL, and the C1 range U+0080-U+009F) and each byte that is
// not part of valid UTF-8 becomes "\xHH" (two lowercase hex digits), so that no escape sequence,
// carriage return or line feed inside it acts on the terminal. Everything else stays as it is,
// backslashes included: text without such bytes comes back unchanged, and escaping twice changes
// nothing more.
std::string EscapeControls(std::string_view text);
// The same, appended to `out`.
void AppendEscapedControls(std::string& out, std::string_view text);

}  // namespace utilz
