// json_space.hpp -- the four bytes JSON allows between its tokens
#pragma once

// Exactly these, and no other space: a form feed or a no-break space after a
// value is text, not layout.
inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
