// config_decoder.hpp -- config.json read into records by tables of their keys
#pragma once

// Each feature declares the keys of its settings once, beside its record, as a
// table: the key, the kind of JSON value it takes, where the value goes (a
// member, or a small setter when it needs checking) and the words of its error.
// One reader walks config.json with Boost.JSON's event parser and looks every
// member up in the table of the object it is in, so the reading rules hold for
// every key alike: names match case-folded, unknown members and nulls change
// nothing, a repeated key is applied again in file order (a section merges, a
// list replaces), and the first value of a wrong kind is reported once the whole
// value has been read, so that a syntax error further on still wins.
//
// The tables are constant data built at compile time, so the entries refer to
// their records through void*; the builders below are the only code that casts,
// each from the member or setter it was given, and a section's table must be
// for the type of its member.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace config_decoder {

// A number as read: its value when it is a whole one within range, or whether
// it is a whole one beyond the top of the range.
struct Number {
  std::optional<std::int64_t> whole;
  bool tooLarge = false;
};

// What a setter says of a value of the right kind.
struct Verdict {
  bool taken = true;
  std::string why;  // when refused: the reason, or empty for the member's own words
};
inline Verdict Taken() { return {}; }
inline Verdict Refused(std::string why = {}) { return {false, std::move(why)}; }

// `raw` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string WellFormed(std::string_view raw);

enum class Kind {
  Flag,           // true or false
  Text,           // a string
  Whole,          // a number, given to its setter as read
  Texts,          // an array of strings
  TextOrTexts,    // a string, or an array of strings; a string is a list of one
  Section,        // an object; given again, it merges into the same record
  Sections,       // an array of objects, each read into a new entry by its own table
  TextOrSection,  // a string, or an object read as a Section is
  Rows,           // an array of arrays of objects, each object a new entry of its row
};

struct Table;

// One member of an object. Only the pointers its kind uses are set.
struct Field {
  std::string_view key;  // lower-case ASCII
  Kind kind;
  std::string_view words;       // a wrong kind adds ", not a string" (or whatever was found)
  const Table* keys = nullptr;  // Section, Sections: the keys of the nested objects
  void* (*enter)(void* record) = nullptr;  // Section: its record; Sections, Rows: a new entry
  void* (*row)(void* record) = nullptr;    // Rows: a new row, which `enter` is given
  void (*clear)(void* record) = nullptr;   // the lists, before their elements
  void (*flag)(void* record, bool) = nullptr;
  Verdict (*text)(void* record, std::string_view raw) = nullptr;  // also a list's strings
  Verdict (*whole)(void* record, Number) = nullptr;
  // Sections: how an error inside the `index`-th entry names that entry, so
  // that a long list's mistake can be found.
  std::string (*label)(void* record, std::size_t index) = nullptr;
};

// The keys of one object of config.json.
struct Table {
  std::span<const Field> fields;
  // Where a misspelt key would silently change what the object means, a key
  // not in `fields` is refused with these words, the key and the known ones.
  std::string_view unknownKey = {};
};

// The keys of an object read into a `Record`.
template <class Record>
struct Keys : Table {};

namespace detail {

template <class P>
struct Target;
template <class R, class V>
struct Target<V R::*> {
  using Record = R;
  using Value = V;
};
template <class R, class Result, class... A>
struct Target<Result (*)(R&, A...)> {
  using Record = R;
};
template <auto P>
using RecordOf = typename Target<decltype(P)>::Record;
template <auto P>
constexpr bool kIsMember = std::is_member_object_pointer_v<decltype(P)>;

template <class T>
struct Nested {
  using Type = T;
  static T* Enter(T& t) { return &t; }
};
template <class T>
struct Nested<std::optional<T>> {  // present from the first time its key is seen
  using Type = T;
  static T* Enter(std::optional<T>& t) { return t ? &*t : &t.emplace(); }
};
template <auto M>
using SectionOf = typename Nested<typename Target<decltype(M)>::Value>::Type;
template <auto M>
using EntryOf = typename Target<decltype(M)>::Value::value_type;
template <auto M>
using RowsOf = SectionOf<M>;  // the rows, held by the member or by its std::optional

template <auto P>
RecordOf<P>& record(void* r) {
  return *static_cast<RecordOf<P>*>(r);
}

constexpr Field named(std::string_view key, Kind kind, std::string_view words) {
  // The match folds the name as given onto the key, so the key must be folded already;
  // in a constant table, this throw stops the compile.
  for (char c : key) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) throw "key not lower-case";
  }
  return Field{key, kind, words};
}

