// pattern.hpp -- PatternMatches: the shell-style patterns of a route's "match", read by character
#pragma once

#include <string_view>

namespace routing {

// True when `pattern` matches the whole of `value`. Both are read as UTF-8
// characters (a byte that is not part of well-formed UTF-8 counts as one
// character of its own): `*` matches any run of characters, `/` included,
// `?` exactly one, and `[...]` one of a set (`[!...]` or `[^...]`: one not in
// it), with ranges such as `a-z` by code point and the ASCII classes such as
// `[:digit:]`; a `[` that no `]` closes is itself. A backslash before one of
// `\ * ? [ ]` stands for that character; before any other it is a backslash,
// so `ops\db` is itself. A pattern or value that holds a NUL byte matches
// only the very same text.
bool PatternMatches(std::string_view pattern, std::string_view value);

}  // namespace routing