// A list's start: a member list is emptied, or a setter `void(Record&)` runs.
template <auto List>
void clearList(void* r) {
  if constexpr (kIsMember<List>) {
    record<List>(r).*List = {};
  } else {
    List(record<List>(r));
  }
}

template <auto Add>
Verdict addText(void* r, std::string_view raw) {
  if constexpr (kIsMember<Add>) {
    (record<Add>(r).*Add).push_back(WellFormed(raw));
    return Taken();
  } else {
    return Add(record<Add>(r), raw);
  }
}

template <auto List, auto Add>
constexpr Field list(std::string_view key, Kind kind, std::string_view words) {
  Field f = named(key, kind, words);
  f.clear = clearList<List>;
  f.text = addText<Add>;
  return f;
}

}  // namespace detail

// true or false, into a bool member or through `void(Record&, bool)`.
template <auto To>
constexpr Field Flag(std::string_view key, std::string_view words) {
  Field f = detail::named(key, Kind::Flag, words);
  f.flag = [](void* r, bool b) {
    if constexpr (detail::kIsMember<To>) {
      detail::record<To>(r).*To = b;
    } else {
      To(detail::record<To>(r), b);
    }
  };
  return f;
}

// A string, into a std::string member (made well-formed) or through
// `Verdict(Record&, std::string_view raw)`.
template <auto To>
constexpr Field Text(std::string_view key, std::string_view words) {
  Field f = detail::named(key, Kind::Text, words);
  f.text = [](void* r, std::string_view raw) {
    if constexpr (detail::kIsMember<To>) {
      detail::record<To>(r).*To = WellFormed(raw);
      return Taken();
    } else {
      return To(detail::record<To>(r), raw);
    }
  };
  return f;
}

// A number, into a std::int64_t member when it is a whole one in range, or
// through `Verdict(Record&, Number)`.
template <auto To>
constexpr Field Whole(std::string_view key, std::string_view words) {
  Field f = detail::named(key, Kind::Whole, words);
  f.whole = [](void* r, Number n) {
    if constexpr (detail::kIsMember<To>) {
      if (!n.whole) return Refused();
      detail::record<To>(r).*To = *n.whole;
      return Taken();
    } else {
      return To(detail::record<To>(r), n);
    }
  };
  return f;
}

// An array of strings into a std::vector<std::string> member; given again, it
// replaces the earlier list. With `Add`, `List` is the member emptied at the
// start (or a `void(Record&)` that empties it) and each string goes through
// `Verdict Add(Record&, std::string_view raw)`.
template <auto List, auto Add = List>
constexpr Field Texts(std::string_view key, std::string_view words) {
  return detail::list<List, Add>(key, Kind::Texts, words);
}

// The same, where a lone string stands for a list of one.
template <auto List, auto Add = List>
constexpr Field TextOrTexts(std::string_view key, std::string_view words) {
  return detail::list<List, Add>(key, Kind::TextOrTexts, words);
}

// An object read by `keys` into a member of the record type of `keys`, or into
// a std::optional of it, made present when the key is first seen.
template <auto Member>
constexpr Field Section(std::string_view key, const Keys<detail::SectionOf<Member>>& keys,
                        std::string_view words) {
  Field f = detail::named(key, Kind::Section, words);
  f.keys = &keys;
  f.enter = [](void* r) -> void* {
    using Nested = detail::Nested<typename detail::Target<decltype(Member)>::Value>;
    return Nested::Enter(detail::record<Member>(r).*Member);
  };
  return f;
}

// A string through `Verdict Set(Record&, std::string_view raw)`, or an object
// read by `keys` into the section that `Enter(Record&)` returns, for a value
// that is written out or else named by its parts.
template <auto Set, auto Enter>
constexpr Field TextOrSection(std::string_view key, const Table& keys, std::string_view words) {
  Field f = detail::named(key, Kind::TextOrSection, words);
  f.keys = &keys;
  f.text = [](void* r, std::string_view raw) { return Set(detail::record<Set>(r), raw); };
  f.enter = [](void* r) -> void* { return Enter(detail::record<Enter>(r)); };
  return f;
}

// An array of objects into a std::vector member, each object a new entry read
// by `keys`; given again, it replaces the earlier list. With `Label`, a
// `std::string(const Entry&, std::size_t index)`, an error inside an entry
// starts with what it returns for the entry as read once it has ended.
template <auto Member, auto Label = nullptr>
constexpr Field Sections(std::string_view key, const Keys<detail::EntryOf<Member>>& keys,
                         std::string_view words) {
  Field f = detail::named(key, Kind::Sections, words);
  f.keys = &keys;
  f.clear = detail::clearList<Member>;
  f.enter = [](void* r) -> void* { return &(detail::record<Member>(r).*Member).emplace_back(); };
  if constexpr (!std::is_null_pointer_v<decltype(Label)>) {
    f.label = [](void* r, std::size_t index) -> std::string {
      return Label((detail::record<Member>(r).*Member)[index], index);
    };
  }
  return f;
}

// A member that no table knows and that its object lets pass: where it stands
// ("telegram.enable", "routes[0].contine") and the keys its object does know.
struct UnknownKey {
  std::string path;
  std::string key;
  const Table* known;
};

// An array of arrays of objects into a std::vector of rows (or a std::optional
// of one, made present by the outer array), each object a new entry of its row
// read by `keys`; given again, it replaces the earlier rows.
template <auto Member>
constexpr Field Rows(std::string_view key,
                     const Keys<typename detail::RowsOf<Member>::value_type::value_type>& keys,
                     std::string_view words) {
  using Value = typename detail::Target<decltype(Member)>::Value;
  using Row = typename detail::RowsOf<Member>::value_type;
  Field f = detail::named(key, Kind::Rows, words);
  f.keys = &keys;
  f.clear = [](void* r) {
    detail::Nested<Value>::Enter(detail::record<Member>(r).*Member)->clear();
  };
  f.row = [](void* r) -> void* {
    return &detail::Nested<Value>::Enter(detail::record<Member>(r).*Member)->emplace_back();
  };
  f.enter = [](void* row) -> void* { return &static_cast<Row*>(row)->emplace_back(); };
  return f;
}

// Reads the first JSON value of a text, given whole or in pieces, into a record
// by its table. The whole value is the object that `words` describe.
class Reader {
 public:
  template <class Record>
  Reader(const Keys<Record>& keys, std::string_view words, Record& into)
      : Reader(static_cast<const Table&>(keys), words, static_cast<void*>(&into)) {}
  ~Reader();

  // Takes the next piece; false once the value is complete or has failed, and
  // the result is then final.
  bool Feed(std::string_view piece);
  // Nothing more will come.
  void Finish();
  // From now on, every unknown member that is let pass is also added to `into`,
  // which must outlive the reading; the reading itself stays as it is.
  void ReportUnknownKeys(std::vector<UnknownKey>& into);
  // The syntax error, else the first value of a wrong kind, else nothing.
  MaybeError Result() const;

 private:
  Reader(const Table& keys, std::string_view words, void* into);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace config_decoder
